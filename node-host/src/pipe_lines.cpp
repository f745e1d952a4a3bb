/*
 * Repeats the raw write and read calls until a whole text is out or a whole line is in, going on
 * after a signal interrupts one. The writer keeps no state between calls. The reader does: bytes
 * beyond the line it returns wait in its buffer, so a descriptor should stay with one LineReader.
 */
#include "pipe_lines.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quelvo::node_host::pipes {

bool write_all(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // Blocks the signal for this thread only; other threads and the process's handler are left as
  // they were.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  std::size_t done = 0;
  bool ok = true;
  int err = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      // A write that takes nothing counts as EIO, since trying again could loop forever.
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
  // Restored last, because the calls since the failed write may have changed errno.
  if (!ok) errno = err;
  return ok;
}

ReadStatus LineReader::read_line(std::string& line) {
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      line = buffered_.substr(0, nl + 1);
      buffered_.erase(0, nl + 1);
      return ReadStatus::line;
    }
    char chunk[8192];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadStatus::failed;
    // Bytes after the last line feed stay in buffered_ and are not handed out as a line.
    if (n == 0) return ReadStatus::end;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    // Checked before the following bytes are read, so a sequence cut off at the end is refused
    // without reading past it.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

}  // namespace quelvo::node_host::pipes
