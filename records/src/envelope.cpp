/*
 * Reads and writes signed envelopes and reduces them to a short summary. Text is parsed by
 * json::read_text and passed to the reader for parsed values, which fills the record field by
 * field and sorts the capabilities on the way in. Writing emits the same eight names in the same
 * order. Kinds are translated through two name tables indexed by the enum value.
 */
#include "quelvo/records/envelope.h"

#include <array>
#include <cctype>

#include "quelvo/records/dynamic.h"
#include "quelvo/records/json_io.h"

namespace quelvo::records {
namespace {

using json::Context;
using json::Value;

// Entries must stay in the order of the BundleKind values, because the table is used both ways:
// wire_name indexes it by kind, and kind_from_name casts the matched index back. A new kind also
// needs a place in the list there and in kDisplayNames.
constexpr std::array<std::string_view, 4> kWireNames = {"node_script", "asset_bundle", "llm_command",
                                                        "llm_model_bundle"};
constexpr std::array<std::string_view, 4> kDisplayNames = {"NodeScript", "AssetBundle", "LlmCommand",
                                                           "LlmModelBundle"};

Result<BundleKind, json::Error> kind_from_name(const Value& name, const Context& cx) {
  auto i = json::read_variant(name, {kWireNames[0], kWireNames[1], kWireNames[2], kWireNames[3]}, cx);
  if (!i) return fail(std::move(i).error());
  return static_cast<BundleKind>(*i);
}

}  // namespace

std::string_view wire_name(BundleKind kind) { return kWireNames[static_cast<std::size_t>(kind)]; }
std::string_view display_name(BundleKind kind) { return kDisplayNames[static_cast<std::size_t>(kind)]; }

// Takes a kind as a plain string, "node_script", or as an object with one null member,
// {"node_script":null}. The name is checked first, then its value, then that no second member
// follows.
Result<BundleKind, json::Error> read_bundle_kind(const Value& v, const Context& cx) {
  if (v.is_string()) return kind_from_name(v, cx);
  if (!v.is_object() || v.members().empty())
    return fail(json::error_at(json::ErrorKind::syntax, "expected value", v, cx));
  const auto& members = v.members();
  Value name = Value::from_string(members.front().key);
  // The name carries the position of its key, so an unknown kind is reported where it stands in
  // the text.
  name.set_positions(members.front().key_position, members.front().key_position);
  auto kind = kind_from_name(name, cx);
  if (!kind) return kind;
  const Value& unit = members.front().value;
  if (!unit.is_null()) return fail(json::invalid_type(unit, "unit variant", cx));
  if (members.size() > 1) {
    json::Error e{json::ErrorKind::syntax, "expected `}`", {}};
    // A value read without positions leaves the error's position empty.
    if (cx.positions) e.position = members[1].key_position;
    return fail(std::move(e));
  }
  return kind;
}

// The order of these calls matters: the array form is matched by position, and the first missing
// field in this order is the one reported.
Result<SignedEnvelope, json::Error> read_signed_envelope(const Value& v, const Context& cx) {
  SignedEnvelope e;
  QUELVO_TRY_VOID(json::Record("SignedEnvelope", cx)
                      .required("kind", e.kind, read_bundle_kind)
                      .required("version", e.version)
                      .required("issued_at", e.issued_at, read_timestamp)
                      .required("expires_at", e.expires_at, read_timestamp)
                      .required("nonce", e.nonce)
                      .required("payload_hash", e.payload_hash)
                      .required("capabilities", e.capabilities, read_dynamic)
                      .required("signature", e.signature)
                      .read(v));
  return e;
}

Result<SignedEnvelope, json::Error> read_signed_envelope(std::string_view text) {
  return json::read_text(text, [](const Value& v, const Context& cx) { return read_signed_envelope(v, cx); });
}

std::string write_signed_envelope(const SignedEnvelope& envelope, int indent) {
  json::Writer w = record_writer(indent);
  w.begin_object()
      .field("kind", wire_name(envelope.kind))
      .field("version", envelope.version)
      .field("issued_at", format_rfc3339(envelope.issued_at, UtcSuffix::z))
      .field("expires_at", format_rfc3339(envelope.expires_at, UtcSuffix::z))
      .field("nonce", envelope.nonce)
      .field("payload_hash", envelope.payload_hash)
      .field("capabilities", envelope.capabilities)
      .field("signature", envelope.signature)
      .end_object();
  return std::move(w).take();
}

EnvelopeSummary summarize_envelope(const SignedEnvelope& envelope) {
  std::string kind(display_name(envelope.kind));
  // Lowering the display name gives "nodescript", without the underscore of the wire name. The
  // cast keeps negative char values away from tolower, where they are undefined.
  for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The summary writes the expiry with +00:00, where the envelope itself uses Z.
  return {std::move(kind), envelope.nonce, envelope.payload_hash,
          format_rfc3339(envelope.expires_at, UtcSuffix::offset)};
}

std::string write_envelope_summary(const EnvelopeSummary& summary) {
  json::Writer w = record_writer();
  w.begin_object()
      .field("kind", summary.kind)
      .field("nonce", summary.nonce)
      .field("payloadHash", summary.payload_hash)
      .field("expiresAt", summary.expires_at)
      .end_object();
  return std::move(w).take();
}

}  // namespace quelvo::records
