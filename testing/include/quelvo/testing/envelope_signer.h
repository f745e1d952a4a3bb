#pragma once
// Makes signed envelopes with a throwaway Ed25519 key, the way the network's
// backend does, so tests can feed verifiers genuine and tampered envelopes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelvo/base/clock.h"
#include "quelvo/base/json.h"

namespace quelvo::testing {

struct EnvelopeFields {
  std::string kind = "node_script";
  std::uint32_t version = 1;
  Clock::WallTime issued_at{};
  Clock::WallTime expires_at{};
  std::string nonce = "nonce-1";
  std::string payload_hash = "sha256:0000000000000000000000000000000000000000000000000000000000000000";
  json::Value capabilities;  // null unless set
  // Wire texts to send instead of the UTC form of the instants (another
  // offset, more fraction digits); the signature still covers the instants.
  std::optional<std::string> issued_at_text;
  std::optional<std::string> expires_at_text;
};

class EnvelopeSigner {
 public:
  // A fresh random key.
  static EnvelopeSigner throwaway();
  // A fixed key, for tests that need the same public key across processes.
  static EnvelopeSigner from_seed(const std::array<std::uint8_t, 32>& seed);

  const std::vector<std::uint8_t>& public_key() const { return public_key_; }
  std::string public_key_hex() const;

  // "kind=…|version=…|issued_at=…|expires_at=…|nonce=…|payload_hash=…|capabilities=…"
  // with times as UTC microseconds ("2025-03-01T10:00:00.000000Z") and the
  // capabilities compact with sorted keys.
  static std::string signing_text(const EnvelopeFields& f);
  // "ed25519:" and the standard base64 of the signature over signing_text.
  std::string signature_field(const EnvelopeFields& f) const;
  // The envelope object with all eight members, signed.
  json::Value envelope(const EnvelopeFields& f) const;
  std::string envelope_json(const EnvelopeFields& f) const;

 private:
  EnvelopeSigner(std::vector<std::uint8_t> public_key, std::vector<std::uint8_t> secret_key);
  std::vector<std::uint8_t> public_key_;
  std::vector<std::uint8_t> secret_key_;
};

// RFC 3339 in UTC with a "Z" and `fraction_digits` digits cut (not rounded)
// from the nanoseconds; 0 digits writes no fraction.
std::string utc_text(Clock::WallTime t, int fraction_digits);

}  // namespace quelvo::testing
