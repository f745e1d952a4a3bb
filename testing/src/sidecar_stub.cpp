#include "quelvo/testing/sidecar_stub.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "loopback_listener.h"
#include "quelvo/base/fd_lines.h"

namespace quelvo::testing {

struct SidecarStub::State {
  std::optional<LoopbackListener> listener;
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
      int fd = listener->accept();
      std::lock_guard lock(mu);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) return;
      ++accepted;
      open_fds.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

Result<std::unique_ptr<SidecarStub>, std::string> SidecarStub::start(Handler handler) {
  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  auto listener = LoopbackListener::open();
  if (!listener) return fail(std::move(listener).error());
  state->listener.emplace(std::move(*listener));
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
  s.listener->shut_down();
  if (s.acceptor.joinable()) s.acceptor.join();
  // No new workers once the acceptor is gone.
  for (auto& w : s.workers) w.join();
}

std::uint16_t SidecarStub::port() const { return state_->listener->port(); }

std::string SidecarStub::endpoint() const { return "127.0.0.1:" + std::to_string(state_->listener->port()); }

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
