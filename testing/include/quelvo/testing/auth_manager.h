#pragma once
// A stand-in for the network's auth manager on 127.0.0.1: POST /labeler/token
// answers, in order, what the test queued (a new pair, a plain 401, a 401
// saying SESSION_SUPERSEDED, any other reply), each optionally held until the
// test lets it go; with nothing queued it answers 500. Every request is
// recorded.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quelvo/base/result.h"
#include "quelvo/testing/http_server.h"
#include "quelvo/testing/scripted_peer.h"

namespace quelvo::testing {

class AuthManager {
 public:
  static constexpr const char* kTokenPath = "/labeler/token";

  static Result<std::unique_ptr<AuthManager>, std::string> start();

  std::string base_url() const { return peer_->base_url(); }

  // 200 {"accessToken","refreshToken","expiresIn"}.
  static Reply pair(const std::string& access, const std::string& refresh, std::int64_t expires_in);
  // 401 with `body` (empty: no body).
  static Reply unauthorized(const std::string& body = {});
  static Reply superseded() { return unauthorized(R"({"error":"SESSION_SUPERSEDED"})"); }

  void enqueue(Reply reply) { peer_->enqueue(kTokenPath, std::move(reply)); }
  std::shared_ptr<Gate> enqueue_held(Reply reply) { return peer_->enqueue_held(kTokenPath, std::move(reply)); }
  // Answers what nothing is queued for (see ScriptedPeer::answer_otherwise).
  void answer_otherwise(HttpServer::Handler handler) { peer_->answer_otherwise(std::move(handler)); }
  std::vector<RecordedRequest> requests() const { return peer_->requests(kTokenPath); }

 private:
  std::unique_ptr<ScriptedPeer> peer_;
};

}  // namespace quelvo::testing
