/*
 * Talks to the jobs server over HTTP and turns each reply into a value or a TasksError.
 * TasksClient::create checks and stores the configuration; the request methods then check their
 * own arguments, build a path and perhaps a JSON body, and hand both to send, directly or through
 * send_json when the reply has to be parsed. send adds the common headers and sorts the failures:
 * a status outside 200 to 299 goes through tasks_error_from_body, and an exchange that brings
 * neither such a status nor a readable body becomes NETWORK. mock_control_post stands apart, with
 * an HTTP client of its own and the token in the body instead of a header.
 */
#include "quelvo/tasks/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "quelvo/tasks/text.h"

namespace quelvo::tasks {
namespace {

// The range starts at 33, so a space fails too. An empty string passes, which is why the callers
// test for emptiness themselves.
bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 33 && c <= 126; });
}

std::string trim_base(std::string_view base) {
  std::string_view t = trim_unicode(base);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool has_control(std::string_view s) {
  // U+0000-U+001F, U+007F, and U+0080-U+009F (encoded C2 80 - C2 9F).
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // In UTF-8, 0xC2 can only be a lead byte, so the byte after it settles the matter: C2 85 is a
    // control character, C2 A0 (a no-break space) passes.
    if (b == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

bool lowercase_word(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

TasksError network_error(std::string message) { return tasks_error("NETWORK", std::move(message)); }

TasksError bad_uuid(std::string_view what) { return tasks_error("BAD_ARGUMENT", fmt::format("{} must be a UUID", what)); }

}  // namespace

std::string_view presence_text(Presence p) {
  switch (p) {
    case Presence::screen:
      return "screen";
    case Presence::app:
      return "app";
    case Presence::background:
      // Leaves the switch instead of returning, so that a value outside the enumerators also ends
      // as "background".
      break;
  }
  return "background";
}

bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Groups of 8-4-4-4-12 characters put the dashes at 8, 13, 18 and 23. Only this shape counts;
    // both letter cases pass. Callers place an accepted id in URL paths and directory names
    // unescaped, which works because nothing but hex digits and dashes gets through.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

// The checks run in a fixed order, URL, token, app fields, and the first failure is the one
// reported. Nothing is sent here.
TasksResult<TasksClient> TasksClient::create(std::string_view base_url, std::string_view token, const AppInfo& app,
                                             ClientTimeouts timeouts, const ClientTransport& transport) {
  std::string base = trim_base(base_url);
  // Points into base, so base must stay unchanged until the checks on rest are done; the move into
  // base_url_ comes after them.
  std::string_view rest;
  if (base.starts_with("https://")) {
    rest = std::string_view(base).substr(8);
  } else if (base.starts_with("http://")) {
    rest = std::string_view(base).substr(7);
  } else {
    return fail(tasks_error("NOT_CONFIGURED", "jobs-server URL must be http(s)"));
  }
  // The host has to follow the scheme at once, hence no leading slash. A ? or # would turn the
  // path that send appends into part of a query or fragment.
  if (rest.empty() || rest.front() == '/' || !printable_ascii(rest) || rest.find_first_of("#?") != std::string_view::npos)
    return fail(tasks_error("NOT_CONFIGURED", "jobs-server URL is malformed"));

  std::string_view bearer = trim_unicode(token);
  if (bearer.empty()) return fail(tasks_error("UNAUTHENTICATED", "no session token"));
  // The token goes into a header line as it stands, so white space or a line break inside it would
  // spoil that line. Trimming comes first: " tok " passes, "a b" does not.
  if (!printable_ascii(bearer)) return fail(tasks_error("BAD_ARGUMENT", "session token has illegal characters"));

  // Both become header values. Unlike the token they are not trimmed, so a space around "linux" is
  // refused; 64 characters pass, 65 fail.
  for (const std::string* s : {&app.app_version, &app.platform})
    if (s->empty() || s->size() > 64 || !printable_ascii(*s))
      return fail(tasks_error("BAD_ARGUMENT", "app version and platform must be short printable ASCII"));

  TasksClient c;
  c.base_url_ = std::move(base);
  c.bearer_ = std::string(bearer);
  c.app_version_ = app.app_version;
  c.platform_ = app.platform;
  c.timeouts_ = timeouts;
  http::ClientOptions options;
  options.connect_timeout = timeouts.connect;
  options.timeout = timeouts.request;
  options.user_agent = std::string(kTasksUserAgent);
  // A redirect comes back as a plain status, which send reports as HTTP_302 or the like, so the
  // bearer token is not carried on to another location.
  options.follow_redirects = false;
  options.ca_file = transport.ca_file;
  options.loopback_hosts = transport.loopback_hosts;
  c.agent_ = http::Client(options);
  return c;
}

http::Headers TasksClient::request_headers(bool manual_refresh) const {
  // Built anew for each request because presence_ can change between calls. The tests compare the
  // order of these names.
  http::Headers h{
      {"Authorization", "Bearer " + bearer_},
      {"Accept", "application/json"},
      {"X-Tasks-Types", std::string(kTaskKindsHeader)},
      {"X-Tasks-Presence", std::string(presence_text(presence_))},
      {"X-App-Version", app_version_},
      {"X-App-Platform", platform_},
  };
  if (manual_refresh) h.push_back({"X-Tasks-Refresh", "manual"});
  return h;
}

TasksResult<TasksClient::Outcome> TasksClient::send(std::string method, std::string path,
                                                     std::optional<std::string> json_body, bool empty_body,
                                                     bool manual_refresh, std::chrono::milliseconds timeout) const {
  http::Request req;
  req.method = std::move(method);
  req.url = base_url_ + path;
  req.headers = request_headers(manual_refresh);
  if (json_body) {
    req.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    req.body = std::move(*json_body);
  } else if (empty_body) {
    // An empty string differs from no body: it makes the request declare a Content-Length of 0, as
    // accept and release do, while the GET and DELETE calls leave the body unset.
    req.body = std::string();
  }
  req.timeout = timeout;
  req.follow_redirects = false;
  // Bounds the memory one reply can take. Going over it surfaces below as an error that can still
  // carry the status of the head.
  req.max_body_bytes = kMaxReplyBytes;

  auto r = agent_.send(std::move(req));
  if (!r) {
    const http::Error& e = r.error();
    // A head that arrived before the body overran or broke: the reply exists,
    // its body could not be read.
    if (e.status >= 400) return fail(tasks_error_from_body(e.status, ""));
    // With a status below 400 and a broken body, the data is lost but the server refused nothing.
    // This counts as NETWORK, and the error carries no status.
    if (e.status != 0) return fail(network_error("reading the response: " + e.message));
    return fail(network_error(e.message));
  }
  // Tested before the status, so that the JSON parser sees valid UTF-8 only. A 500 with a garbled
  // body still keeps its status, as HTTP_500.
  if (!is_utf8(r->body)) {
    if (r->status >= 400) return fail(tasks_error_from_body(r->status, ""));
    return fail(network_error("reading the response: the body is not UTF-8"));
  }
  if (r->status < 200 || r->status > 299) return fail(tasks_error_from_body(r->status, r->body));
  return Outcome{r->status, std::move(r->body)};
}

TasksResult<json::Value> TasksClient::send_json(std::string method, std::string path,
                                                std::optional<std::string> json_body, bool empty_body,
                                                bool manual_refresh) const {
  auto out = send(std::move(method), std::move(path), std::move(json_body), empty_body, manual_refresh,
                  timeouts_.request);
  if (!out) return fail(std::move(out).error());
  // An empty body fails here too, so a 204 becomes INTERNAL with status 204. Methods whose success
  // may come without a body have to call send directly.
  auto v = json::parse(out->body);
  if (!v) {
    TasksError e = tasks_error("INTERNAL", "the server's answer was not JSON");
    e.status = static_cast<std::uint16_t>(out->status);
    return fail(std::move(e));
  }
  return std::move(*v);
}

TasksResult<json::Value> TasksClient::tasks_list() const {
  return send_json("GET", "/v1/tasks", std::nullopt, false, true);
}

TasksResult<json::Value> TasksClient::tasks_list_background() const {
  return send_json("GET", "/v1/tasks", std::nullopt, false, false);
}

TasksResult<json::Value> TasksClient::task_platforms_set(const std::vector<std::string>& platform_ids) const {
  // Counts the raw list, before duplicates are dropped: 65 copies of one id are refused.
  if (platform_ids.size() > 64) return fail(tasks_error("BAD_ARGUMENT", "too many platform ids"));
  std::vector<std::string> kept;
  for (const std::string& raw : platform_ids) {
    std::string_view id = trim_unicode(raw);
    // The length is in bytes and taken after trimming, so 64 letters with a space at either end
    // pass. Unlike a token, an id may hold inner spaces and non-ASCII text.
    if (id.empty() || id.size() > 64 || has_control(id))
      return fail(tasks_error("BAD_ARGUMENT", "a platform id is malformed"));
    if (std::find(kept.begin(), kept.end(), id) == kept.end()) kept.emplace_back(id);
  }
  json::Writer w;
  w.begin_object().field("platforms", kept).end_object();
  return send_json("PUT", "/v1/tasks/platforms", std::move(w).take(), false);
}

TasksResult<json::Value> TasksClient::task_accept(std::string_view assignment_id) const {
  if (!is_uuid(assignment_id)) return fail(bad_uuid("assignment id"));
  return send_json("POST", fmt::format("/v1/tasks/{}/accept", assignment_id), std::nullopt, true);
}

TasksResult<> TasksClient::task_release(std::string_view assignment_id) const {
  if (!is_uuid(assignment_id)) return fail(bad_uuid("assignment id"));
  auto out = send("POST", fmt::format("/v1/tasks/{}/release", assignment_id), std::nullopt, true, false,
                  timeouts_.request);
  if (!out) return fail(std::move(out).error());
  return {};
}

TasksResult<json::Value> TasksClient::task_submit_post(std::string_view assignment_id, const SubmitBody& body) const {
  if (!is_uuid(assignment_id)) return fail(bad_uuid("assignment id"));
  return send_json("POST", fmt::format("/v1/tasks/{}/submit", assignment_id), write_submit_body(body), false);
}

TasksResult<> TasksClient::push_token_register(const PushRegistration& reg) const {
  // A word may be absent but not present and empty, because lowercase_word refuses the empty
  // string.
  auto word_ok = [](const std::optional<std::string>& w) { return !w || lowercase_word(*w, 16); };
  if (!lowercase_word(reg.platform, 16) || !word_ok(reg.environment) || !word_ok(reg.sound))
    return fail(tasks_error("BAD_ARGUMENT", "push platform, environment and sound must be short lowercase words"));
  if (reg.token.empty() || reg.token.size() > 4096 || !printable_ascii(reg.token))
    return fail(tasks_error("BAD_ARGUMENT", "a push token is 1 to 4096 characters of printable ASCII"));
  if (!is_uuid(reg.device_id)) return fail(bad_uuid("device id"));
  json::Writer w;
  w.begin_object()
      .field("platform", reg.platform)
      .field("token", reg.token)
      .field("device_id", reg.device_id)
      .field_if("environment", reg.environment)
      .field_if("sound", reg.sound)
      .end_object();
  auto out = send("PUT", "/v1/push-token", std::move(w).take(), false, false, timeouts_.request);
  if (!out) return fail(std::move(out).error());
  return {};
}

TasksResult<> TasksClient::push_token_delete(std::string_view device_id) const {
  if (!is_uuid(device_id)) return fail(bad_uuid("device id"));
  // Runs under the push_delete limit; the timeout set on the request takes the place of the one
  // agent_ was built with.
  auto out = send("DELETE", fmt::format("/v1/push-token/{}", device_id), std::nullopt, false, false,
                  timeouts_.push_delete);
  if (!out) return fail(std::move(out).error());
  return {};
}

// Takes a code only from inside an "error" object and only when it is a non-empty string. Anything
// else, such as plain text or a code at the top level, gives HTTP_ plus the status and no message.
// Beside a valid code, a message or links_rejected of the wrong type is left out without failing.
TasksError tasks_error_from_body(int status, std::string_view body) {
  TasksError e;
  e.status = static_cast<std::uint16_t>(status);
  if (auto v = json::parse(body); v && v->is_object()) {
    const json::Value* err = v->find("error");
    const json::Value* code = err && err->is_object() ? err->find("code") : nullptr;
    if (code && code->is_string() && !code->as_string().empty()) {
      e.code = code->as_string();
      if (const json::Value* m = err->find("message"); m && m->is_string()) e.message = m->as_string();
      if (const json::Value* l = err->find("links_rejected"); l && l->is_array()) e.links_rejected = *l;
      return e;
    }
  }
  e.code = fmt::format("HTTP_{}", status);
  return e;
}

bool is_mock_control(std::string_view name) {
  for (std::string_view c : {"task", "push", "offer", "drain", "config", "expire", "submission"})
    if (name == c) return true;
  return false;
}

TasksResult<json::Value> mock_control_post(std::string_view base_url, std::string_view token,
                                           std::string_view control, const json::Value& body,
                                           std::chrono::milliseconds timeout) {
  // The name becomes part of the URL path below, so only the listed names get through. The match
  // is exact: "Task" is refused.
  if (!is_mock_control(control)) return fail(tasks_error("BAD_ARGUMENT", "no such mock control"));
  if (!body.is_object()) return fail(tasks_error("BAD_ARGUMENT", "a mock control's body must be a JSON object"));
  // The body is rebuilt so that the token argument decides: a "token" member in the caller's
  // object is skipped, and so is "tag".
  json::Value sent = json::Value::object();
  sent.set("token", json::Value::from_string(std::string(token)));
  for (const json::Member& m : body.members())
    if (m.key != "tag" && m.key != "token") sent.set(m.key, m.value);

  http::ClientOptions options;
  options.timeout = timeout;
  options.follow_redirects = false;
  http::Client agent(options);
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/_mock/{}", trim_base(base_url), control);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::write_sorted(sent);
  req.max_body_bytes = kMaxReplyBytes;
  auto r = agent.send(std::move(req));
  if (!r) {
    // The reply's own error code is not consulted; a 404 is HTTP_404 with this fixed text whatever
    // its body holds.
    if (r.error().status >= 400) {
      TasksError e = tasks_error(fmt::format("HTTP_{}", r.error().status), "the server has no such mock control");
      e.status = static_cast<std::uint16_t>(r.error().status);
      return fail(std::move(e));
    }
    return fail(network_error(r.error().message));
  }
  if (r->status >= 400) {
    TasksError e = tasks_error(fmt::format("HTTP_{}", r->status), "the server has no such mock control");
    e.status = static_cast<std::uint16_t>(r->status);
    return fail(std::move(e));
  }
  auto v = json::parse(r->body);
  if (!v) return fail(tasks_error("INTERNAL", "the mock's answer was not JSON"));
  return std::move(*v);
}

}  // namespace quelvo::tasks
