// The front door on the page port, and the stand-ins' answers for the
// network's one account. The deployment backend, the auth manager and the
// task broker keep their own ports and records; the front door forwards
// their routes to them, so the node and the page reach them at the origin
// the build holds.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "local_network.h"
#include "quelvo/base/base64.h"
#include "quelvo/base/http.h"

namespace quelvo::testing::local_network {

namespace {

using namespace std::chrono_literals;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The page's requests are cross-origin: every answer carries these, and a
// preflight gets them alone.
void allow_cross_origin(Reply& r) {
  r.headers.push_back({"Access-Control-Allow-Origin", "*"});
  r.headers.push_back({"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"});
  r.headers.push_back({"Access-Control-Allow-Headers", "Content-Type, Authorization, X-App-Version, Accept"});
  r.headers.push_back({"Access-Control-Max-Age", "600"});
}

Reply front_door(Network& net, const RecordedRequest& r);

Reply forward(const std::string& base, const RecordedRequest& r) {
  http::Request out;
  out.method = r.method;
  out.url = base + r.target;
  for (const auto& [name, value] : r.headers) {
    if (same_name(name, "Host") || same_name(name, "Content-Length") || same_name(name, "Connection") ||
        same_name(name, "Transfer-Encoding"))
      continue;
    out.headers.push_back({name, value});
  }
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT") out.body = r.body;
  http::ClientOptions o;
  o.timeout = 30s;
  auto answer = http::Client(o).send(std::move(out));
  if (!answer) return error_reply(502, "forwarding " + r.target + ": " + answer.error().message);
  Reply back;
  back.status = answer->status;
  if (auto type = answer->header("Content-Type")) back.headers.push_back({"Content-Type", std::string(*type)});
  back.body = std::move(answer->body);
  return back;
}

Reply registration(Network& net, const RecordedRequest& r) {
  auto body = json::parse(r.body);
  if (!body || !body->is_object()) return error_reply(400, "registration: not a JSON object");
  const json::Value* id = body->find("device_id");
  const json::Value* key = body->find("pubkey_b64");
  if (!id || !id->is_string() || !key || !key->is_string())
    return error_reply(400, "registration: device_id and pubkey_b64 are needed");
  auto raw = base64::decode(key->as_string());
  if (!raw || raw->size() != 32) return error_reply(400, "registration: pubkey_b64 is not a 32-byte key");
  const bool existing = net.device() && net.device()->device_id == id->as_string();
  net.set_device({id->as_string(), *raw});
  json::Value rec = json::Value::object();
  rec.set("device_id", json::Value::from_string(id->as_string()));
  rec.set("existing", json::Value::from_bool(existing));
  rec.set("bearer", json::Value::from_bool(r.header("Authorization").has_value()));
  rec.set("body", std::move(*body));
  net.records->add("register", std::move(rec));
  return json_reply(200, json::Value::object()
                             .set("device_id", json::Value::from_string(id->as_string()))
                             .set("existing", json::Value::from_bool(existing)));
}

// The text of a frame's "type", or empty.
std::string frame_type(const json::Value& frame) {
  const json::Value* t = frame.is_object() ? frame.find("type") : nullptr;
  return t && t->is_string() ? t->as_string() : std::string();
}

void record_frame(Network& net, const std::string& text, std::size_t connection) {
  auto frame = json::parse(text);
  json::Value rec = json::Value::object();
  const std::string type = frame ? frame_type(*frame) : std::string();
  rec.set("type", json::Value::from_string(type));
  rec.set("connection", json::Value::from_u64(connection));
  rec.set("frame", frame ? *frame : json::Value::from_string(text));
  const char* kind = type == "BUNDLE_INSTALLED" ? "installed"
                     : type == "BUNDLE_FAILED"  ? "install-failed"
                                                : "channel-frame";
  if (frame && (type == "BUNDLE_INSTALLED" || type == "BUNDLE_FAILED")) {
    const json::Value* nonce = frame->find("envelope_nonce");
    if (nonce && nonce->is_string()) net.answered(nonce->as_string());
  }
  net.records->add(kind, std::move(rec));
}

// Every connection: the challenge with the registered device's key, then
// the frames the control endpoint queued, and everything the node sends
// recorded, until the node goes or the network stops.
void serve_node(Network& net, ChannelPeer& peer) {
  const bool verified = peer.challenge(32);
  const auto device = net.device();
  net.records->add("channel-auth", json::Value::object()
                                       .set("verified", json::Value::from_bool(verified))
                                       .set("connection", json::Value::from_u64(peer.index()))
                                       .set("device_id", json::Value::from_string(device ? device->device_id : "")));
  if (!verified) return;
  net.set_node_connected(true);
  // The operator deploys the main node script when a device signs in.
  if (device && net.options.push_main_script && net.push_main_script && net.main_script_due(device->device_id))
    net.push_main_script();
  int quiet = 0;
  for (;;) {
    if (auto out = net.next_for_node()) {
      if (!peer.send_text(*out)) {
        net.send_to_node(std::move(*out));  // for the node's next connection
        break;
      }
      net.sent_on(*out, peer.index());
      continue;
    }
    if (auto text = peer.next_text(100ms)) {
      quiet = 0;
      record_frame(net, *text, peer.index());
      continue;
    }
    // A ping a second tells a connection gone (or a network stopping); a
    // heartbeat after 30 s of quiet, as the backend sends, keeps the node
    // from taking the silence for a dead channel.
    ++quiet;
    if (quiet % 300 == 0 && !peer.send_text(R"({"type":"HEARTBEAT"})")) break;
    if (quiet % 10 == 0 && !peer.ping("")) break;
  }
  net.set_node_connected(false);
  net.connection_ended(peer.index());
}

Reply front_door(Network& net, const RecordedRequest& r) {
  const std::string path = path_of(r.target);
  if (r.method == "OPTIONS") return Reply{204};
  // The backend's health probe and its device routes.
  if (path == "/health" || path.starts_with("/device/")) return forward(net.backend->base_url(), r);
  if (path == AuthManager::kTokenPath) return forward(net.auth->base_url(), r);
  if (path.starts_with("/v1/me/")) return forward(net.broker->base_url(), r);
  if (auto answer = page_route(net, r)) return std::move(*answer);
  return error_reply(404, "no such route: " + r.method + " " + path);
}

}  // namespace

void install_front_door(Network& net) {
  net.backend->answer_otherwise([&net](const RecordedRequest& r) {
    if (r.method == "POST" && path_of(r.target) == "/device/register") return registration(net, r);
    return json_reply(200, json::Value::object());
  });
  net.auth->answer_otherwise([&net](const RecordedRequest& r) {
    net.records->add("token-refresh", json::Value::object().set("path", json::Value::from_string(path_of(r.target))));
    return json_reply(200, json::Value::object()
                               .set("accessToken", json::Value::from_string(net.account.access_token))
                               .set("refreshToken", json::Value::from_string(net.account.refresh_token))
                               .set("expiresIn", json::Value::from_i64(3600)));
  });
  net.broker->answer_otherwise([&net](const RecordedRequest& r) {
    const std::string path = path_of(r.target);
    if (path == "/v1/me/stop") {
      auto body = json::parse(r.body);
      net.records->add("stop-notice",
                       json::Value::object().set("body", body ? *body : json::Value::from_string(r.body)));
      return json_reply(200, json::Value::object());
    }
    if (path == "/v1/me/epoch") {
      // A third of the way into epoch 7.
      return json_reply(
          200, json::Value::object().set(
                   "epoch_clock", json::Value::object()
                                      .set("epoch", json::Value::from_i64(7))
                                      .set("epoch_progress_s", json::Value::from_i64(4800))
                                      .set("running", json::Value::from_bool(net.lease().runtime_id.has_value()))));
    }
    return json_reply(200, json::Value::object());
  });

  net.channel->answer_requests([&net](const RecordedRequest& r) {
    Reply answer = front_door(net, r);
    allow_cross_origin(answer);
    return answer;
  });
  net.channel->set_default({101, {}, [&net](ChannelPeer& peer) { serve_node(net, peer); }});
}

}  // namespace quelvo::testing::local_network
