#pragma once
// A stand-in for the network's deployment backend on 127.0.0.1: the device
// registration (POST /device/register), the pool worker's registration and
// token refresh (POST /device/register-pool-worker, /device/refresh-pool-token)
// and the device deletion (DELETE /device/delete?id=). Every request is
// recorded; answers are scripted per path, in order, and one can be held
// until the test lets it go. A path with nothing queued answers 200 `{}`.

#include <memory>
#include <string>
#include <vector>

#include "quelvo/base/result.h"
#include "quelvo/testing/http_server.h"
#include "quelvo/testing/scripted_peer.h"

namespace quelvo::testing {

class DeployBackend {
 public:
  static Result<std::unique_ptr<DeployBackend>, std::string> start();

  // "http://127.0.0.1:<port>".
  std::string base_url() const { return peer_->base_url(); }
  void enqueue(const std::string& path, Reply reply) { peer_->enqueue(path, std::move(reply)); }
  // Queues `reply` behind a gate: the request waits until the gate opens.
  std::shared_ptr<Gate> enqueue_held(const std::string& path, Reply reply) {
    return peer_->enqueue_held(path, std::move(reply));
  }
  // Answers what nothing is queued for (see ScriptedPeer::answer_otherwise).
  void answer_otherwise(HttpServer::Handler handler) { peer_->answer_otherwise(std::move(handler)); }
  std::vector<RecordedRequest> requests(const std::string& path = {}) const { return peer_->requests(path); }
  std::size_t count(const std::string& path) const { return peer_->requests(path).size(); }

 private:
  std::unique_ptr<ScriptedPeer> peer_;
};

}  // namespace quelvo::testing
