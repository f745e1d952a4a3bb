#include "quelvo/testing/sidecar_stub.h"

#include <mutex>

#include "connection_server.h"
#include "quelvo/base/fd_lines.h"

namespace quelvo::testing {

struct SidecarStub::State {
  mutable std::mutex mu;  // guards handler and log
  Handler handler;
  std::vector<std::string> log;
  // Last: destroyed first, so no connection thread outlives the rest.
  std::unique_ptr<ConnectionServer> server;

  SidecarReply answer(const std::string& line) {
    Handler h;
    {
      std::lock_guard lock(mu);
      // Logged before the handler runs, so a test can see a request that is still unanswered.
      log.push_back(line);
      // Copied so it runs without the lock; it may then run on several connections at once.
      h = handler;
    }
    if (!h) return SidecarReply{};
    return h(line);
  }

  void serve(const ConnectionServer& on, int fd) {
    fdio::LineReader reader(fd);
    std::string line;
    while (reader.read_line(line) == fdio::ReadStatus::line) {
      SidecarReply reply = answer(line);
      if (reply.silent) {
        on.wait_until_stopped();
        return;
      }
      std::string out;
      for (std::size_t i = 0; i < reply.lines.size(); ++i) {
        out += reply.lines[i];
        // With `unterminated_last`, lines a and b go out as "a\nb" instead of "a\nb\n".
        if (!(reply.unterminated_last && i + 1 == reply.lines.size())) out += '\n';
      }
      if (!fdio::write_all(fd, out) || reply.close) return;
    }
  }
};

Result<std::unique_ptr<SidecarStub>, std::string> SidecarStub::start(Handler handler) {
  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  // A raw pointer, because a shared_ptr held by the server's handler would form a cycle through
  // `state->server`.
  State* s = state.get();
  auto server = ConnectionServer::start([s](const ConnectionServer& on, int fd, std::size_t) { s->serve(on, fd); });
  if (!server) return fail(std::move(server).error());
  state->server = std::move(*server);
  return std::unique_ptr<SidecarStub>(new SidecarStub(std::move(state)));
}

SidecarStub::SidecarStub(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Stops the server while State is still whole, since its threads use the log and handler.
SidecarStub::~SidecarStub() { state_->server.reset(); }

std::uint16_t SidecarStub::port() const { return state_->server->port(); }

std::string SidecarStub::endpoint() const { return "127.0.0.1:" + std::to_string(state_->server->port()); }

void SidecarStub::set_handler(Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
}

std::vector<std::string> SidecarStub::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::size_t SidecarStub::connections() const { return state_->server->accepted(); }

}  // namespace quelvo::testing
