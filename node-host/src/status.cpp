/*
 * Writes single log lines to standard output and standard error with plain write(2) calls, and
 * turns errno values into text. Both streams share one lock, so lines from different threads do
 * not mix.
 */
#include "quelvo/node_host/status.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace quelvo::node_host {

namespace {
std::mutex& out_lock() {
  static std::mutex m;
  return m;
}

void write_line(int fd, std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::lock_guard lock(out_lock());
  const char* p = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads the log any more; nothing to do about it
    // A pipe may take only part of the line, so the loop moves on by what was accepted.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
}  // namespace

void status_out(std::string_view line) { write_line(STDOUT_FILENO, line); }
void status_err(std::string_view line) { write_line(STDERR_FILENO, line); }

std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU form
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace quelvo::node_host
