#pragma once
// The backend-signed envelope that must verify before a bundle, the model
// manifest or a remote operation is trusted, its kind, and the summary the
// web interface gets for an envelope that verified.

#include <cstdint>
#include <string>
#include <string_view>

#include "quelvo/base/json.h"
#include "quelvo/records/time.h"

namespace quelvo::records {

// Declared in this order; the order is part of the wire contract.
enum class BundleKind { node_script, asset_bundle, llm_command, llm_model_bundle };

// "node_script", ...: what JSON carries and the signing text names.
std::string_view wire_name(BundleKind kind);
// "NodeScript", ...: what readable messages show.
std::string_view display_name(BundleKind kind);

// A wire name as a string, or an object whose one member is named by a wire
// name and holds null. Anything else is refused: an unknown name with the
// unknown-variant error, a value that is neither string nor object with the
// "expected value" syntax error.
Result<BundleKind, json::Error> read_bundle_kind(const json::Value& v, const json::Context& cx);

struct SignedEnvelope {
  BundleKind kind = BundleKind::node_script;
  std::uint32_t version = 0;
  Timestamp issued_at;
  Timestamp expires_at;
  std::string nonce;
  std::string payload_hash;
  // A dynamic value (see dynamic.h), null included; never the text it came from.
  json::Value capabilities;
  std::string signature;
};

// One envelope with only white space around it. All eight members are
// required; errors end with the line and column.
Result<SignedEnvelope, json::Error> read_signed_envelope(std::string_view text);
// An envelope inside a larger message, by the same member rules.
Result<SignedEnvelope, json::Error> read_signed_envelope(const json::Value& v, const json::Context& cx);

// Compact JSON in declared order, times as UTC ending in Z, `capabilities`
// with its members sorted. `indent` spaces per level (envelope.json takes 2),
// with no line feed after the closing brace.
std::string write_signed_envelope(const SignedEnvelope& envelope, int indent = 0);

// The answer of verify_signed_envelope.
struct EnvelopeSummary {
  std::string kind;        // the display name in lower case: "nodescript", ...
  std::string nonce;
  std::string payload_hash;
  std::string expires_at;  // RFC 3339 ending in +00:00
  friend bool operator==(const EnvelopeSummary&, const EnvelopeSummary&) = default;
};

EnvelopeSummary summarize_envelope(const SignedEnvelope& envelope);
// {"kind":…,"nonce":…,"payloadHash":…,"expiresAt":…}
std::string write_envelope_summary(const EnvelopeSummary& summary);

}  // namespace quelvo::records
