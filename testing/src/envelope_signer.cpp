/*
 * Builds signed JSON envelopes for tests. A signer holds one Ed25519 key pair, derived from a
 * given 32-byte seed or from a random one. The envelope's fields are joined into a single text,
 * that text is signed, and the signature is put beside the fields in the JSON object. Key setup
 * that fails prints its cause to stderr and aborts, so callers of the factories have no error to
 * handle.
 */
#include "quelvo/testing/envelope_signer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/rfc3339.h"

namespace quelvo::testing {

using namespace std::chrono;

std::string utc_text(Clock::WallTime t, int fraction_digits) {
  // A digit count outside 0 to 9 is pulled to the nearer bound: 12 is formatted as 9, and -1 as 0.
  return rfc3339::format(rfc3339::from_time_point(t), rfc3339::Suffix::z, std::clamp(fraction_digits, 0, 9));
}

EnvelopeSigner::EnvelopeSigner(std::vector<std::uint8_t> public_key, std::vector<std::uint8_t> secret_key)
    : public_key_(std::move(public_key)), secret_key_(std::move(secret_key)) {}

namespace {
[[noreturn]] void setup_fault(const std::string& what) {
  std::fprintf(stderr, "envelope signer: %s\n", what.c_str());
  std::abort();
}
}  // namespace

EnvelopeSigner EnvelopeSigner::from_seed(const std::array<std::uint8_t, 32>& seed) {
  auto pair = crypto::ed25519_key_pair(seed);
  if (!pair) setup_fault(pair.error().message);
  return EnvelopeSigner({pair->public_key.begin(), pair->public_key.end()},
                        {pair->secret_key.begin(), pair->secret_key.end()});
}

EnvelopeSigner EnvelopeSigner::throwaway() {
  std::array<std::uint8_t, 32> seed{};
  if (auto r = crypto::fill_random(seed); !r) setup_fault(r.error().message);
  return from_seed(seed);
}

std::string EnvelopeSigner::public_key_hex() const { return hex::encode(public_key_); }

std::string EnvelopeSigner::signing_text(const EnvelopeFields& f) {
  return "kind=" + f.kind + "|version=" + std::to_string(f.version) + "|issued_at=" + utc_text(f.issued_at, 6) +
         "|expires_at=" + utc_text(f.expires_at, 6) + "|nonce=" + f.nonce + "|payload_hash=" + f.payload_hash +
         "|capabilities=" + json::write_sorted(f.capabilities);
}

std::string EnvelopeSigner::signature_field(const EnvelopeFields& f) const {
  crypto::Ed25519KeyPair pair{};
  // The signing call takes a pair of fixed-size arrays, so the stored bytes must fit them;
  // from_seed fills both vectors from arrays of that same type.
  std::copy(public_key_.begin(), public_key_.end(), pair.public_key.begin());
  std::copy(secret_key_.begin(), secret_key_.end(), pair.secret_key.begin());
  const std::string text = signing_text(f);
  auto sig = crypto::ed25519_sign(pair, crypto::bytes_of(text));
  return "ed25519:" + base64::encode(std::span<const std::uint8_t>(sig.data(), sig.size()));
}

json::Value EnvelopeSigner::envelope(const EnvelopeFields& f) const {
  return json::Value::object()
      .set("kind", json::Value::from_string(f.kind))
      .set("version", json::Value::from_u64(f.version))
      .set("issued_at", json::Value::from_string(f.issued_at_text.value_or(utc_text(f.issued_at, 6))))
      .set("expires_at", json::Value::from_string(f.expires_at_text.value_or(utc_text(f.expires_at, 6))))
      .set("nonce", json::Value::from_string(f.nonce))
      .set("payload_hash", json::Value::from_string(f.payload_hash))
      .set("capabilities", f.capabilities)
      .set("signature", json::Value::from_string(signature_field(f)));
}

std::string EnvelopeSigner::envelope_json(const EnvelopeFields& f) const { return json::write(envelope(f)); }

}  // namespace quelvo::testing
