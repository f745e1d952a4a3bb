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
#include "quelvo/store_holder/cid.h"
#include "quelvo/testing/signed_bundle.h"
#include "quelvo/testing/zip_writer.h"

namespace quelvo::testing::local_network {

namespace {


// A value that is not an object, a missing key and a member that is not a string all give the
// empty string, so callers read "" as "not given": {"bundleId":7} is refused just as {} is.
std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace

// Shared by the control handler, the archive download handler and net.push_main_script, which
// control_routes sets up with one instance. The functions below hold mu only for short blocks and
// release it before they send to the node or call one another.
struct ControlState {
  std::mutex mu;
  std::map<std::string, std::string> archives;  // download path -> zip; guarded by mu
  std::optional<std::string> last_deploy;       // the last BUNDLE_DEPLOY frame; guarded by mu
  std::string last_bundle_id;                   // the frame's id; guarded by mu
  std::string last_script_id;                   // the capabilities' id, the node's script id; guarded by mu
  std::map<std::string, std::string> units;     // cid -> bytes the gateway holds; guarded by mu
  json::Value offered = json::Value::array();   // the jobs server's active assignments; guarded by mu
  // Atomic, so nonce() works without mu; its callers here do not hold the lock.
  std::atomic<unsigned> counter{0};

  // Builds "<what>-<unix ms>-<count>", for instance "deploy-1700000000000-0" and then
  // "stop-1700000000000-1". One count serves every kind, so two calls within the same millisecond
  // still differ. The result also serves as op_id and as part of an archive's path.
  std::string nonce(std::string_view what) {
    return std::string(what) + "-" + std::to_string(system_clock().unix_ms()) + "-" + std::to_string(counter++);
  }
};

namespace {

// Valid from a minute ago for an hour, as the backend signs them.
EnvelopeFields fresh_fields(std::string nonce) {
  // Fills only the times and the nonce. The caller adds capabilities, and payload_hash where there
  // is a payload, before it signs.
  EnvelopeFields f;
  // Read once, so that both ends of the window hang on the same instant and lie exactly 61 minutes
  // apart.
  const auto now = system_clock().now();
  f.issued_at = now - std::chrono::minutes(1);
  f.expires_at = now + std::chrono::hours(1);
  f.nonce = std::move(nonce);
  return f;
}

// POST /deploy {"bundleId","kind":"NodeScript","version","script","manifest":{…},"files":{…}}:
// the archive holds index.js (the script) and the other files; the
// manifest's members join the capabilities (auto_start, entry, …). The
// frame's bundleId must be a UUID (the sealed link's additional data); the
// node installs and runs the bundle under the capabilities' bundle_id, the
// same unless the manifest names another ("main__node-manager", say).
}  // namespace

// Checks everything it can refuse first, then builds the zip, hashes it into the envelope,
// publishes it for download, seals its address for the device and sends the frame. Each step needs
// the result of the one before, so the order cannot be changed freely.
Reply deploy_bundle(Network& net, ControlState& c, const json::Value& body) {
  const std::string bundle_id = member(body, "bundleId");
  if (!uuid::parse_uuid(bundle_id)) return error_reply(400, "bundleId must be a UUID (the link is sealed to it)");
  // A missing kind passes as NodeScript; only another name is refused.
  if (const std::string kind = member(body, "kind"); !kind.empty() && kind != "NodeScript")
    return error_reply(400, "only NodeScript bundles are deployed here, not " + kind);
  const json::Value* script = body.find("script");
  if (!script || !script->is_string()) return error_reply(400, "script (the index.js text) is needed");
  // The download link is sealed to the device's public key, so no deploy is possible before a
  // device has registered.
  const auto device = net.device();
  if (!device) return error_reply(409, "no device has registered yet");

  ZipWriter zip;
  zip.add("index.js", script->as_string());
  // Members of files that are not strings are skipped without an error.
  if (const json::Value* files = body.find("files"); files && files->is_object())
    for (const auto& m : files->members())
      if (m.value.is_string()) zip.add(m.key, m.value.as_string());
  const std::string archive = zip.finish();

  // The deploy's nonce also names its archive, so each deploy has a download path of its own and
  // leaves earlier archives in place.
  EnvelopeFields f = fresh_fields(c.nonce("deploy"));
  // The hash covers the finished zip bytes exactly as the download handler serves them. Anything
  // added to the archive after this point would no longer match the envelope.
  const auto digest = crypto::sha256(crypto::bytes_of(archive));
  f.payload_hash = "sha256:" + hex::encode(std::span<const std::uint8_t>(digest));
  BundleFiles spec;
  spec.bundle_id = bundle_id;
  if (const json::Value* manifest = body.find("manifest"); manifest && manifest->is_object())
    spec.extra_caps = *manifest;
  f.capabilities = bundle_capabilities(spec);
  // Without a version in the body, the capabilities keep what bundle_capabilities gave them.
  if (const std::string version = member(body, "version"); !version.empty())
    f.capabilities.set("version", str(version));

  const std::string path = "/bundles/" + f.nonce + ".zip";
  {
    // The archive must be in the map before the frame goes out: the node may fetch it at once, and
    // the download handler answers 404 for a path it does not know.
    std::lock_guard lock(c.mu);
    c.archives[path] = archive;
  }
  // Sealed under the request's bundle_id, the same id the frame carries, even when the manifest
  // gives the capabilities another one.
  auto link = DeployChannel::encrypt_link_for(device->public_key, bundle_id, net.downloads->url(path));
  if (!link) return error_reply(500, "sealing the link: " + link.error());
  const std::string frame = DeployChannel::deploy_frame(bundle_id, net.bundle_signer.envelope_json(f), *link);
  {
    // The three values change together under one lock, so remote_stop never pairs the bundle id of
    // one deploy with the script id of another. A deploy whose link could not be sealed returns
    // before this and leaves the previous values standing.
    std::lock_guard lock(c.mu);
    c.last_deploy = frame;
    c.last_bundle_id = bundle_id;
    c.last_script_id = member(f.capabilities, "bundle_id");
  }
  // Asked before sending: nodeConnected tells whether a node was connected at that moment, not
  // that it received or installed the bundle.
  const bool connected = net.node_connected();
  net.send_to_node(frame, true);
  const std::string by = member(body, "by").empty() ? "control" : member(body, "by");
  net.records->add("deploy", json::Value::object()
                                 .set("bundleId", str(bundle_id))
                                 .set("nonce", str(f.nonce))
                                 .set("by", str(by))
                                 .set("nodeConnected", json::Value::from_bool(connected)));
  return json_reply(200, json::Value::object()
                             .set("nonce", str(f.nonce))
                             .set("bundleId", str(bundle_id))
                             .set("nodeConnected", json::Value::from_bool(connected)));
}

namespace {

// Sends the stored frame text again unchanged, with the same envelope and nonce, so the node meets
// a true repeat and not a newly signed deploy.
Reply replay_last_deploy(Network& net, ControlState& c) {
  std::optional<std::string> frame;
  {
    // Copied out so that the lock is free again before the frame is sent and parsed.
    std::lock_guard lock(c.mu);
    frame = c.last_deploy;
  }
  if (!frame) return error_reply(409, "nothing was deployed yet");
  net.send_to_node(*frame);
  // The nonce is not stored apart from the frame, so it is read back from the envelope for the
  // record and the answer; if it cannot be found there, both carry an empty string.
  auto parsed = json::parse(*frame);
  const json::Value* env = parsed ? parsed->find("envelope") : nullptr;
  const std::string nonce = env ? member(*env, "nonce") : std::string();
  net.records->add("replay", json::Value::object().set("nonce", str(nonce)));
  return json_reply(200, json::Value::object().set("nonce", str(nonce)));
}

// POST /lifecycle {"op":"stop"|"restart"|"undeploy"|"autostart","bundleId","scriptId"?,"enabled"?}
Reply lifecycle(Network& net, ControlState& c, const json::Value& body) {
  // Maps the control's op to the name used twice below: as the frame's type and as the op inside
  // the envelope's capabilities.
  static const std::map<std::string, std::string, std::less<>> kTypes = {{"stop", "SCRIPT_STOP"},
                                                                         {"restart", "SCRIPT_RESTART"},
                                                                         {"undeploy", "BUNDLE_UNDEPLOY"},
                                                                         {"autostart", "SET_AUTOSTART"}};
  const std::string op = member(body, "op");
  auto type = kTypes.find(op);
  if (type == kTypes.end()) return error_reply(400, "op must be stop, restart, undeploy or autostart");
  const std::string bundle_id = member(body, "bundleId");
  if (bundle_id.empty()) return error_reply(400, "bundleId is needed");
  // Without a scriptId the bundle id stands in. That fits only a bundle whose capabilities kept
  // the same id; for one renamed by its manifest the caller must name the script.
  const std::string script_id = member(body, "scriptId").empty() ? bundle_id : member(body, "scriptId");

  EnvelopeFields f = fresh_fields(c.nonce(op));
  // The capabilities repeat the command and the bundle id, so the signed envelope speaks of the
  // same action as the frame around it.
  f.capabilities = json::Value::object().set("bundle_id", str(bundle_id)).set("op", str(type->second));
  json::Value frame = json::Value::object();
  frame.set("type", str(type->second));
  frame.set("bundle_id", str(bundle_id));
  frame.set("script_id", str(script_id));
  if (op == "autostart") {
    const json::Value* enabled = body.find("enabled");
    // Only a literal false switches autostart off. A missing member, or one of another type such
    // as "false" in quotes, counts as true.
    frame.set("enabled", json::Value::from_bool(!enabled || !enabled->is_bool() || enabled->as_bool()));
  }
  frame.set("envelope", net.bundle_signer.envelope(f));
  net.send_to_node(json::write(frame));
  net.records->add("lifecycle",
                   json::Value::object().set("op", str(op)).set("bundleId", str(bundle_id)).set("nonce", str(f.nonce)));
  return json_reply(200, json::Value::object().set("nonce", str(f.nonce)));
}

// POST /remote-stop {"bundleId"?,"scriptId"?} : the deploy channel's SCRIPT_STOP for
// the compute bundle (the last deployed one unless named: the node runs it under
// its capabilities' bundle_id); {"via":"lease"}: the API service hands the
// worker to the browser runtime and tells the signal streams.
Reply remote_stop(Network& net, ControlState& c, json::Value body) {
  // The lease way sends no frame on the deploy channel and needs no earlier deploy. The lease
  // changes hands before the resync event goes out, so a listener that asks again on that event
  // finds the new state.
  if (member(body, "via") == "lease") {
    net.hand_lease_to_browser();
    net.signal_event("resync", "{}");
    net.records->add("remote-stop", json::Value::object().set("via", str("lease")));
    return json_reply(200, json::Value::object().set("via", str("lease")));
  }
  // The lock ends with this block, before lifecycle runs. After a deploy whose manifest names
  // "main__node-manager", an empty request stops with the UUID as bundle_id and
  // "main__node-manager" as script_id. When the caller names a bundle but no script, the stored
  // script id is not used, as it may belong to another bundle.
  if (member(body, "bundleId").empty()) {
    std::lock_guard lock(c.mu);
    if (c.last_bundle_id.empty()) return error_reply(409, "nothing was deployed yet: name the bundleId");
    body.set("bundleId", str(c.last_bundle_id));
    if (member(body, "scriptId").empty()) body.set("scriptId", str(c.last_script_id));
  }
  body.set("op", str("stop"));
  Reply sent = lifecycle(net, c, body);
  // A stop that was sent leaves two records, "lifecycle" and then "remote-stop"; a refused one
  // leaves neither. The scriptId recorded here is empty when the caller named only the bundle.
  if (sent.status == 200)
    net.records->add("remote-stop", json::Value::object()
                                        .set("via", str("channel"))
                                        .set("bundleId", str(member(body, "bundleId")))
                                        .set("scriptId", str(member(body, "scriptId"))));
  return sent;
}

}  // namespace

// POST /store-unit {"bytes":"<text>","temperature"?}: the gateway holds the unit and
// asks the holder to store it; the policy op and the store op wait at
// GET <page>/local/holder-ops, in that order.
Reply store_unit(Network& net, ControlState& c, const json::Value& body) {
  const json::Value* bytes = body.find("bytes");
  if (!bytes || !bytes->is_string() || bytes->as_string().empty())
    return error_reply(400, "bytes (the unit's text) is needed");
  // The identifier is computed from the unit's bytes alone, so storing the same text again gives
  // the same cid and replaces the entry under it.
  store_holder::UnitTree tree;
  tree.feed(bytes->as_string());
  auto root = std::move(tree).finish();
  if (!root) return error_reply(500, "the unit's identifier: " + root.error());
  const std::string cid = store_holder::cid_format(*root);
  // The gateway gets the unit before any op is queued, because a holder may come for the bytes as
  // soon as it sees the op.
  net.gateway->put_unit(cid, GatewayUnit{bytes->as_string()});
  {
    // A copy kept for challenge, which needs the bytes to work out the expected digest. Only units
    // stored through here can be challenged.
    std::lock_guard lock(c.mu);
    c.units[cid] = bytes->as_string();
  }
  const std::string temperature = member(body, "temperature").empty() ? "hot" : member(body, "temperature");
  json::Value op =
      json::Value::object()
          .set("op_id", str(c.nonce("store")))
          .set("kind", str("store"))
          .set("units", json::Value::array().push(json::Value::object()
                                                      .set("cid", str(cid))
                                                      .set("bytes", json::Value::from_u64(bytes->as_string().size()))
                                                      .set("temperature", str(temperature))))
          .set("sources", json::Value::array().push(json::Value::object()
                                                        .set("url", str(net.gateway->base_url()))
                                                        .set("token", str(net.gateway->token()))));
  // A holder keeps nothing until the network's policy allows this gateway,
  // so the policy goes first, every time (applying it again changes nothing).
  const std::uint64_t gib = 1ull << 30;
  // Hot and cold storage get 1 GiB (1,073,741,824 bytes) each and the total is their sum, 2 GiB,
  // so both can be filled. The allowed gateway must be the very address given in the store op's
  // sources.
  json::Value policy =
      json::Value::object()
          .set("op_id", str(c.nonce("policy")))
          .set("kind", str("apply_policy"))
          .set("policy", json::Value::object()
                             .set("policy_version", json::Value::from_u64(1))
                             .set("storage_enabled", json::Value::from_bool(true))
                             .set("hot_storage_limit_bytes", json::Value::from_u64(gib))
                             .set("cold_storage_limit_bytes", json::Value::from_u64(gib))
                             .set("total_storage_limit_bytes", json::Value::from_u64(2 * gib))
                             .set("allow_mobile_data", json::Value::from_bool(true))
                             .set("allow_storage_on_battery", json::Value::from_bool(true))
                             .set("allowed_gateways", json::Value::from_strings({net.gateway->base_url()}))
                             .set("min_free_bytes_headroom", json::Value::from_u64(gib)));
  net.queue_holder_op(policy);
  net.queue_holder_op(op);
  net.records->add("store-unit", json::Value::object().set("cid", str(cid)).set("op", op));
  // Policy and op are moved from only here, after the queue and the record have used them.
  return json_reply(
      200, json::Value::object().set("cid", str(cid)).set("policyOp", std::move(policy)).set("op", std::move(op)));
}

// POST /challenge {"cid"}: a verify op with a fresh nonce, and the digest a holder
// of the unit answers: SHA-256 of the nonce's 16 bytes and the unit, in hex.
Reply challenge(Network& net, ControlState& c, const json::Value& body) {
  // A missing cid reads as empty and ends in the same 404 as an unknown one.
  const std::string cid = member(body, "cid");
  std::string unit;
  {
    std::lock_guard lock(c.mu);
    auto it = c.units.find(cid);
    if (it == c.units.end()) return error_reply(404, "the gateway holds no unit " + cid);
    unit = it->second;
  }
  auto nonce = crypto::random_bytes(16);
  if (!nonce) return error_reply(500, "no random bytes");
  // The nonce goes in first, as 16 raw bytes, and then the unit. The op carries the nonce as 32
  // hex digits, which a holder must decode before hashing; hashing the hex text, or the unit
  // first, gives another digest.
  crypto::Sha256 digest;
  digest.update(*nonce);
  digest.update(crypto::bytes_of(unit));
  const std::string expected = hex::encode(digest.finish());
  const std::string nonce_hex = hex::encode(std::span<const std::uint8_t>(*nonce));
  json::Value op = json::Value::object()
                       .set("op_id", str(c.nonce("verify")))
                       .set("kind", str("verify"))
                       .set("nonce", str(nonce_hex))
                       .set("units", json::Value::array().push(json::Value::object().set("cid", str(cid))));
  // The queued op holds the nonce and the cid but not the expected digest, which goes only to the
  // records and to the caller for comparison.
  net.queue_holder_op(op);
  net.records->add(
      "challenge",
      json::Value::object().set("cid", str(cid)).set("nonce", str(nonce_hex)).set("digest", str(expected)));
  return json_reply(200, json::Value::object()
                             .set("cid", str(cid))
                             .set("nonce", str(nonce_hex))
                             .set("digest", str(expected))
                             .set("op", std::move(op)));
}

namespace {

// POST /offer-task {"assignmentId"?, …members of the assignment}: the jobs
// server lists it among the active assignments from now on.
Reply offer_task(Network& net, ControlState& c, json::Value body) {
  // An assignmentId that is missing, empty or not a string is replaced by a random UUID, and the
  // answer tells the caller which id was used.
  std::string id = member(body, "assignmentId");
  if (id.empty()) {
    auto fresh = crypto::random_uuid_v4();
    if (!fresh) return error_reply(500, "no random bytes");
    id = *fresh;
  }
  json::Value assignment = json::Value::object().set("assignment_id", str(id));
  // The id is already set as assignment_id, so its request spelling is left out; the other members
  // pass through unchanged and unchecked. This moves values out of body, which is why it is taken
  // by value.
  for (auto& m : body.members())
    if (m.key != "assignmentId") assignment.set(m.key, std::move(m.value));
  json::Value list;
  {
    // The list is rebuilt from all offers so far, so earlier assignments stay active beside the
    // new one. Offering the same id twice lists it twice.
    std::lock_guard lock(c.mu);
    c.offered.push(assignment);
    list = json::Value::object()
               .set("enabled", json::Value::from_bool(true))
               .set("active", c.offered)
               .set("platforms", json::Value::object().set("needs_choice", json::Value::from_bool(false)));
  }
  net.jobs->set_task_list(std::move(list));
  net.records->add("offer-task", json::Value::object().set("assignment", std::move(assignment)));
  return json_reply(200, json::Value::object().set("assignmentId", str(id)));
}

}  // namespace

// Needs net.downloads to exist already. The closures share the state through c, which lives as
// long as one of them does, but two of them hold net by reference, so net must outlive them.
HttpServer::Handler control_routes(Network& net) {
  auto c = std::make_shared<ControlState>();
  net.push_main_script = [&net, c] { local_network::push_main_script(net, *c); };
  net.downloads->set_handler([c](const RecordedRequest& r) {
    std::lock_guard lock(c->mu);
    // Looked up by the path without its query, which must equal the key deploy_bundle stored, such
    // as "/bundles/deploy-1700000000000-0.zip".
    auto it = c->archives.find(path_of(r.target));
    if (it == c->archives.end()) return Reply{404};
    Reply ok;
    ok.headers.push_back({"Content-Type", "application/zip"});
    ok.body = it->second;
    return ok;
  });
  return [&net, c](const RecordedRequest& r) -> Reply {
    const std::string path = path_of(r.target);
    if (r.method == "GET" && path == "/health")
      return json_reply(200, json::Value::object().set("ok", json::Value::from_bool(true)));
    if (r.method == "GET" && path == "/records") return json_reply(200, net.records->all());
    // Both GET routes have returned by now, so any other method, or a GET of another path, is
    // answered with 404.
    if (r.method != "POST") return error_reply(404, "no such control: " + r.method + " " + path);
    json::Value body = json::Value::object();
    // An empty body counts as {}, so /replay-last-deploy, /remote-stop and /offer-task can be
    // posted without one.
    if (!r.body.empty()) {
      auto parsed = json::parse(r.body);
      // Arrays, numbers and broken text stop here, so the functions below can call find() and
      // set() on body knowing that it is an object.
      if (!parsed || !parsed->is_object()) return error_reply(400, "the body is not a JSON object");
      body = std::move(*parsed);
    }
    if (path == "/deploy") return deploy_bundle(net, *c, body);
    if (path == "/replay-last-deploy") return replay_last_deploy(net, *c);
    if (path == "/lifecycle") return lifecycle(net, *c, body);
    if (path == "/remote-stop") return remote_stop(net, *c, std::move(body));
    if (path == "/store-unit") return store_unit(net, *c, body);
    if (path == "/challenge") return challenge(net, *c, body);
    if (path == "/offer-task") return offer_task(net, *c, std::move(body));
    return error_reply(404, "no such control: " + r.method + " " + path);
  };
}

}  // namespace quelvo::testing::local_network
