/*
 * Decides whether a signed envelope is to be trusted. check_envelope tests the version, the times,
 * the pinned key, the form of the signature field and last the Ed25519 signature over the text
 * from canonical_envelope_string; the first failing check chooses the error, so their order is
 * part of the behaviour. verify_envelope records the nonce only after all of that has passed, so a
 * refused envelope leaves its nonce unspent. check_envelope alone touches no log and cannot notice
 * a repeat.
 */
#include "quelvo/signed_payload/verify.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/records/dynamic.h"

namespace quelvo::signed_payload {
namespace {

using records::Timestamp;

constexpr std::string_view kSignaturePrefix = "ed25519:";

// "YYYY-MM-DDTHH:MM:SS.ffffffZ", the microseconds cut, never rounded, so the
// signed text does not depend on how many fraction digits the wire had.
void append_signed_time(std::string& out, const Timestamp& t) {
  // Nanos of a full second or more mark a leap second. Passing exactly 1,000,000,000 on keeps that
  // mark without a fraction: 1,250,000,000 becomes that value plus ".250000Z".
  const bool leap = t.nanos >= 1'000'000'000u;
  const Timestamp whole{t.seconds, leap ? 1'000'000'000u : 0u};
  const std::string text = records::format_rfc3339(whole, records::UtcSuffix::z);  // "...:SSZ"
  out.append(text, 0, text.size() - 1);
  fmt::format_to(std::back_inserter(out), ".{:06}Z", (t.nanos % 1'000'000'000u) / 1000u);
}

// The pinned key is the same bytes on almost every call; remembering the last
// key that decoded saves a field exponentiation per verification without
// changing any answer (decoding is a pure function of the bytes).
bool pinned_key_decodes(std::span<const std::uint8_t> key) {
  // One memory per thread needs no lock. Only keys that decoded are kept, and have_last stops a
  // key equal to the array's initial contents from passing undecoded.
  thread_local std::array<std::uint8_t, 32> last{};
  thread_local bool have_last = false;
  if (key.size() != last.size()) return false;
  if (have_last && std::memcmp(last.data(), key.data(), last.size()) == 0) return true;
  if (!crypto::ed25519_point_decodes(key)) return false;
  std::memcpy(last.data(), key.data(), last.size());
  have_last = true;
  return true;
}

}  // namespace

// The signature covers exactly these bytes, so a change to the order, the separators, the time
// digits or the way capabilities are written makes existing signatures fail. The signature field
// itself is not part of the text.
std::string canonical_envelope_string(const records::SignedEnvelope& e) {
  const std::string caps = records::write_dynamic(e.capabilities);
  std::string out;
  out.reserve(160 + e.nonce.size() + e.payload_hash.size() + caps.size());
  out += "kind=";
  out += records::wire_name(e.kind);
  out += "|version=";
  out += std::to_string(e.version);
  out += "|issued_at=";
  append_signed_time(out, e.issued_at);
  out += "|expires_at=";
  append_signed_time(out, e.expires_at);
  out += "|nonce=";
  out += e.nonce;
  out += "|payload_hash=";
  out += e.payload_hash;
  out += "|capabilities=";
  out += caps;
  return out;
}

Result<void, EnvelopeError> check_envelope(const records::SignedEnvelope& e, std::span<const std::uint8_t> pinned_key,
                                           const Clock& clock) {
  if (e.version != 1) return fail(EnvelopeError::unsupported_version(e.version));

  const Timestamp now = Timestamp::from_time_point(clock.now());
  if (e.issued_at >= e.expires_at) return fail(EnvelopeError::expiry_not_after_issue());
  // The limit itself is allowed: with a skew of 300 s and the clock at 10:00:00, an issue time of
  // 10:05:00 passes and anything later is refused.
  const Timestamp latest_issue{now.seconds + kIssuedAtSkewSeconds, now.nanos};
  if (e.issued_at > latest_issue) {
    return fail(EnvelopeError::issued_in_future(records::format_rfc3339(e.issued_at, records::UtcSuffix::offset)));
  }
  // An envelope expiring at exactly this instant still passes.
  if (e.expires_at < now) {
    return fail(EnvelopeError::expired(records::format_rfc3339(e.expires_at, records::UtcSuffix::offset)));
  }

  // Tested before the signature field, so a bad key is reported as such whatever the envelope
  // carries.
  if (pinned_key.size() != crypto::kEd25519PublicKeySize || !pinned_key_decodes(pinned_key)) {
    return fail(EnvelopeError::malformed_pinned_key());
  }

  const std::string_view field = e.signature;
  if (!field.starts_with(kSignaturePrefix)) {
    return fail(EnvelopeError::malformed_signature(fmt::format("missing 'ed25519:' prefix in {}", field)));
  }
  auto signature =
      base64::decode(field.substr(kSignaturePrefix.size()), base64::Alphabet::standard, base64::Padding::required);
  if (!signature) {
    return fail(EnvelopeError::malformed_signature(fmt::format("base64 decode failed: {}", signature.error().text())));
  }
  if (signature->size() != crypto::kEd25519SignatureSize) {
    return fail(EnvelopeError::malformed_signature(
        fmt::format("expected {} bytes, got {}", crypto::kEd25519SignatureSize, signature->size())));
  }

  const std::string message = canonical_envelope_string(e);
  if (!crypto::ed25519_verify(pinned_key, crypto::bytes_of(message), *signature)) {
    return fail(EnvelopeError::invalid_signature());
  }

  return {};
}

Result<records::SignedEnvelope, EnvelopeError> verify_envelope(const records::SignedEnvelope& e,
                                                               std::span<const std::uint8_t> pinned_key,
                                                               ReplayLog& log, const Clock& clock) {
  QUELVO_TRY_VOID(check_envelope(e, pinned_key, clock));
  // The row carries the envelope's own expiry: once it is old enough to be pruned, the time check
  // refuses the envelope anyway. If the insert fails, that error is returned and the envelope is
  // not trusted.
  QUELVO_TRY_VOID(record_nonce(log, e.nonce, e.expires_at, clock));
  return e;
}

}  // namespace quelvo::signed_payload
