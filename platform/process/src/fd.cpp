/*
 * Thin wrappers over Linux descriptor calls that hand failures back as a SysError, holding the
 * call's name and errno, instead of throwing. New descriptors are created close-on-exec and given
 * to a UniqueFd at once.
 */
#include <quelvo/platform/process/fd.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

namespace quelvo::platform::process {

std::string SysError::message() const {
  return call + " failed: " + std::strerror(code) + " (errno " + std::to_string(code) + ")";
}

// Call this straight after the failure, before another call can overwrite errno.
SysError last_error(std::string call) { return SysError{std::move(call), errno}; }

Result<Pipe, SysError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_error("pipe2"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<std::size_t, SysError> grow_pipe(int fd, std::size_t bytes) {
  int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now < 0) return fail(last_error("fcntl(F_GETPIPE_SZ)"));
  if (bytes <= static_cast<std::size_t>(now)) return static_cast<std::size_t>(now);
  std::size_t cap = 1 << 20;
  std::ifstream max_file("/proc/sys/fs/pipe-max-size");
  if (std::size_t m = 0; max_file >> m && m > 0) cap = m;
  // The kernel rounds the request up and answers the real capacity: with 4096-byte pages, 300000
  // becomes 524288.
  std::size_t want = bytes < cap ? bytes : cap;
  int got = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want));
  if (got < 0) {
    // EPERM: the user's pipe quota is used up; the pipe keeps its size.
    if (errno == EPERM || errno == EBUSY) return static_cast<std::size_t>(now);
    return fail(last_error("fcntl(F_SETPIPE_SZ)"));
  }
  return static_cast<std::size_t>(got);
}

// On a non-blocking descriptor a full pipe ends this with EAGAIN, and part of the data may already
// be written.
Result<void, SysError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<UniqueFd, SysError> open_dev_null() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(last_error("open(/dev/null)"));
  return UniqueFd(fd);
}

// The flag belongs to the open file description, so duplicates of fd in other processes change
// too.
void set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

}  // namespace quelvo::platform::process
