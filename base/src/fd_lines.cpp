/*
 * Writes whole buffers to a file descriptor and splits what is read from one into lines, with
 * errno telling why a call failed. read_line serves a call from buffered_ first and reads more
 * only when that settles nothing, so bytes past a newline wait for the next call. skipping_
 * carries the dropping of an over-long line from one call to the next.
 */
#include "quelvo/base/fd_lines.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quelvo::fdio {

bool write_all(int fd, std::string_view data) {
  // SIGPIPE is blocked on this thread only, so a process-wide handler is untouched.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  std::size_t done = 0;
  bool ok = true;
  int err = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      // A write that returns 0 sets no errno, so EIO stands in for it.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!ok) {
    // Take the SIGPIPE this thread raised, so it is not delivered on unblock.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Set last, because the sigtimedwait loop ends by failing and overwrites errno.
  if (!ok) errno = err;
  return ok;
}

ReadStatus LineReader::read_line(std::string& line) { return read_line(line, std::chrono::steady_clock::time_point::max()); }

ReadStatus LineReader::read_line(std::string& line, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto nl = buffered_.find('\n');
    if (skipping_) {
      if (nl == std::string::npos) {
        buffered_.clear();
      } else {
        buffered_.erase(0, nl + 1);
        skipping_ = false;
        continue;
      }
    } else if ((nl == std::string::npos ? buffered_.size() : nl) > cap_) {
      // With a cap of 10, 11 bytes without a newline are enough to fail: the first 10 are handed
      // out, the rest goes in later calls.
      line = buffered_.substr(0, cap_);
      buffered_.erase(0, cap_);
      skipping_ = true;
      errno = EMSGSIZE;
      return ReadStatus::failed;
    } else if (nl != std::string::npos) {
      line = buffered_.substr(0, nl + 1);
      buffered_.erase(0, nl + 1);
      return ReadStatus::line;
    }
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return ReadStatus::failed;
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready < 0 && errno != EINTR) return ReadStatus::failed;
      if (ready <= 0) continue;  // look at the clock again
    }
    char chunk[8192];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadStatus::failed;
    if (n == 0) {
      // The tail of a cut line is not given as a line of its own.
      if (last_ == LastLine::drop || buffered_.empty() || skipping_) return ReadStatus::end;
      line = std::move(buffered_);
      buffered_.clear();
      return ReadStatus::line;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

}  // namespace quelvo::fdio
