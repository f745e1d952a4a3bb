#pragma once
// The server loop under the loopback stand-ins: each accepted connection is
// served on a thread of its own. Destroying the server shuts every open
// connection down, wakes whoever waits in pause(), and joins every thread, so
// nothing a stand-in runs outlives it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "quelvo/base/result.h"

namespace quelvo::testing {

class ConnectionServer {
 public:
  // Runs on the connection's thread; `index` is 1 for the first connection
  // accepted. The server closes `fd` once it returns.
  using Serve = std::function<void(const ConnectionServer& server, int fd, std::size_t index)>;

  // `port` 0: one the system picks; `address` as LoopbackListener::open takes it.
  static Result<std::unique_ptr<ConnectionServer>, std::string> start(Serve serve, std::uint16_t port = 0,
                                                                      const std::string& address = "127.0.0.1");
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;
  ~ConnectionServer();

  std::uint16_t port() const { return listener_.port(); }
  std::size_t accepted() const;

  // Sleeps for `d` unless the server stops first; false once it is stopping.
  bool pause(std::chrono::milliseconds d) const;
  void wait_until_stopped() const;

 private:
  ConnectionServer(LoopbackListener listener, Serve serve);
  void accept_loop();

  LoopbackListener listener_;
  Serve serve_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;  // everything below guarded by mu_
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
  std::size_t accepted_ = 0;
  std::thread acceptor_;
};

}  // namespace quelvo::testing
