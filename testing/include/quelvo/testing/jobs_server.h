#pragma once
// A local stand-in for the jobs server, on 127.0.0.1. It records every
// request (method, path, headers in order, body), answers the task endpoints
// the way the real server's contract says, takes the harness's /_mock/
// controls, and checks each submission's Ed25519 signature over the exact
// manifest bytes it carried. Scripted replies (any status, slow, cut) come
// before the built-in answers, in order.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/json.h"
#include "quelvo/base/result.h"
#include "quelvo/testing/http_server.h"

namespace quelvo::testing {

struct ReceivedSubmission {
  std::string assignment_id;  // as in the path
  std::string device_id;
  std::string device_pubkey_b64;
  std::string manifest;  // exactly as carried
  std::string signature_b64;
  std::optional<json::Value> texts;  // the "texts" array when present
  bool signature_valid = false;
};

struct ReceivedControl {
  std::string name;  // after "/_mock/"
  json::Value body;
};

class JobsServer {
 public:
  // `token`: the bearer the task endpoints accept; other bearers get 401
  // {"error":{"code":"UNAUTHENTICATED","message":"expired"}}.
  static Result<std::unique_ptr<JobsServer>, std::string> start(std::string token = "test-token");
  // The same over TLS for `host_names` (a throwaway certificate, see HttpServer::start_tls).
  static Result<std::unique_ptr<JobsServer>, std::string> start_tls(std::vector<std::string> host_names,
                                                                    std::string token = "test-token");

  // "http://127.0.0.1:<port>", or "https://<first host name>:<port>".
  std::string base_url() const;
  // The TLS certificate in PEM; empty for plain HTTP.
  const std::string& certificate_pem() const;

  // Another bearer the task endpoints accept.
  void accept_token(std::string token);
  // A reply for the next request to exactly `method` `target`, before the
  // built-in answer (several for one target go out in order).
  void script(std::string method, std::string target, Reply reply);

  // The answer to GET /v1/tasks; {"tasks":[]} until set.
  void set_task_list(json::Value list);
  // Scripted replies, used first and in order.
  void enqueue(Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::vector<ReceivedSubmission> submissions() const;
  std::vector<ReceivedControl> controls() const;

  // The servers stop first: their threads answer from the members below.
  ~JobsServer() {
    server_.reset();
  }

 private:
  JobsServer() = default;
  Reply answer(const RecordedRequest& r);

  static Result<std::unique_ptr<JobsServer>, std::string> make(std::string token,
                                                               std::optional<std::vector<std::string>> tls_names);

  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mutex_;
  std::vector<std::string> tokens_;
  std::vector<std::pair<std::string, Reply>> scripted_;  // "METHOD target", in order
  json::Value task_list_;
  std::vector<std::string> submitted_;  // assignments already taken
  std::vector<ReceivedSubmission> submissions_;
  std::vector<ReceivedControl> controls_;
};

}  // namespace quelvo::testing
