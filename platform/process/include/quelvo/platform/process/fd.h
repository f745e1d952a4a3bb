#pragma once
// Owned file descriptors and pipes. Everything made here is close-on-exec: a
// child receives a descriptor only when its spawn request lists it.

#include <quelvo/base/result.h>
#include <quelvo/base/unique_fd.h>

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

using ::quelvo::UniqueFd;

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
