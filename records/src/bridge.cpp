/*
 * Turns the JSON replies of a bridge into records, or into one error text. Each reply parser
 * passes its operation name and record type to read_reply, which parses the text, looks at ok, and
 * then reads the same value either as that record or as an error. The name goes in front of errors
 * found here, while the bridge's own error text is returned unchanged. Separate from that path are
 * the work-profile state, written with camelCase keys, and the window observation, read from a
 * parsed value.
 */
#include "quelvo/records/bridge.h"

#include "quelvo/records/json_io.h"

namespace quelvo::records {
namespace {

using json::Context;
using json::Value;

// The last parameter picks the overload: read_reply passes an empty Ok{}, which is filled and
// returned. A new reply type needs its own overload here.
Result<OkAttestation, json::Error> read_ok(const Value& v, const Context& cx, OkAttestation r) {
  QUELVO_TRY_VOID(json::Record("OkAttestation", cx)
                      .required("cert_chain_b64", r.cert_chain_b64)
                      .required("pubkey_b64", r.pubkey_b64)
                      .required("attestation_level", r.attestation_level)
                      .read(v));
  return r;
}

Result<OkSignature, json::Error> read_ok(const Value& v, const Context& cx, OkSignature r) {
  QUELVO_TRY_VOID(json::Record("OkSignature", cx).required("signature_b64", r.signature_b64).read(v));
  return r;
}

// oem_blocked may be missing from a reply and then reads as false; the other four must be there.
Result<OkState, json::Error> read_ok(const Value& v, const Context& cx, OkState r) {
  QUELVO_TRY_VOID(json::Record("OkState", cx)
                      .required("supported", r.supported)
                      .required("active", r.active)
                      .required("paused", r.paused)
                      .required("provisionable", r.provisionable)
                      .defaulted("oem_blocked", r.oem_blocked)
                      .read(v));
  return r;
}

Result<OkLaunched, json::Error> read_ok(const Value& v, const Context& cx, OkLaunched r) {
  QUELVO_TRY_VOID(json::Record("OkLaunched", cx).required("launched", r.launched).read(v));
  return r;
}

template <class Ok>
Result<Ok, std::string> read_reply(std::string_view reply, std::string_view operation) {
  std::string label(operation);
  // Equal keys cannot reach the record readers: the later one wins here.
  auto parsed = json::parse(reply, json::ReadOptions{json::kDefaultMaxDepth, json::Duplicates::keep_last});
  if (!parsed) return fail(label + ": bridge JSON parse: " + parsed.error().text());
  const Value& v = *parsed;
  const Context cx = Context::value();

  // Only a JSON true selects the record. A missing ok, the text "true" or the number 1 leads to
  // the error record, as does a reply that is not an object.
  const Value* ok = v.is_object() ? v.find("ok") : nullptr;
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) {
    auto record = read_ok(v, cx, Ok{});
    if (!record) return fail(label + ": ok-envelope shape: " + record.error().text());
    return std::move(*record);
  }

  BridgeError error;
  auto read = json::Record("BridgeError", cx).required("error", error.error).read(v);
  if (!read) return fail(label + ": err-envelope shape: " + read.error().text());
  return fail(std::move(error.error));
}

}  // namespace

Result<OkAttestation, std::string> parse_attestation_generate_reply(std::string_view reply) {
  return read_reply<OkAttestation>(reply, "attestation-generate");
}

Result<OkSignature, std::string> parse_attestation_sign_reply(std::string_view reply) {
  return read_reply<OkSignature>(reply, "attestation-sign");
}

Result<OkState, std::string> parse_workprofile_state_reply(std::string_view reply) {
  return read_reply<OkState>(reply, "workprofile-get-state");
}

Result<OkLaunched, std::string> parse_workprofile_provisioning_reply(std::string_view reply) {
  return read_reply<OkLaunched>(reply, "workprofile-request-provisioning");
}

WorkProfileState work_profile_state(const OkState& s) {
  // The initialisers go by position and all are flags, so a swapped pair would still compile;
  // their order must match the members of WorkProfileState.
  return {s.supported, s.active, s.paused, s.provisionable, s.oem_blocked};
}

std::string write_work_profile_state(const WorkProfileState& s) {
  json::Writer w = record_writer();
  w.begin_object()
      .field("supported", s.supported)
      .field("active", s.active)
      .field("paused", s.paused)
      .field("provisionable", s.provisionable)
      .field("oemBlocked", s.oem_blocked)
      .end_object();
  return std::move(w).take();
}

Result<WindowObservation, json::Error> read_window_observation(const Value& v) {
  WindowObservation r;
  // In the object form each field may be missing, but the array form must have five elements, with
  // null for no value.
  QUELVO_TRY_VOID(json::Record("WindowObservation", parsed_value_context())
                      .optional("activeRuntime", r.active_runtime)
                      .optional("activeRuntimeId", r.active_runtime_id)
                      .optional("callerRuntimeId", r.caller_runtime_id)
                      .optional("draining", r.draining)
                      .optional("askedAtMs", r.asked_at_ms)
                      .read(v));
  return r;
}

}  // namespace quelvo::records
