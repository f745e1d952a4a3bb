#pragma once
// The scripting under the service stand-ins: replies queued per path (the
// target without its query), each optionally behind a gate that holds the
// request until the test opens it; a fallback reply for an empty queue.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quelvo/base/result.h"
#include "quelvo/testing/http_server.h"

namespace quelvo::testing {

// Holds one request until opened.
class Gate {
 public:
  void open();
  // Whether the held request has arrived (and waits).
  bool reached() const;
  // Waits, in real time, for the request to arrive; false after `limit`.
  bool await_reached(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void pass();  // the request's side: note arrival, wait for open()

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;     // guarded by mu_
  bool reached_ = false;  // guarded by mu_
};

class ScriptedPeer {
 public:
  static Result<std::unique_ptr<ScriptedPeer>, std::string> start(Reply fallback);
  ~ScriptedPeer();

  std::string base_url() const;
  void enqueue(const std::string& path, Reply reply);
  std::shared_ptr<Gate> enqueue_held(const std::string& path, Reply reply);
  std::vector<RecordedRequest> requests(const std::string& path = {}) const;
  // Answers what nothing is queued for, in place of the fallback reply (a
  // program that plays the service for a while, not one test's script).
  void answer_otherwise(HttpServer::Handler handler);

 private:
  struct Scripted {
    Reply reply;
    std::shared_ptr<Gate> gate;
  };
  ScriptedPeer() = default;
  Reply handle(const RecordedRequest& request);

  std::unique_ptr<HttpServer> server_;
  Reply fallback_;
  HttpServer::Handler otherwise_;  // guarded by mu_
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Scripted>> queued_;  // guarded by mu_
  std::vector<std::shared_ptr<Gate>> gates_;           // guarded by mu_: opened at the end
};

}  // namespace quelvo::testing
