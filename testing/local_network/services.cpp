// The native side's routes on the stand-ins: the registration teaches the
// network the device, so the deploy channel accepts the key the node holds.
#include "local_network.h"
#include "quelvo/base/base64.h"

namespace quelvo::testing::local_network {

namespace {

// The checks all come before set_device() and the record, so a request answered with 400 changes
// nothing.
Reply registration(Network& net, const RecordedRequest& r) {
  auto body = json::parse(r.body);
  if (!body || !body->is_object()) return error_reply(400, "registration: not a JSON object");
  const json::Value* id = body->find("device_id");
  const json::Value* key = body->find("pubkey_b64");
  if (!id || !id->is_string() || !key || !key->is_string()) return error_reply(400, "registration: device_id and pubkey_b64");
  auto raw = base64::decode(key->as_string());
  if (!raw || raw->size() != 32) return error_reply(400, "registration: pubkey_b64 is not a 32-byte key");
  // Worked out before set_device(), so the answer speaks of the device known until now. Only the
  // id is compared: a known id that arrives with a new key still reports existing.
  const bool existing = net.device() && net.device()->device_id == id->as_string();
  net.set_device({id->as_string(), *raw});
  json::Value rec = *body;
  rec.set("path", json::Value::from_string(path_of(r.target)));
  // Records only that the header was present, not its scheme or value.
  rec.set("bearer", json::Value::from_bool(r.header("Authorization").has_value()));
  net.records->add("registration", std::move(rec));
  return json_reply(200, json::Value::object()
                             .set("device_id", json::Value::from_string(id->as_string()))
                             .set("existing", json::Value::from_bool(existing)));
}

}  // namespace

void install_service_routes(Network& net) {
  // The handler keeps net by reference, so net must outlive the handler. Whatever is not a
  // registration gets 200 and an empty object, unknown paths included.
  net.backend->answer_otherwise([&net](const RecordedRequest& r) {
    const std::string path = path_of(r.target);
    if (r.method == "POST" && path == "/device/register") return registration(net, r);
    return json_reply(200, json::Value::object());
  });
}

}  // namespace quelvo::testing::local_network
