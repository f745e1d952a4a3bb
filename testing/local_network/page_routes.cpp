// The routes the web interface calls on its services' origin, and the API
// service's runtime routes the node calls there too, answered for the
// network's one account: the pairing with its code, the worker sign-in, and
// the runtime lease, which the network holds for whichever runtime claimed it.
#include <fmt/format.h>

#include "local_network.h"
#include "quelvo/base/clock.h"

namespace quelvo::testing::local_network {

namespace {


// A body that is not JSON is kept as a JSON string of its raw text, so the records still show what
// the caller sent. Callers therefore cannot assume an object.
json::Value body_of(const RecordedRequest& r) {
  auto v = json::parse(r.body);
  return v ? *v : str(r.body);
}

// Gives an empty string when the value is not an object, the key is missing or its value is not a
// string. Absent and empty look the same to the caller, which pair() relies on for its device id
// fallback.
std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string();
}

// The desktop runtime's id: one per network, as the service makes one per machine.
constexpr const char* kRuntimeId = "rt-local-desktop";

// The answer that claim, release and the plain runtime query share. With no runtime id in the
// lease, both active fields are null. After a claim through page_route the active id is
// kRuntimeId, which equals callerRuntimeId, so the caller can see that it holds the lease itself.
// The caller id is the desktop's whoever asks.
json::Value arbitration(const Network::Lease& lease) {
  json::Value v = json::Value::object();
  v.set("runtimeArbitration", str("v1"));
  v.set("activeRuntime", lease.runtime_id ? str(lease.browser ? "browser" : "desktop") : json::Value());
  v.set("activeRuntimeId", lease.runtime_id ? str(*lease.runtime_id) : json::Value());
  v.set("callerRuntimeId", str(kRuntimeId));
  v.set("draining", json::Value::from_bool(lease.draining));
  return v;
}

// The code is tried first and the attempt is then recorded either way, so the records hold refused
// pairings as well as accepted ones. A body without a pairing code is tried as an empty code.
Reply pair(Network& net, const RecordedRequest& r) {
  const json::Value body = body_of(r);
  const std::string code = member(body, "pairingCode");
  const bool accepted = net.spend_pairing_code(code);
  json::Value rec = json::Value::object();
  rec.set("accepted", json::Value::from_bool(accepted));
  rec.set("body", body);
  net.records->add("pair", std::move(rec));
  if (!accepted)
    return json_reply(400, json::Value::object()
                               .set("code", str("PAIRING_CODE_INVALID"))
                               .set("message", str("That pairing code is not valid.")));
  // The device keeps the id it sent; a missing, empty or non-string id falls back to a fixed one,
  // so the reply always names a device.
  const std::string device_id = member(body, "deviceId").empty() ? "d-local" : member(body, "deviceId");
  return json_reply(200, json::Value::object()
                             .set("accessToken", str(net.account.access_token))
                             .set("refreshToken", str(net.account.refresh_token))
                             .set("expiresIn", json::Value::from_i64(3600))
                             .set("device", json::Value::object().set("id", str(device_id)))
                             .set("merchant", json::Value::object().set("walletAddress", str(net.account.account_id)))
                             .set("workerBinding", str("adopted")));
}

// For a person without the app's pairing screen at hand: the code and the
// link that hands it to the app.
Reply desktop_pair_page(const Network& net) {
  // Read once, so the code shown on the page and the one inside its link are the same.
  const std::string code = net.pairing_code();
  Reply r;
  r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  r.body = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Pair this computer</title></head><body>"
      "<h1>Pair this computer</h1><p>Account: {}</p><p>Pairing code: <strong id=\"code\">{}</strong></p>"
      "<p><a id=\"open\" href=\"quelvo://pair?code={}\">Open the app with this code</a></p></body></html>",
      net.account.email, code, code);
  return r;
}

}  // namespace

// Returns no value when the path is none of these, leaving the caller to deal with the request.
// Only the pairing page, the local page and the holder ops insist on GET; the other routes answer
// whatever method is used. Paths are compared whole, so the runtime query does not swallow its
// claim and release routes.
std::optional<Reply> page_route(Network& net, const RecordedRequest& r) {
  const std::string path = path_of(r.target);
  const Account& a = net.account;
  if (r.method == "GET" && path == "/desktop-pair") return desktop_pair_page(net);
  if (r.method == "GET" && path == "/local/page") return scrape_page(net);
  if (path == "/labeler/pair") return pair(net, r);
  // Generating and refreshing give the same fixed pair of tokens, so a refresh does not change the
  // token the caller holds.
  if (path == "/token/generate" || path == "/token/refresh")
    return json_reply(
        200, json::Value::object().set("token", str(a.entity_token)).set("refresh_token", str("entity-r-local")));
  // A list of one, with the same worker id that the sign-in route returns, so both routes agree on
  // the worker.
  if (path == "/api/device/getAllWorkers")
    return json_reply(200, json::Value::array().push(json::Value::object().set("worker_id", str(a.worker_id))));
  if (path == "/api/device/profile") return json_reply(404, json::Value::object());
  if (path == "/api/device/deviceSpecs" || path == "/api/device/state-hint")
    return json_reply(200, json::Value::object());
  if (path == "/api/device-epochs")
    return json_reply(200, json::Value::object().set("deviceEpochs", json::Value::array()));
  if (path == "/api/account/me")
    return json_reply(200, json::Value::object().set("email", str(a.email)).set("account_id", str(a.account_id)));
  if (path == "/api/device/workerSignIn") {
    net.records->add("worker-sign-in", json::Value::object().set("body", body_of(r)));
    return json_reply(200, json::Value::object().set("worker_id", str(a.worker_id)));
  }
  if (path == "/api/device/worker/runtime/claim") {
    // Replaces the lease without looking at who held it, so a claim always succeeds. It must come
    // before the reply is built, because arbitration() reads the lease back and the caller expects
    // to see its own claim there.
    net.set_lease({kRuntimeId, false});
    net.records->add("claim", json::Value::object().set("body", body_of(r)));
    return json_reply(200, arbitration(net.lease()));
  }
  if (path == "/api/device/worker/runtime/release") {
    // Clears the lease whoever asks, and releasing when nothing is held gives the same answer. The
    // reply then reports no active runtime.
    net.set_lease({});
    net.records->add("release", json::Value::object().set("body", body_of(r)));
    return json_reply(200, arbitration(net.lease()));
  }
  if (path == "/api/device/worker/runtime") return json_reply(200, arbitration(net.lease()));
  // The ticket is a fixed string, but its expiry is worked out for each request as an absolute
  // time in Unix seconds, one hour ahead: asked at 1000, it says 4600. The URL points at the
  // separate signal listener, not at the origin that answered.
  if (path == "/api/device/worker/signal-ticket") {
    net.records->add("signal-ticket", json::Value::object());
    return json_reply(200, json::Value::object()
                               .set("ticket", str("tk-local-1"))
                               .set("url", str(net.signal->url("/signal/stream")))
                               .set("exp", json::Value::from_i64(system_clock().unix_seconds() + 3600)));
  }
  // Where a bundle picks up the store and verify ops the gateway asked for.
  if (r.method == "GET" && path == "/local/holder-ops") return json_reply(200, net.take_holder_ops());
  return std::nullopt;
}

}  // namespace quelvo::testing::local_network
