#pragma once
// The listening socket under the loopback stand-ins: 127.0.0.1 at a port the
// system picks (or one chosen, for a service whose address is known ahead). Every descriptor it hands out is close-on-exec, so a program
// a test starts while a connection is open never inherits it (and never keeps
// it open past the server's end).

#include <cstdint>
#include <string>

#include "quelvo/base/result.h"

namespace quelvo::testing {

class LoopbackListener {
 public:
  // Bound and listening; the error says which step failed and why. `port`
  // 0: one the system picks. `address`: an IPv4 address other than loopback,
  // for a server inside a network namespace a test made for itself.
  static Result<LoopbackListener, std::string> open(std::uint16_t port = 0, const std::string& address = "127.0.0.1");

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }

  // The next connection, close-on-exec; interrupted or aborted attempts are
  // retried. -1 once the listener is shut down (or on any other failure).
  int accept() const;

  // Wakes a blocked accept(), which then answers -1, as do later ones.
  void shut_down() const;

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}

  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quelvo::testing
