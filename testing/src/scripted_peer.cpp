/*
 * An HTTP server whose answers a test scripts per path, with thin wrappers that use it as a deploy
 * backend and an auth manager. Each request takes the next queued reply for its path, else asks
 * the handler from `answer_otherwise`, else gets the fallback. A reply can be held behind a Gate:
 * the server thread waits there until the test opens it, and the test can wait for the request to
 * arrive.
 */
#include "quelvo/testing/scripted_peer.h"

#include "quelvo/testing/auth_manager.h"
#include "quelvo/testing/deploy_backend.h"

namespace quelvo::testing {

namespace {
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }
}  // namespace

// A gate stays open for good, so opening it before the request arrives means that request does not
// wait.
void Gate::open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}
bool Gate::reached() const {
  std::lock_guard lock(mu_);
  return reached_;
}
// False when `limit` runs out before a request has arrived.
bool Gate::await_reached(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return reached_; });
}
void Gate::pass() {
  std::unique_lock lock(mu_);
  reached_ = true;
  // Test threads waiting for arrival and the server thread waiting for opening share this
  // condition variable, so both sides notify all.
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_; });
}

Result<std::unique_ptr<ScriptedPeer>, std::string> ScriptedPeer::start(Reply fallback) {
  std::unique_ptr<ScriptedPeer> peer(new ScriptedPeer());
  // Set before the server starts, because `handle` reads it without the lock.
  peer->fallback_ = std::move(fallback);
  ScriptedPeer* self = peer.get();
  auto server = HttpServer::start([self](const RecordedRequest& r) { return self->handle(r); });
  if (!server) return fail(server.error());
  peer->server_ = std::move(*server);
  return peer;
}

ScriptedPeer::~ScriptedPeer() {
  // Let every held request go so the server's threads can end.
  std::vector<std::shared_ptr<Gate>> gates;
  {
    std::lock_guard lock(mu_);
    gates = gates_;
  }
  for (auto& g : gates) g->open();
  // Stopped here explicitly, while the queues and mutex that `handle` uses still exist.
  server_.reset();
}

std::string ScriptedPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

void ScriptedPeer::enqueue(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  queued_[path].push_back({std::move(reply), nullptr});
}

std::shared_ptr<Gate> ScriptedPeer::enqueue_held(const std::string& path, Reply reply) {
  auto gate = std::make_shared<Gate>();
  std::lock_guard lock(mu_);
  queued_[path].push_back({std::move(reply), gate});
  // Remembered so the destructor can open it even if the test never does.
  gates_.push_back(gate);
  return gate;
}

// An empty `path` selects all requests; otherwise the query is left out of the comparison.
std::vector<RecordedRequest> ScriptedPeer::requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->requests())
    if (path.empty() || path_of(r.target) == path) out.push_back(std::move(r));
  return out;
}

void ScriptedPeer::answer_otherwise(HttpServer::Handler handler) {
  std::lock_guard lock(mu_);
  otherwise_ = std::move(handler);
}

Reply ScriptedPeer::handle(const RecordedRequest& request) {
  Scripted next{fallback_, nullptr};
  HttpServer::Handler otherwise;
  {
    std::lock_guard lock(mu_);
    auto it = queued_.find(path_of(request.target));
    if (it != queued_.end() && !it->second.empty()) {
      next = std::move(it->second.front());
      it->second.pop_front();
    } else {
      otherwise = otherwise_;
    }
  }
  // Both the handler and the gate run after the lock is released. A handler may therefore enqueue
  // replies, and a held request blocks neither other requests nor the destructor, which needs
  // `mu_` to reach the gates.
  if (otherwise) return otherwise(request);
  if (next.gate) next.gate->pass();
  return next.reply;
}

// ---------------------------------------------------------------- the two services

namespace {
Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}
}  // namespace

Result<std::unique_ptr<DeployBackend>, std::string> DeployBackend::start() {
  auto peer = ScriptedPeer::start(json_reply(200, "{}"));
  if (!peer) return fail(peer.error());
  std::unique_ptr<DeployBackend> b(new DeployBackend());
  b->peer_ = std::move(*peer);
  return b;
}

Result<std::unique_ptr<AuthManager>, std::string> AuthManager::start() {
  // A request nobody scripted gets a 500 here, while the deploy backend answers it with 200 and an
  // empty object.
  auto peer = ScriptedPeer::start(json_reply(500, ""));
  if (!peer) return fail(peer.error());
  std::unique_ptr<AuthManager> m(new AuthManager());
  m->peer_ = std::move(*peer);
  return m;
}

// The tokens are pasted in unescaped, so they must not contain quotes or backslashes. Example:
// {"accessToken":"a","refreshToken":"b","expiresIn":60}.
Reply AuthManager::pair(const std::string& access, const std::string& refresh, std::int64_t expires_in) {
  return json_reply(200, R"({"accessToken":")" + access + R"(","refreshToken":")" + refresh + R"(","expiresIn":)" +
                             std::to_string(expires_in) + "}");
}

Reply AuthManager::unauthorized(const std::string& body) { return json_reply(401, body); }

}  // namespace quelvo::testing
