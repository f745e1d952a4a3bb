#pragma once
// Owned file descriptors and pipes. Everything made here is close-on-exec: a
// child receives a descriptor only when its spawn request lists it.

#include <quelvo/base/result.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quelvo::platform::process {

// A failed system call: the call's name and its errno.
struct SysError {
  std::string call;
  int code = 0;

  // "<call> failed: <strerror> (errno <code>)"
  std::string message() const;
  friend bool operator==(const SysError&, const SysError&) = default;
};

SysError last_error(std::string call);

// Closes its descriptor when it goes. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept;
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe.
Result<Pipe, SysError> make_pipe();

// Grows (never shrinks) a pipe's buffer towards `bytes`, capped at what the
// system allows an unprivileged process; answers the capacity now in place.
Result<std::size_t, SysError> grow_pipe(int fd, std::size_t bytes);

// Writes all of `data`, retrying partial writes and EINTR. With a SIGPIPE
// ignored, a reader that went away shows as EPIPE.
Result<void, SysError> write_all(int fd, std::string_view data);

// Opens /dev/null close-on-exec, read-write.
Result<UniqueFd, SysError> open_dev_null();

void set_nonblocking(int fd, bool on);

}  // namespace quelvo::platform::process
