#pragma once
// Whether a signed envelope may be trusted: signed by the network's pinned
// key, current, and not seen before.

#include <cstdint>
#include <span>
#include <string>

#include "quelvo/base/clock.h"
#include "quelvo/base/result.h"
#include "quelvo/records/envelope.h"
#include "quelvo/signed_payload/envelope_error.h"
#include "quelvo/signed_payload/replay_log.h"

namespace quelvo::signed_payload {

// Envelopes may be issued up to this far ahead of the local clock.
inline constexpr std::int64_t kIssuedAtSkewSeconds = 300;

// The signed text: "kind=…|version=…|issued_at=…|expires_at=…|nonce=…|
// payload_hash=…|capabilities=…", times as UTC with exactly six fraction
// digits cut from the nanoseconds ("2025-03-01T10:00:00.000000Z"), nonce and
// hash as carried, capabilities as compact JSON with sorted keys. Cannot fail.
std::string canonical_envelope_string(const records::SignedEnvelope& envelope);

// Checks, in order, the version (1), the time window (issued before expiry;
// issued at most 300 s after `clock.now()`; not expired), the pinned key (32
// bytes, a curve point), the signature field ("ed25519:" and strict base64 of
// 64 bytes) and the signature itself under strict Ed25519; the first failure
// is the answer. Only then is the nonce recorded in `log`, so a refused
// envelope leaves the log unchanged and a second call with the same envelope
// is a Replay. Answers a copy of the envelope. Safe on many threads at once:
// only the insert is serialised, on the log's mutex.
Result<records::SignedEnvelope, EnvelopeError> verify_envelope(const records::SignedEnvelope& envelope,
                                                               std::span<const std::uint8_t> pinned_key,
                                                               ReplayLog& log, const Clock& clock = system_clock());

// verify_envelope without its last step: every check, no nonce recorded. An
// envelope that passes here may still be a replay; nothing may be trusted on
// this answer alone. Used to measure the checks apart from the insert, and
// by the bundle installer to check again, on a retry of the same staged
// bundle, an envelope whose nonce verify_envelope already recorded.
Result<void, EnvelopeError> check_envelope(const records::SignedEnvelope& envelope,
                                           std::span<const std::uint8_t> pinned_key,
                                           const Clock& clock = system_clock());

}  // namespace quelvo::signed_payload
