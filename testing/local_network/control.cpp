// The control endpoint: a test (or a person) tells the network what to do
// next, and reads what the node sent. JSON in, JSON out; a refusal is a 4xx
// with {"error":…}.
#include <atomic>
#include <chrono>
#include <map>

#include "local_network.h"
#include "quelvo/base/base64.h"
#include "quelvo/base/clock.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/uuid.h"
#include "quelvo/testing/signed_bundle.h"
#include "quelvo/testing/zip_writer.h"

namespace quelvo::testing::local_network {

namespace {

json::Value str(std::string s) { return json::Value::from_string(std::move(s)); }

std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string();
}

// What the control endpoint keeps between calls.
struct Control {
  std::mutex mu;
  std::map<std::string, std::string> archives;  // download path -> zip; guarded by mu
  std::optional<std::string> last_deploy;       // the last BUNDLE_DEPLOY frame; guarded by mu
  std::atomic<unsigned> counter{0};

  std::string nonce(std::string_view what) {
    return std::string(what) + "-" + std::to_string(system_clock().unix_ms()) + "-" + std::to_string(counter++);
  }
};

// Valid from a minute ago for an hour, as the backend signs them.
EnvelopeFields fresh_fields(std::string nonce) {
  EnvelopeFields f;
  const auto now = system_clock().now();
  f.issued_at = now - std::chrono::minutes(1);
  f.expires_at = now + std::chrono::hours(1);
  f.nonce = std::move(nonce);
  return f;
}

// POST /deploy {"bundleId","kind":"NodeScript","version","script","manifest":{…},"files":{…}}:
// the archive holds index.js (the script) and the other files; the
// manifest's members join the capabilities (auto_start, entry, …).
Reply deploy(Network& net, Control& c, const json::Value& body) {
  const std::string bundle_id = member(body, "bundleId");
  if (!uuid::parse_uuid(bundle_id)) return error_reply(400, "bundleId must be a UUID (the link is sealed to it)");
  if (const std::string kind = member(body, "kind"); !kind.empty() && kind != "NodeScript")
    return error_reply(400, "only NodeScript bundles are deployed here, not " + kind);
  const json::Value* script = body.find("script");
  if (!script || !script->is_string()) return error_reply(400, "script (the index.js text) is needed");
  const auto device = net.device();
  if (!device) return error_reply(409, "no device has registered yet");

  ZipWriter zip;
  zip.add("index.js", script->as_string());
  if (const json::Value* files = body.find("files"); files && files->is_object())
    for (const auto& m : files->members())
      if (m.value.is_string()) zip.add(m.key, m.value.as_string());
  const std::string archive = zip.finish();

  EnvelopeFields f = fresh_fields(c.nonce("deploy"));
  const auto digest = crypto::sha256(crypto::bytes_of(archive));
  f.payload_hash = "sha256:" + hex::encode(std::span<const std::uint8_t>(digest));
  BundleFiles spec;
  spec.bundle_id = bundle_id;
  if (const json::Value* manifest = body.find("manifest"); manifest && manifest->is_object()) spec.extra_caps = *manifest;
  f.capabilities = bundle_capabilities(spec);
  if (const std::string version = member(body, "version"); !version.empty())
    f.capabilities.set("version", str(version));

  const std::string path = "/bundles/" + f.nonce + ".zip";
  {
    std::lock_guard lock(c.mu);
    c.archives[path] = archive;
  }
  auto link = DeployChannel::encrypt_link_for(device->public_key, bundle_id, net.downloads->url(path));
  if (!link) return error_reply(500, "sealing the link: " + link.error());
  const std::string frame = DeployChannel::deploy_frame(bundle_id, net.bundle_signer.envelope_json(f), *link);
  {
    std::lock_guard lock(c.mu);
    c.last_deploy = frame;
  }
  const bool connected = net.node_connected();
  net.send_to_node(frame);
  net.records->add("deploy", json::Value::object()
                                 .set("bundleId", str(bundle_id))
                                 .set("nonce", str(f.nonce))
                                 .set("nodeConnected", json::Value::from_bool(connected)));
  return json_reply(200, json::Value::object()
                             .set("nonce", str(f.nonce))
                             .set("bundleId", str(bundle_id))
                             .set("nodeConnected", json::Value::from_bool(connected)));
}

Reply replay_last_deploy(Network& net, Control& c) {
  std::optional<std::string> frame;
  {
    std::lock_guard lock(c.mu);
    frame = c.last_deploy;
  }
  if (!frame) return error_reply(409, "nothing was deployed yet");
  net.send_to_node(*frame);
  auto parsed = json::parse(*frame);
  const json::Value* env = parsed ? parsed->find("envelope") : nullptr;
  const std::string nonce = env ? member(*env, "nonce") : std::string();
  net.records->add("replay", json::Value::object().set("nonce", str(nonce)));
  return json_reply(200, json::Value::object().set("nonce", str(nonce)));
}

// POST /lifecycle {"op":"stop"|"restart"|"undeploy"|"autostart","bundleId","scriptId"?,"enabled"?}
Reply lifecycle(Network& net, Control& c, const json::Value& body) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"stop", "SCRIPT_STOP"}, {"restart", "SCRIPT_RESTART"}, {"undeploy", "BUNDLE_UNDEPLOY"}, {"autostart", "SET_AUTOSTART"}};
  const std::string op = member(body, "op");
  auto type = kTypes.find(op);
  if (type == kTypes.end()) return error_reply(400, "op must be stop, restart, undeploy or autostart");
  const std::string bundle_id = member(body, "bundleId");
  if (bundle_id.empty()) return error_reply(400, "bundleId is needed");
  const std::string script_id = member(body, "scriptId").empty() ? bundle_id : member(body, "scriptId");

  EnvelopeFields f = fresh_fields(c.nonce(op));
  f.capabilities = json::Value::object().set("bundle_id", str(bundle_id)).set("op", str(type->second));
  json::Value frame = json::Value::object();
  frame.set("type", str(type->second));
  frame.set("bundle_id", str(bundle_id));
  frame.set("script_id", str(script_id));
  if (op == "autostart") {
    const json::Value* enabled = body.find("enabled");
    frame.set("enabled", json::Value::from_bool(!enabled || !enabled->is_bool() || enabled->as_bool()));
  }
  frame.set("envelope", net.bundle_signer.envelope(f));
  net.send_to_node(json::write(frame));
  net.records->add("lifecycle", json::Value::object()
                                    .set("op", str(op))
                                    .set("bundleId", str(bundle_id))
                                    .set("nonce", str(f.nonce)));
  return json_reply(200, json::Value::object().set("nonce", str(f.nonce)));
}

}  // namespace

HttpServer::Handler control_routes(Network& net) {
  auto c = std::make_shared<Control>();
  net.downloads->set_handler([c](const RecordedRequest& r) {
    std::lock_guard lock(c->mu);
    auto it = c->archives.find(path_of(r.target));
    if (it == c->archives.end()) return Reply{404};
    Reply ok;
    ok.headers.push_back({"Content-Type", "application/zip"});
    ok.body = it->second;
    return ok;
  });
  return [&net, c](const RecordedRequest& r) -> Reply {
    const std::string path = path_of(r.target);
    if (r.method == "GET" && path == "/health") return json_reply(200, json::Value::object().set("ok", json::Value::from_bool(true)));
    if (r.method == "GET" && path == "/records") return json_reply(200, net.records->all());
    if (r.method != "POST") return error_reply(404, "no such control: " + r.method + " " + path);
    json::Value body = json::Value::object();
    if (!r.body.empty()) {
      auto parsed = json::parse(r.body);
      if (!parsed || !parsed->is_object()) return error_reply(400, "the body is not a JSON object");
      body = std::move(*parsed);
    }
    if (path == "/deploy") return deploy(net, *c, body);
    if (path == "/replay-last-deploy") return replay_last_deploy(net, *c);
    if (path == "/lifecycle") return lifecycle(net, *c, body);
    return error_reply(404, "no such control: " + r.method + " " + path);
  };
}

}  // namespace quelvo::testing::local_network
