/*
 * Reads a child host's standard error on a detached thread and keeps its last lines for whoever
 * explains the child's death. StderrTail::start hands the pipe to the thread; run cleans each
 * line, warns once about a full disk and stores the line under the mutex; lines waits a limited
 * time for the reading to end and copies what is there. says_out_of_memory then searches such a
 * copy.
 */
#include <quelvo/base/fd_lines.h>
#include <quelvo/base/log.h>
#include <quelvo/base/threads.h>
#include <quelvo/base/utf8.h>
#include <quelvo/node_runner/node_runner.h>

#include <cerrno>

#include "internal.h"

namespace quelvo::node_runner {

namespace {

// Folds only ASCII letters, and only in the text, so the needle must already be lower case.
bool contains_folded(std::string_view text, std::string_view lower_needle) {
  if (lower_needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < lower_needle.size() && match; ++j) {
      char c = text[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == lower_needle[j];
    }
    if (match) return true;
  }
  return false;
}

// Removes every trailing CR and LF, then replaces invalid UTF-8, so stored lines are valid text.
std::string without_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return utf8::lossy(line);
}

}  // namespace

std::shared_ptr<StderrTail> StderrTail::start(platform::process::UniqueFd read_end, std::string label,
                                              const std::string& thread_name) {
  auto tail = std::make_shared<StderrTail>();
  // The thread shares ownership of the tail, so the caller may drop its pointer while reading goes
  // on. Holding the descriptor through a shared_ptr keeps the lambda copyable.
  auto started = threads::start_detached(
      thread_name, [tail, fd = std::make_shared<platform::process::UniqueFd>(std::move(read_end)),
                    label = std::move(label)]() mutable { tail->run(std::move(*fd), label); });
  if (!started) {
    // The host runs on; its standard error goes unread and its pipe fills.
    std::lock_guard lock(tail->mu_);
    // No reader will ever set this, and without it lines would wait out its whole limit.
    tail->done_ = true;
  }
  return tail;
}

void StderrTail::run(platform::process::UniqueFd fd, const std::string& label) {
  // However the reading ends, a wait for the last lines is answered.
  struct Done {
    StderrTail& t;
    ~Done() {
      {
        std::lock_guard lock(t.mu_);
        t.done_ = true;
      }
      // Notified after the lock is released, so a woken waiter does not block on it at once.
      t.ended_.notify_all();
    }
  } done{*this};
  fdio::LineReader reader(fd.get(), fdio::LastLine::keep, kLineCap);
  bool told_full = false;
  std::string line;
  for (;;) {
    auto got = reader.read_line(line);
    // An over-long line is reported as a failure with EMSGSIZE but is kept like any other line;
    // other failures end the loop. errno must be read before another call can change it.
    const bool over = got == fdio::ReadStatus::failed && errno == EMSGSIZE;
    if (got == fdio::ReadStatus::end || (got == fdio::ReadStatus::failed && !over)) break;
    std::string text = without_line_end(std::move(line));
    if (!told_full && (text.find("ENOSPC") != std::string::npos || contains_folded(text, "no space left"))) {
      told_full = true;
      log::warn(kImpTarget, "{}: a write of the bundle met a full disk: {}", label, text);
    }
    // Taken only after the logging, so a caller of lines is not held up by it.
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(text));
    if (lines_.size() > kLines) lines_.pop_front();
  }
}

// On a timeout it returns the lines read so far, which may lack the last ones.
std::vector<std::string> StderrTail::lines(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  ended_.wait_for(lock, limit, [&] { return done_; });
  return {lines_.begin(), lines_.end()};
}

bool says_out_of_memory(const std::vector<std::string>& tail) {
  for (const auto& l : tail)
    if (contains_folded(l, "out of memory")) return true;
  return false;
}

}  // namespace quelvo::node_runner
