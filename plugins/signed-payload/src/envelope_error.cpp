/*
 * Turns an EnvelopeError into its fixed text, choosing by kind and adding the detail or the
 * version where the kind carries one. The commands log and return these texts, and tests compare
 * them word for word.
 */
#include "quelvo/signed_payload/envelope_error.h"

#include <fmt/format.h>

namespace quelvo::signed_payload {

std::string EnvelopeError::text() const {
  switch (kind) {
    case Kind::invalid_signature:
      return "invalid Ed25519 signature";
    case Kind::malformed_signature:
      return fmt::format("malformed signature field: {}", detail);
    case Kind::malformed_pinned_key:
      return "malformed pinned public key";
    case Kind::issued_in_future:
      return fmt::format("envelope issued in the future: {}", detail);
    case Kind::expired:
      return fmt::format("envelope expired at {}", detail);
    case Kind::expiry_not_after_issue:
      return "envelope expiry is before/equal issued_at";
    case Kind::replay:
      return "replay attempt: nonce already used";
    case Kind::replay_log_failure:
      return fmt::format("replay log error: {}", detail);
    case Kind::unsupported_version:
      return fmt::format("unsupported version {} (expected 1)", version);
  }
  // Reached just for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return "invalid Ed25519 signature";
}

}  // namespace quelvo::signed_payload
