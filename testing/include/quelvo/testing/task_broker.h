#pragma once
// A stand-in for the network's task broker on 127.0.0.1, shared by the stop
// notices (POST /v1/me/stop) and the epoch fetch (GET /v1/me/epoch): every
// request is recorded (method, path, bearer, content type, body); answers are
// scripted per path, in order, and can be slow, cut or withheld (see Reply);
// a path with nothing queued answers 200 with `{}`.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quelvo/base/result.h"
#include "quelvo/testing/http_server.h"

namespace quelvo::testing {

class TaskBroker {
 public:
  static Result<std::unique_ptr<TaskBroker>, std::string> start();

  // "http://127.0.0.1:<port>".
  std::string base_url() const;
  // Answers the next request for `path` (the target without its query).
  void enqueue(const std::string& path, Reply reply);
  // The requests for `path`, or all of them when empty.
  std::vector<RecordedRequest> requests(const std::string& path = {}) const;
  HttpServer& server() { return *server_; }
  // Answers what nothing is queued for, in place of 200 `{}`.
  void answer_otherwise(HttpServer::Handler handler);

  // The servers stop first: their threads answer from the members below.
  ~TaskBroker() {
    server_.reset();
  }

 private:
  TaskBroker() = default;
  Reply handle(const RecordedRequest& request);

  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Reply>> queued_;  // guarded by mu_
  HttpServer::Handler otherwise_;                     // guarded by mu_
};

}  // namespace quelvo::testing
