#pragma once
// The one error of the verifier and the replay log. Callers in other areas
// embed its text in their own messages, so the texts are fixed.

#include <cstdint>
#include <string>

namespace quelvo::signed_payload {

struct EnvelopeError {
  enum class Kind {
    invalid_signature,       // "invalid Ed25519 signature"
    malformed_signature,     // "malformed signature field: {detail}"
    malformed_pinned_key,    // "malformed pinned public key"
    issued_in_future,        // "envelope issued in the future: {detail}"
    expired,                 // "envelope expired at {detail}"
    expiry_not_after_issue,  // "envelope expiry is before/equal issued_at"
    replay,                  // "replay attempt: nonce already used"
    replay_log_failure,      // "replay log error: {detail}"
    unsupported_version,     // "unsupported version {version} (expected 1)"
  };

  Kind kind = Kind::invalid_signature;
  // The reason, the RFC 3339 time or the database's text, by kind.
  std::string detail;
  std::uint32_t version = 0;  // unsupported_version only

  std::string text() const;

  static EnvelopeError invalid_signature() { return {Kind::invalid_signature, {}, 0}; }
  static EnvelopeError malformed_signature(std::string reason) { return {Kind::malformed_signature, std::move(reason), 0}; }
  static EnvelopeError malformed_pinned_key() { return {Kind::malformed_pinned_key, {}, 0}; }
  static EnvelopeError issued_in_future(std::string when) { return {Kind::issued_in_future, std::move(when), 0}; }
  static EnvelopeError expired(std::string when) { return {Kind::expired, std::move(when), 0}; }
  static EnvelopeError expiry_not_after_issue() { return {Kind::expiry_not_after_issue, {}, 0}; }
  static EnvelopeError replay() { return {Kind::replay, {}, 0}; }
  static EnvelopeError replay_log_failure(std::string db_text) { return {Kind::replay_log_failure, std::move(db_text), 0}; }
  static EnvelopeError unsupported_version(std::uint32_t v) { return {Kind::unsupported_version, {}, v}; }

  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

}  // namespace quelvo::signed_payload
