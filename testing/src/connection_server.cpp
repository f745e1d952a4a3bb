/*
 * Accepts connections on one thread and serves each on another, with mu_ guarding the stop flag,
 * the open descriptors and the worker list they share. start() opens the listener before it
 * launches the acceptor. The destructor sets the flag, shuts the sockets down, then joins the
 * acceptor and last the workers, so no worker is added after the final join.
 */
#include "connection_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <utility>

namespace quelvo::testing {

Result<std::unique_ptr<ConnectionServer>, std::string> ConnectionServer::start(Serve serve, std::uint16_t port,
                                                                             const std::string& address) {
  auto listener = LoopbackListener::open(port, address);
  if (!listener) return fail(std::move(listener).error());
  std::unique_ptr<ConnectionServer> server(new ConnectionServer(std::move(*listener), std::move(serve)));
  try {
    server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  } catch (const std::exception& e) {
    return fail(std::string("server thread: ") + e.what());
  }
  return server;
}

ConnectionServer::ConnectionServer(LoopbackListener listener, Serve serve)
    : listener_(std::move(listener)), serve_(std::move(serve)) {}

ConnectionServer::~ConnectionServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  listener_.shut_down();
  if (acceptor_.joinable()) acceptor_.join();
  // No new workers once the acceptor is gone.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // Joined without holding mu_, since each worker needs it to finish.
  for (auto& w : workers) w.join();
}

std::size_t ConnectionServer::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool ConnectionServer::pause(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  if (d.count() > 0) cv_.wait_for(lock, d, [&] { return stopping_; });
  return !stopping_;
}

void ConnectionServer::wait_until_stopped() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopping_; });
}

void ConnectionServer::accept_loop() {
  for (;;) {
    int fd = listener_.accept();
    if (fd < 0) return;  // the listening socket was shut down
    std::lock_guard lock(mu_);
    // A connection accepted after the destructor went through open_fds_ would miss its shutdown,
    // and a worker blocked on it could hold up the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    const std::size_t index = ++accepted_;
    workers_.emplace_back([this, fd, index] {
      serve_(*this, fd, index);
      // Erased and closed under one lock, so the destructor cannot shut down a number the system
      // has since given to another descriptor.
      std::lock_guard done(mu_);
      open_fds_.erase(fd);
      ::close(fd);
    });
  }
}

}  // namespace quelvo::testing
