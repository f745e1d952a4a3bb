#pragma once
// A loopback port that refuses connections for as long as this lives. The
// socket is bound but never listens, so no other test's listener can take
// the port in the meantime, as it could once a stopped server let it go.

#include <cstdint>
#include <string>

namespace quelvo::testing {

class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  // 0 where no socket could be bound.
  std::uint16_t port() const { return port_; }
  // http://127.0.0.1:<port>
  std::string url() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quelvo::testing
