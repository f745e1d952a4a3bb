#include "quelvo/testing/sidecar_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "quelvo/base/fd_lines.h"

namespace quelvo::testing {

struct SidecarStub::State {
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // everything below guarded by mu
  Handler handler;
  std::vector<std::string> log;
  std::vector<std::thread> workers;
  std::set<int> open_fds;
  std::size_t accepted = 0;

  SidecarReply answer(const std::string& line) {
    Handler h;
    {
      std::lock_guard lock(mu);
      log.push_back(line);
      h = handler;
    }
    if (!h) return SidecarReply{};
    return h(line);
  }

  void serve(int fd) {
    fdio::LineReader reader(fd);
    std::string line;
    while (reader.read_line(line) == fdio::ReadStatus::line) {
      SidecarReply reply = answer(line);
      if (reply.silent) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping; });
        break;
      }
      std::string out;
      for (std::size_t i = 0; i < reply.lines.size(); ++i) {
        out += reply.lines[i];
        if (!(reply.unterminated_last && i + 1 == reply.lines.size())) out += '\n';
      }
      if (!fdio::write_all(fd, out) || reply.close) break;
    }
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    ::close(fd);
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mu);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ++accepted;
      open_fds.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

Result<std::unique_ptr<SidecarStub>, std::string> SidecarStub::start(Handler handler) {
  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  state->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listen_fd < 0) return fail("socket: " + fdio::os_error(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(state->listen_fd, 64) != 0 ||
      ::getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::string why = fdio::os_error(errno);
    ::close(state->listen_fd);
    return fail("listen: " + why);
  }
  state->port = ntohs(a.sin_port);
  State* s = state.get();
  state->acceptor = std::thread([s] { s->accept_loop(); });
  return std::unique_ptr<SidecarStub>(new SidecarStub(std::move(state)));
}

SidecarStub::SidecarStub(std::shared_ptr<State> state) : state_(std::move(state)) {}

SidecarStub::~SidecarStub() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  s.cv.notify_all();
  ::shutdown(s.listen_fd, SHUT_RDWR);
  if (s.acceptor.joinable()) s.acceptor.join();
  ::close(s.listen_fd);
  // No new workers once the acceptor is gone.
  for (auto& w : s.workers) w.join();
}

std::uint16_t SidecarStub::port() const { return state_->port; }

std::string SidecarStub::endpoint() const { return "127.0.0.1:" + std::to_string(state_->port); }

void SidecarStub::set_handler(Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
}

std::vector<std::string> SidecarStub::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::size_t SidecarStub::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

}  // namespace quelvo::testing
