// The endpoint behind every store relay and the target rules relays rely on.

#include "quelvo/store_holder/relay.h"

#include <array>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/json.h"
#include "quelvo/base/utf8.h"
#include "quelvo/store_holder/declaration.h"
#include "quelvo/store_holder/holder.h"

namespace quelvo::store_holder {

// The code passes through the JSON writer, so quotes in it are escaped: a code of x gives
// {"error":"x","ok":false}.
std::string relay_error_body(std::string_view code) {
  std::string out = "{\"error\":";
  out += json::write(json::Value::from_string(std::string(code)));
  out += ",\"ok\":false}";
  return out;
}

HolderEndpoint::HolderEndpoint(OpFn op, DeclarationFn declaration, WakeFn wake)
    : op_(std::move(op)), declaration_(std::move(declaration)), wake_(std::move(wake)) {}

// Both callbacks hold a share of the holder, so it lives at least as long as the endpoint.
std::shared_ptr<HolderEndpoint> HolderEndpoint::for_holder(std::shared_ptr<Holder> holder, WakeFn wake) {
  return std::make_shared<HolderEndpoint>([holder](std::string_view body) { return holder->op(body); },
                                          [holder] { return holder_declaration_text(*holder); }, std::move(wake));
}

// Text that is not a JSON object, or has no string kind, wakes nothing.
bool op_wakes_presence(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* op = &*parsed;
  // Accepts both shapes: a bare operation, or one nested under "op", whose kind then decides.
  if (const json::Value* inner = parsed->find("op"); inner != nullptr && inner->is_object()) op = inner;
  const json::Value* kind = op->find("kind");
  if (kind == nullptr || !kind->is_string()) return false;
  static constexpr std::array<std::string_view, 5> kWaking = {"store", "delete", "verify", "retrieve", "apply_policy"};
  for (auto k : kWaking) {
    if (kind->as_string() == k) return true;
  }
  return false;
}

// The wake comes after the operation has run and does not depend on what it answered. An empty
// wake function is skipped.
std::string HolderEndpoint::op(std::string_view body) {
  std::string answer = op_(body);
  if (wake_ && op_wakes_presence(body)) wake_();
  return answer;
}

std::string HolderEndpoint::declaration() { return declaration_(); }

StoreRelayTarget::StoreRelayTarget(std::shared_ptr<HolderEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}

// Size is checked first, so an oversized body is refused without being scanned. Past both checks
// the status is 200 whatever the holder's text says.
RelayAnswer StoreRelayTarget::op(std::string_view body) const {
  if (body.size() > kRelayMaxBody) return {413, relay_error_body("body_too_large")};
  if (!utf8::is_valid(body)) return {400, relay_error_body("body_not_utf8")};
  return {200, endpoint_->op(body)};
}

RelayAnswer StoreRelayTarget::declaration() const { return {200, endpoint_->declaration()}; }

// 32 random bytes become 64 hex characters; a failure of the random source goes back to the
// caller.
Status<std::string> loopback_token() {
  auto bytes = QUELVO_TRY(crypto::random_bytes(32));
  return hex::encode(bytes);
}

}  // namespace quelvo::store_holder
