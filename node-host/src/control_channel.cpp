/*
 * Moves the supervisor's control pipe off standard input, takes the frames owed at launch from it,
 * and then follows machine states until the pipe ends. Both phases must use the same ControlPipe,
 * since one read can pull in bytes beyond the current line and they stay in its buffer. During the
 * handover a wrong or unreadable frame is an error; afterwards it is only logged and skipped. When
 * the pipe ends, a last state marked as supervisor gone is delivered and the process exits with
 * code 6.
 */
#include "quelvo/node_host/control_channel.h"

#include "quelvo/base/beneath.h"
#include "quelvo/base/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include "quelvo/bundle_spec/control_frame.h"
#include "quelvo/node_host/run_bundle.h"
#include "quelvo/node_host/runtime.h"
#include "quelvo/node_host/status.h"

namespace quelvo::node_host {

namespace {
// The size of one read, not a limit on a line: longer lines are gathered over several reads.
constexpr std::size_t kPipeBuffer = 8192;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

void strip_line_end(std::string& s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

}  // namespace

std::string BlindStdinError::text() const {
  const char* what = kind == Kind::duplicate ? "could not duplicate stdin: "
                     : kind == Kind::blind   ? "could not blind stdin: "
                                             : "could not replace stdin: ";
  return what + os_error_text(os_error);
}

std::string HandoverError::text() const {
  switch (kind) {
    case Kind::end_of_input:
      return "the control pipe closed while the " + owed + " was still owed";
    case Kind::deadline:
      return "the supervisor did not send the " + owed + " within 10s";
    case Kind::unexpected:
      break;
  }
  return "the supervisor sent " + arrived + " while the " + owed + " was still owed";
}

ControlPipe::ControlPipe(int fd) : fd_(fd), buf_(kPipeBuffer) {}

ControlPipe::~ControlPipe() {
  if (fd_ >= 0) ::close(fd_);
}

// The unread bytes move along with their positions, and the source gives up the descriptor so that
// only one object closes it.
ControlPipe::ControlPipe(ControlPipe&& other) noexcept
    : fd_(other.fd_), buf_(std::move(other.buf_)), begin_(other.begin_), end_(other.end_) {
  other.fd_ = -1;
}

// Unread bytes sit between `begin_` and `end_`. With "ab\ncd" buffered, the first call answers
// "ab\n" and sets `begin_` to 3; the next takes "cd" and reads on for its line feed. The line feed
// is kept in `line`.
ControlPipe::LineStatus ControlPipe::read_line(std::string& line,
                                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  line.clear();
  for (;;) {
    auto first = buf_.begin() + static_cast<std::ptrdiff_t>(begin_);
    auto last = buf_.begin() + static_cast<std::ptrdiff_t>(end_);
    auto lf = std::find(first, last, '\n');
    if (lf != last) {
      line.append(first, lf + 1);
      begin_ = static_cast<std::size_t>(lf + 1 - buf_.begin());
      return LineStatus::line;
    }
    // The partial line is saved before the read overwrites the buffer. It then exists only in
    // `line`, which the next call clears, so a line cut off by the deadline cannot be resumed.
    line.append(first, last);
    begin_ = end_ = 0;
    if (deadline && !wait_readable(fd_, *deadline)) return LineStatus::deadline;
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n == 0) return LineStatus::end;
    if (n < 0) return LineStatus::failed;
    end_ = static_cast<std::size_t>(n);
  }
}

Result<int, BlindStdinError> blind_stdin() {
  // Starting at 3 keeps the duplicate off the standard descriptors, and close-on-exec keeps it
  // from programs the process starts.
  int dup = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return fail(BlindStdinError{BlindStdinError::Kind::duplicate, errno});
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(dup);
    return fail(BlindStdinError{BlindStdinError::Kind::blind, err});
  }
  ::close(ends[1]);  // reading the empty pipe now reports its end at once
  // dup2 leaves descriptor 0 without close-on-exec, so child processes inherit the empty pipe as
  // their input rather than the control pipe.
  if (::dup2(ends[0], STDIN_FILENO) < 0) {
    int err = errno;
    ::close(ends[0]);
    ::close(dup);
    return fail(BlindStdinError{BlindStdinError::Kind::replace, err});
  }
  ::close(ends[0]);
  return dup;
}

Result<ControlPipe, BlindStdinError> open_control_pipe() {
  auto fd = blind_stdin();
  if (!fd) return fail(fd.error());
  return ControlPipe(*fd);
}

// True means a read will not block: there is data, a hang-up or an error for it to report.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // One last look without waiting: bytes that are there are read.
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, 0) != 0;
    }
    // Rounded up, since 0.4 ms cut to 0 would make poll return at once and the loop spin until the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, POLLIN, 0};
    // The cap keeps the value within int; a wait of 150 s becomes polls of 60, 60 and 30 s.
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read reports the failure
  }
}

// Token and session may come in either order, but each once and only if owed. If both are owed and
// the session comes first, it is kept and the loop waits for the token; a second session is an
// error. On error, frames already taken stay in the result.
Handover read_control_frame(ControlPipe& pipe, bool owe_token, bool owe_session, std::chrono::milliseconds within) {
  Handover h;
  if (!owe_token && !owe_session) return h;
  // Fixed once, so all owed frames and any blank lines share one time limit.
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string raw;
  for (;;) {
    std::string owed;
    if (owe_token && !h.token) {
      owed = "inference token";
    } else if (owe_session && !h.session) {
      owed = "session";
    } else {
      return h;
    }
    auto status = pipe.read_line(raw, deadline);
    if (status == ControlPipe::LineStatus::deadline) {
      h.error = HandoverError{HandoverError::Kind::deadline, owed, {}};
      return h;
    }
    // A read failure is reported like a closed pipe, and an unterminated last line is dropped.
    if (status != ControlPipe::LineStatus::line) {
      h.error = HandoverError{HandoverError::Kind::end_of_input, owed, {}};
      return h;
    }
    std::string text = utf8::lossy(raw);
    strip_line_end(text);
    std::string_view line = trim(text);
    if (line.empty()) continue;
    auto frame = bundle_spec::read_control_frame_json(line);
    if (!frame) {
      status_err("BUNDLE_HOST_WARN unparseable control frame: " + frame.error().text());
      h.error = HandoverError{HandoverError::Kind::unexpected, owed, "an unparseable line"};
      return h;
    }
    if (auto* t = std::get_if<bundle_spec::TokenFrame>(&*frame)) {
      if (!owe_token || h.token) {
        h.error = HandoverError{HandoverError::Kind::unexpected, owed, "token"};
        return h;
      }
      h.token = std::move(t->token);
    } else if (auto* s = std::get_if<bundle_spec::SessionFrame>(&*frame)) {
      if (!owe_session || h.session) {
        h.error = HandoverError{HandoverError::Kind::unexpected, owed, "session"};
        return h;
      }
      h.session = std::move(s->session);
    } else {
      h.error = HandoverError{HandoverError::Kind::unexpected, owed, "state"};
      return h;
    }
  }
}

void deliver_machine_state(const bundle_spec::MachineState& state, const std::optional<std::filesystem::path>& log) {
  std::string json = bundle_spec::write_machine_state(state);
  // Pushed to the runtime before any logging, so the log line can tell whether the state was
  // taken.
  bool taken = runtime_push_state(json);
  std::string line = std::string("BUNDLE_HOST_STATE delivered=") + (taken ? "yes" : "held") + " " + json;
  status_out(line);
  if (log) {
    // Beneath its folder, following no link and waiting on no FIFO left at its name.
    if (auto dir = quelvo::fs::Dir::open(log->parent_path())) {
      if (auto out = dir->open_append(log->filename().string(), 0600)) {
        // Only the file needs this line feed; status_out adds its own.
        line.push_back('\n');
        if (::write(out->get(), line.data(), line.size()) < 0) {
          // The log is a convenience; the state was delivered.
        }
      }
    }
  }
}

// Blocks its thread until the pipe ends, then ends the whole process, so it needs a thread of its
// own.
void state_channel_reader(ControlPipe pipe, std::optional<std::filesystem::path> log) {
  bundle_spec::MachineState state;
  std::string raw;
  while (pipe.read_line(raw, std::nullopt) == ControlPipe::LineStatus::line) {
    strip_line_end(raw);
    // Invalid UTF-8 leaves the loop and is handled exactly like the supervisor going away.
    if (!utf8::is_valid(raw)) break;
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    auto frame = bundle_spec::read_control_frame_json(line);
    if (!frame) {
      status_err("BUNDLE_HOST_WARN unparseable control frame: " + frame.error().text());
      continue;
    }
    if (auto* s = std::get_if<bundle_spec::StateFrame>(&*frame)) {
      state = s->state;
      deliver_machine_state(state, log);
    } else if (std::holds_alternative<bundle_spec::TokenFrame>(*frame)) {
      status_err("BUNDLE_HOST_WARN discarded a token frame arriving after the handover");
    } else {
      status_err("BUNDLE_HOST_WARN discarded a session frame arriving after the handover");
    }
  }
  // The other members keep their values from the last state frame, or their defaults if none came.
  state.supervisor_gone = true;
  status_err("BUNDLE_HOST_STATE_EOF supervisor gone, yielding and staying yielded");
  deliver_machine_state(state, log);
  orphan_exit(std::chrono::milliseconds(2000));
}

void orphan_exit(std::chrono::milliseconds delay) {
  // Recorded before the wait, so the outcome is on disk even if the process ends sooner.
  write_run_outcome("BUNDLE_HOST_ORPHANED supervisor gone (control channel EOF); ending the process in " +
                    std::to_string(delay.count()) + " ms to release host.lock");
  std::this_thread::sleep_for(delay);
  status_out("BUNDLE_HOST_ORPHAN_EXIT code=6");
  terminate_self();
}

// _exit stops every thread at once and runs no exit handlers or static destructors, so a busy
// runtime thread cannot hold it up. The kernel then closes the descriptors, which is what frees
// host.lock.
void terminate_self() { ::_exit(6); }

}  // namespace quelvo::node_host
