/*
 * Plays a jobs API for tests on top of HttpServer. A request that reaches answer is matched in a
 * fixed order: scripted replies, then the /_mock/ controls, then the bearer token, then the task
 * routes. Replies given to enqueue are used by HttpServer before answer is called, so those
 * requests appear in requests() but not in submissions() or controls(). Tokens, scripts, the task
 * list and the records are shared between the test and the connection threads under mutex_.
 */
#include "quelvo/testing/jobs_server.h"

#include <algorithm>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"

namespace quelvo::testing {
namespace {

Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply error_reply(int status, std::string_view code, std::string_view message) {
  json::Value err = json::Value::object();
  err.set("code", json::Value::from_string(std::string(code)));
  err.set("message", json::Value::from_string(std::string(message)));
  json::Value body = json::Value::object();
  body.set("error", std::move(err));
  return json_reply(status, json::write(body));
}

// Null stands for a missing key as well as for a value that is not a string. The result points
// into v and must not outlive it.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// Checks the manifest's bytes as received, with the public key that the submission itself carries.
// Base64 that cannot be decoded counts as an invalid signature, so the client gets BAD_SIGNATURE
// for it.
bool verify(const ReceivedSubmission& s) {
  auto key = base64::decode(s.device_pubkey_b64);
  auto sig = base64::decode(s.signature_b64);
  if (!key || !sig) return false;
  return crypto::ed25519_verify(*key, crypto::bytes_of(s.manifest), *sig);
}

}  // namespace

Result<std::unique_ptr<JobsServer>, std::string> JobsServer::make(std::string token,
                                                                  std::optional<std::vector<std::string>> tls_names) {
  std::unique_ptr<JobsServer> js(new JobsServer());
  js->tokens_.push_back(std::move(token));
  // Until set_task_list is called, the task route answers {"tasks":[]}.
  js->task_list_ = json::Value::object().set("tasks", json::Value::array());
  // The handler keeps this plain pointer, which stays good when the unique_ptr is moved to the
  // caller. Requests may arrive before server_ is set below; answer does not use server_, and the
  // first token and the task list are already in place.
  JobsServer* self = js.get();
  auto handler = [self](const RecordedRequest& r) { return self->answer(r); };
  auto server = tls_names ? HttpServer::start_tls(std::move(*tls_names), handler) : HttpServer::start(handler);
  if (!server) return fail(std::move(server).error());
  js->server_ = std::move(*server);
  return js;
}

Result<std::unique_ptr<JobsServer>, std::string> JobsServer::start(std::string token) {
  return make(std::move(token), std::nullopt);
}

Result<std::unique_ptr<JobsServer>, std::string> JobsServer::start_tls(std::vector<std::string> host_names,
                                                                       std::string token) {
  return make(std::move(token), std::move(host_names));
}

std::string JobsServer::base_url() const { return server_->url(""); }

const std::string& JobsServer::certificate_pem() const { return server_->certificate_pem(); }

void JobsServer::accept_token(std::string token) {
  std::lock_guard lock(mutex_);
  tokens_.push_back(std::move(token));
}

void JobsServer::script(std::string method, std::string target, Reply reply) {
  std::lock_guard lock(mutex_);
  // The key is the method, one space and the full target, query included, such as "GET
  // /v1/tasks?x=1". Each entry is used once, and entries with the same key are served in the order
  // they were added.
  scripted_.emplace_back(method + " " + target, std::move(reply));
}

void JobsServer::set_task_list(json::Value list) {
  std::lock_guard lock(mutex_);
  task_list_ = std::move(list);
}

void JobsServer::enqueue(Reply reply) { server_->enqueue(std::move(reply)); }

std::vector<RecordedRequest> JobsServer::requests() const { return server_->requests(); }

std::vector<ReceivedSubmission> JobsServer::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

std::vector<ReceivedControl> JobsServer::controls() const {
  std::lock_guard lock(mutex_);
  return controls_;
}

Reply JobsServer::answer(const RecordedRequest& r) {
  std::string_view path = r.target;
  {
    // Looked up before the token check, so a scripted reply is given whatever the Authorization
    // header says. The lock ends with this block, since the branches below take it again
    // themselves.
    std::lock_guard lock(mutex_);
    const std::string line = r.method + " " + r.target;
    auto it = std::find_if(scripted_.begin(), scripted_.end(), [&](const auto& s) { return s.first == line; });
    if (it != scripted_.end()) {
      Reply reply = std::move(it->second);
      scripted_.erase(it);
      return reply;
    }
  }
  if (path.starts_with("/_mock/")) {
    // Drops the 7 characters of "/_mock/", so "/_mock/expire" leaves "expire".
    std::string name(path.substr(7));
    constexpr std::string_view known[] = {"task", "push", "offer", "drain", "config", "expire", "submission"};
    if (r.method != "POST" || std::find(std::begin(known), std::end(known), name) == std::end(known))
      return error_reply(404, "NOT_FOUND", "no such control");
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) return error_reply(400, "BAD_REQUEST", "body must be a JSON object");
    std::lock_guard lock(mutex_);
    // A control is only recorded: "expire" leaves the tokens as they are, and the test acts on
    // what controls() shows.
    controls_.push_back({name, *body});
    return json_reply(200, json::write(json::Value::object().set("ok", json::Value::from_bool(true))));
  }

  auto auth = r.header("Authorization");
  {
    std::lock_guard lock(mutex_);
    // Any token given so far passes, since accept_token adds to the list and replaces nothing. The
    // header must match "Bearer " plus the token exactly.
    bool known = auth && std::any_of(tokens_.begin(), tokens_.end(), [&](const std::string& t) { return *auth == "Bearer " + t; });
    if (!known) return error_reply(401, "UNAUTHENTICATED", "expired");
  }

  // The path is the whole target, so a query string makes it miss this route and end at the 404.
  if (path == "/v1/tasks" && r.method == "GET") {
    std::lock_guard lock(mutex_);
    return json_reply(200, json::write(task_list_));
  }
  if (path == "/v1/tasks/platforms" && r.method == "PUT") {
    auto body = json::parse(r.body);
    if (!body || !body->is_object() || !body->find("platforms"))
      return error_reply(400, "BAD_REQUEST", "platforms missing");
    return json_reply(200, json::write(*body));
  }
  if (path.starts_with("/v1/tasks/") && r.method == "POST") {
    // Drops the 10 characters of "/v1/tasks/": "/v1/tasks/a/submit" leaves "a/submit", split at
    // the first slash into id "a" and action "submit".
    std::string_view rest = path.substr(10);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return error_reply(404, "NOT_FOUND", "no such endpoint");
    std::string id(rest.substr(0, slash));
    std::string_view action = rest.substr(slash + 1);
    if (action == "accept")
      return json_reply(200, json::write(json::Value::object()
                                             .set("assignment_id", json::Value::from_string(id))
                                             .set("state", json::Value::from_string("accepted"))));
    if (action == "release") {
      Reply rep;
      rep.status = 204;
      return rep;
    }
    if (action == "submit") {
      auto body = json::parse(r.body);
      if (!body || !body->is_object()) return error_reply(400, "BAD_REQUEST", "body must be a JSON object");
      ReceivedSubmission s;
      s.assignment_id = id;
      // Pairs each required key with the member it fills. The first one missing is named in the
      // error, and nothing is recorded because the push comes later.
      for (auto [key, out] : {std::pair{"device_id", &s.device_id}, std::pair{"device_pubkey_b64", &s.device_pubkey_b64},
                              std::pair{"manifest", &s.manifest}, std::pair{"signature_b64", &s.signature_b64}}) {
        const std::string* v = string_member(*body, key);
        if (!v) return error_reply(400, "BAD_REQUEST", std::string(key) + " missing");
        *out = *v;
      }
      if (const json::Value* t = body->find("texts")) s.texts = *t;
      // Done before the lock is taken, so other requests do not wait for the signature check.
      s.signature_valid = verify(s);
      std::lock_guard lock(mutex_);
      // Recorded before the verdict, so submissions() also shows bad signatures and repeats.
      submissions_.push_back(s);
      if (!s.signature_valid) return error_reply(400, "BAD_SIGNATURE", "the signature does not match the manifest");
      if (std::find(submitted_.begin(), submitted_.end(), id) != submitted_.end())
        return error_reply(409, "ALREADY_SUBMITTED", "this assignment was submitted already");
      // Only an accepted submission marks the id as used. After a bad signature the same
      // assignment can still be submitted; after a 200 the next valid try gets 409.
      submitted_.push_back(id);
      return json_reply(200, R"({"status":"submitted","links_accepted":0})");
    }
  }
  return error_reply(404, "NOT_FOUND", "no such endpoint");
}

}  // namespace quelvo::testing
