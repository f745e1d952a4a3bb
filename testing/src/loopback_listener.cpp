/*
 * Owns one listening IPv4 socket, opened on a given address and port and closed when the object
 * goes away. Moving hands the descriptor on and leaves -1 behind, so it is closed only once.
 */
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "quelvo/base/fd_lines.h"

namespace quelvo::testing {

Result<LoopbackListener, std::string> LoopbackListener::open(std::uint16_t port, const std::string& address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Checked before the socket exists, so there is nothing to close on this path.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return fail("not an IPv4 address: " + address);
  addr.sin_port = htons(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + fdio::os_error(errno));
  // A chosen port is taken again right after a previous run's connections.
  const int one = 1;
  if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Read before close, which may change errno.
    std::string why = fdio::os_error(errno);
    ::close(fd);
    return fail("listen on " + address + ": " + why);
  }
  return LoopbackListener(fd, ntohs(addr.sin_port));
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::accept() const {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A signal, or a client that hung up while still queued, is no reason to stop accepting. Other
    // errors come back as -1.
    if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) return fd;
  }
}

// On Linux this wakes a thread blocked in accept. The descriptor stays open until destruction, so
// its number cannot be reused under that thread.
void LoopbackListener::shut_down() const { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace quelvo::testing
