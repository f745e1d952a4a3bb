/*
 * Turns the deploy channel's text messages into typed frames, and typed frames back into text.
 * Inbound text passes through the JSON reader to read_frame, which finds the index of the type
 * name, switches on it and fills the matching struct through a json::Record. Outbound frames are
 * written by one visitor, with a branch for each alternative, and then sent as a text message. A
 * third path renders an inbound frame as a short description. The functions share no state, but
 * the list of type names and the switch cases in read_frame must keep the same order.
 */
#include "frames.h"

#include <fmt/format.h>

#include "quelvo/base/json.h"

namespace quelvo::asset_sync::ws_frames {
namespace {


Result<records::SignedEnvelope, json::Error> read_envelope(const json::Value& v, const json::Context& cx) {
  return records::read_signed_envelope(v, cx);
}

// The variant's members through one Record, over an object (the tag is
// skipped there as undeclared) or the elements after the tag.
Result<void, json::Error> read_members(const json::Record& rec, const json::Value& v) {
  // Element 0 is the type name, so the members start at 1: in ["SCRIPT_RESTART","b","s",envelope]
  // bundle_id is element 1, script_id element 2 and envelope element 3.
  if (v.is_array()) return rec.read_elements(v, 1);
  return rec.read(v);
}

// Serves the three frames whose members are the same. The order of the required calls matters for
// the array form, where members are matched by position: swapping the two ids here would still
// read without an error, since both are strings, but would fill each with the other's value.
template <class Frame>
Result<InboundFrame, json::Error> read_lifecycle(const char* name, const json::Value& v, const json::Context& cx) {
  Frame f;
  QUELVO_TRY_VOID(read_members(json::Record(name, cx)
                                   .required("bundle_id", f.bundle_id)
                                   .required("script_id", f.script_id)
                                   .required("envelope", f.envelope, read_envelope),
                               v));
  return InboundFrame(std::move(f));
}

// Accepts two shapes: an object with a "type" member at any place, or an array that starts with
// the type name. Both lead to kind, the index of the name in kInboundTypes, and from there the
// same member lists serve both shapes through read_members. The first failure returns at once.
Result<InboundFrame, json::Error> read_frame(const json::Value& v, const json::Context& cx) {
  // The position in this list is the case number below: BUNDLE_UNDEPLOY has index 2 and so reaches
  // case 2. A name appended without a case of its own would fall into default and be read as a
  // heartbeat.
  const std::initializer_list<std::string_view> kInboundTypes = {
      "AUTH_CHALLENGE", "BUNDLE_DEPLOY", "BUNDLE_UNDEPLOY", "SCRIPT_STOP", "SCRIPT_RESTART", "SET_AUTOSTART",
      "HEARTBEAT"};
  std::size_t kind = 0;
  if (v.is_array()) {
    // front() needs at least one element, so an empty array has to be refused before the type is
    // read.
    if (v.items().empty()) return fail(json::error_at(json::ErrorKind::invalid_length, "invalid length 0, expected the frame's type", v, cx));
    kind = QUELVO_TRY(json::read_variant(v.items().front(), kInboundTypes, cx));
  } else {
    // A value that is neither an array nor an object, such as a bare string, also takes this way
    // and is left to read_tag.
    kind = QUELVO_TRY(json::read_tag(v, "type", kInboundTypes, cx));
  }
  switch (kind) {
    case 0: {
      inbound::AuthChallenge f;
      QUELVO_TRY_VOID(read_members(json::Record("AuthChallenge", cx).required("nonce_b64", f.nonce_b64), v));
      return InboundFrame(std::move(f));
    }
    case 1: {
      inbound::Deploy f;
      // In the array form these are elements 1 to 5 in this order, so a new member belongs at the
      // end if existing positions are to hold.
      QUELVO_TRY_VOID(read_members(json::Record("Deploy", cx)
                                       .required("bundle_id", f.bundle_id)
                                       .required("envelope", f.envelope, read_envelope)
                                       .required("encrypted_bundle_link_b64", f.encrypted_bundle_link_b64)
                                       .required("ephemeral_pubkey_b64", f.ephemeral_pubkey_b64)
                                       .required("encryption_nonce_b64", f.encryption_nonce_b64),
                                   v));
      return InboundFrame(std::move(f));
    }
    case 2: return read_lifecycle<inbound::Undeploy>("Undeploy", v, cx);
    case 3: return read_lifecycle<inbound::ScriptStop>("ScriptStop", v, cx);
    case 4: return read_lifecycle<inbound::ScriptRestart>("ScriptRestart", v, cx);
    case 5: {
      inbound::SetAutostart f;
      QUELVO_TRY_VOID(read_members(json::Record("SetAutostart", cx)
                                       .required("bundle_id", f.bundle_id)
                                       .required("script_id", f.script_id)
                                       .required("enabled", f.enabled)
                                       .required("envelope", f.envelope, read_envelope),
                                   v));
      return InboundFrame(std::move(f));
    }
    // Index 6. The record declares no members but is still run, because that is what refuses an
    // array with something after the tag, such as ["HEARTBEAT",1].
    default: {
      QUELVO_TRY_VOID(read_members(json::Record("Heartbeat", cx), v));
      return InboundFrame(inbound::Heartbeat{});
    }
  }
}

// The two dots stand for what is left out: the issue and expiry times, the capabilities and the
// signature. The doubled braces are fmt's escape for a single one.
std::string describe_envelope(const records::SignedEnvelope& e) {
  return fmt::format("SignedEnvelope {{ kind: {}, version: {}, nonce: {}, payload_hash: {}, .. }}",
                     records::wire_name(e.kind), e.version, json::quote(e.nonce), json::quote(e.payload_hash));
}

}  // namespace

Result<InboundFrame, std::string> parse_inbound_frame(std::string_view text) {
  auto r = json::read_text(text, read_frame, kFrameMaxDepth);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

Result<std::string, std::string> encode_outbound_frame(const OutboundFrame& frame) {
  json::Writer w;
  w.begin_object();
  std::visit(
      [&w]<class F>(const F& f) {
        if constexpr (std::same_as<F, outbound::AuthResponse>) {
          w.field("type", "AUTH_RESPONSE").field("device_id", f.device_id).field("signature_b64", f.signature_b64);
          // An empty optional leaves no member at all, so a response with only app_platform set
          // goes from signature_b64 straight to app_platform.
          w.field_if("app_version", f.app_version).field_if("app_platform", f.app_platform);
          w.field_if("app_semver", f.app_semver);
        } else if constexpr (std::same_as<F, outbound::BundleInstalled>) {
          w.field("type", "BUNDLE_INSTALLED").field("bundle_id", f.bundle_id).field("envelope_nonce", f.envelope_nonce);
        } else if constexpr (std::same_as<F, outbound::BundleFailed>) {
          w.field("type", "BUNDLE_FAILED").field("bundle_id", f.bundle_id).field("envelope_nonce", f.envelope_nonce);
          w.field("reason", f.reason);
        } else if constexpr (std::same_as<F, outbound::StatusReport>) {
          const auto& r = f.report;
          w.field("type", "STATUS_REPORT").field("installed_bundles", r.installed_bundles);
          w.field("running_scripts", r.running_scripts).field("free_memory_mb", r.free_memory_mb);
          // Unlike the optional members above, battery_pct is written even when it is empty, as
          // null, so a status report has the same members every time.
          w.key("battery_pct");
          if (r.battery_pct)
            w.integer(static_cast<unsigned>(*r.battery_pct));
          else
            w.null();
          w.field("free_storage_mb", r.free_storage_mb);
        } else {
          // Reached by elimination: another outbound alternative without a branch of its own would
          // still compile and be written as a heartbeat acknowledgement.
          w.field("type", "HEARTBEAT_ACK");
        }
      },
      frame);
  w.end_object();
  // The one place where an error from the writer is picked up; the field calls above are not
  // checked one by one.
  auto text = std::move(w).finish();
  if (!text) return fail(text.error().text());
  return std::move(*text);
}

// Encodes the whole frame before the socket is touched, so a frame that cannot be encoded sends
// nothing.
Result<void, std::string> send_ws_frame(websocket::Connection& socket, const OutboundFrame& frame) {
  auto text = encode_outbound_frame(frame);
  if (!text) return fail("encode frame: " + text.error());
  auto sent = socket.send_text(*text);
  if (!sent) return fail("send frame: " + sent.error().message);
  return {};
}

std::string describe_frame(const InboundFrame& frame) {
  return std::visit(
      []<class F>(const F& f) -> std::string {
        if constexpr (std::same_as<F, inbound::AuthChallenge>) {
          return fmt::format("AuthChallenge {{ nonce_b64: {} }}", json::quote(f.nonce_b64));
        } else if constexpr (std::same_as<F, inbound::Deploy>) {
          return fmt::format("Deploy {{ bundle_id: {}, envelope: {}, .. }}", json::quote(f.bundle_id),
                             describe_envelope(f.envelope));
        } else if constexpr (std::same_as<F, inbound::SetAutostart>) {
          return fmt::format("SetAutostart {{ bundle_id: {}, script_id: {}, enabled: {}, envelope: {} }}",
                             json::quote(f.bundle_id), json::quote(f.script_id), f.enabled,
                             describe_envelope(f.envelope));
        } else if constexpr (std::same_as<F, inbound::Heartbeat>) {
          return "Heartbeat";
        } else {
          // Only the three lifecycle frames are left here. The last name is a fallback, so a new
          // inbound type with the same members needs its own entry or is described as
          // ScriptRestart.
          const char* name = std::same_as<F, inbound::Undeploy>     ? "Undeploy"
                             : std::same_as<F, inbound::ScriptStop> ? "ScriptStop"
                                                                    : "ScriptRestart";
          return fmt::format("{} {{ bundle_id: {}, script_id: {}, envelope: {} }}", name, json::quote(f.bundle_id),
                             json::quote(f.script_id), describe_envelope(f.envelope));
        }
      },
      frame);
}

}  // namespace quelvo::asset_sync::ws_frames
