/*
 * Checks that acknowledged work survives a SIGKILL. Each round forks a writer that reports through
 * a pipe, waits for its ready line, kills it after a random delay, drains the pipe and hands the
 * acknowledged tokens to the check. Control lines start with byte 1 and other lines count as
 * tokens, so a token must not look like a control line or contain a newline. Kills, losses and
 * faults of the rounds gather in one CrashReport.
 */
#include "quelvo/testing/crash_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <thread>

#include <fmt/format.h>

namespace quelvo::testing {
namespace {

void write_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  // One write: a line shorter than PIPE_BUF arrives whole or not at all.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The writer must not go on past an acknowledgement it could not deliver, so it ends here with
    // status 4, which the parent reports as a fault.
    if (n <= 0) ::_exit(4);
    done += static_cast<std::size_t>(n);
  }
}

// Complete lines read from `fd` into `lines` (a partial last line is left
// in `buffer`); false at the end of the stream.
bool read_lines(int fd, std::string& buffer, std::vector<std::string>& lines) {
  char chunk[4096];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  std::size_t lf;
  // One read may hold several lines or end inside one: "ab\ncd" yields "ab" and leaves "cd" for
  // the next read to complete.
  while ((lf = buffer.find('\n')) != std::string::npos) {
    lines.push_back(buffer.substr(0, lf));
    buffer.erase(0, lf + 1);
  }
  return true;
}

}  // namespace

void Acks::ready() { write_line(fd_, "\x01ready"); }
void Acks::ack(std::string_view token) { write_line(fd_, token); }
void Acks::fault(std::string_view why) {
  // The literal is split because a hex escape takes every hex digit that follows, and "fa" would
  // join it. The prefix is 7 characters long, which is what crash_loop() cuts off.
  write_line(fd_, std::string("\x01" "fault ") + std::string(why));
  ::_exit(3);
}

std::optional<std::uint64_t> unsynced_pages(const std::filesystem::path& path) {
#ifndef __NR_cachestat
  constexpr long kCachestat = 451;  // the same number on every architecture
#else
  constexpr long kCachestat = __NR_cachestat;
#endif
  struct Range {
    std::uint64_t off = 0, len = 0;  // len 0: to the end of the file
  } range;
  struct Stat {
    std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  } st{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  long rc = ::syscall(kCachestat, fd, &range, &st, 0);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  // Pages under writeback have not reached the disk yet, so they count with the dirty ones. An
  // empty result means the count is unknown, not zero.
  return st.nr_dirty + st.nr_writeback;
}

int crash_rounds(int fallback) {
  const char* v = std::getenv("QUELVO_CRASH_KILLS");
  if (v == nullptr) return fallback;
  int n = std::atoi(v);
  // atoi gives 0 for text without a leading number, so "abc", "0" and "-2" all end in the
  // fallback.
  return n > 0 ? n : fallback;
}

std::string CrashReport::summary() const {
  return fmt::format("{}: {} kills in {} rounds, {} acknowledged, {} lost, {} unreadable{}", kind, kills, rounds,
                     acked, lost, unreadable, faults.empty() ? "" : fmt::format(", {} faults", faults.size()));
}

CrashReport crash_loop(std::string kind, const CrashOptions& options,
                       const std::function<void(int round, Acks& acks)>& writer,
                       const std::function<CrashVerdict(int round, const std::vector<std::string>& acked)>& check) {
  CrashReport report;
  report.kind = std::move(kind);
  // Seed 0 asks for a random one. The seed goes into the check's fault messages, and running with
  // it again repeats the same series of delays.
  std::uint64_t seed = options.seed != 0 ? options.seed : std::random_device{}();
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::int64_t> delay(0, options.max_delay.count());

  for (int round = 0; round < options.rounds; ++round) {
    ++report.rounds;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      report.faults.push_back(fmt::format("round {}: pipe: {}", round, std::strerror(errno)));
      break;
    }
    // Text still in stdio buffers would be copied into the child by fork and could be printed
    // twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
      report.faults.push_back(fmt::format("round {}: fork: {}", round, std::strerror(errno)));
      ::close(fds[0]);
      ::close(fds[1]);
      break;
    }
    if (pid == 0) {
      ::close(fds[0]);
      Acks acks(fds[1]);
      // Nothing may unwind into the parent's code (a test framework) from here.
      try {
        writer(round, acks);
      } catch (const std::exception& e) {
        acks.fault(std::string("exception: ") + e.what());
      } catch (...) {
        acks.fault("exception");
      }
      ::_exit(0);
    }
    ::close(fds[1]);

    std::string buffer;
    std::vector<std::string> lines;
    bool open = true;
    // Setup first: the random moment counts from ready(). Acks that come
    // before it are kept; a writer that dies first ends the wait.
    while (open && std::find(lines.begin(), lines.end(), "\x01ready") == lines.end()) {
      open = read_lines(fds[0], buffer, lines);
    }
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(delay(rng));
    while (open) {
      // Cut to whole milliseconds: with 2300 µs left it polls for 2 ms, then with about 300 µs
      // left it polls for 0 and, if nothing is waiting, goes on to the kill.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - std::chrono::steady_clock::now());
      if (left.count() < 0) break;
      pollfd p{fds[0], POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r == 0) {
        if (left.count() == 0) break;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      open = read_lines(fds[0], buffer, lines);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (open) open = read_lines(fds[0], buffer, lines);  // what the child wrote before it died
    ::close(fds[0]);

    std::vector<std::string> acked;
    bool ready = false;
    for (auto& l : lines) {
      if (l == "\x01ready") {
        ready = true;
      } else if (l.starts_with("\x01" "fault ")) {
        report.faults.push_back(fmt::format("round {}: writer: {}", round, l.substr(7)));
      } else {
        acked.push_back(std::move(l));
      }
    }
    // A writer that returned before the kill exits with 0 and counts as neither kill nor fault. An
    // exit status of 3 from Acks::fault() shows up here as 0x300, next to the message it sent.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++report.kills;
    } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      report.faults.push_back(fmt::format("round {}: writer ended with status {:#x}", round, status));
    }
    if (!ready) report.faults.push_back(fmt::format("round {}: writer never got ready", round));
    report.acked += acked.size();

    // Runs after the writer is gone, and also in rounds that already have a fault.
    CrashVerdict v = check(round, acked);
    report.lost += v.lost;
    if (v.unreadable) ++report.unreadable;
    if (v.unreadable || v.lost != 0 || !v.detail.empty()) {
      report.faults.push_back(fmt::format("round {} (seed {}): {}", round, seed, v.detail));
    }
  }
  return report;
}

}  // namespace quelvo::testing
