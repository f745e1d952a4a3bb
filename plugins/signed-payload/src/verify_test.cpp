/*
 * Tests envelope verification from signing to the replay log. Envelopes are built from fields,
 * signed by a test signer, read back from JSON and then verified against a manual clock, so time
 * limits can be hit to the microsecond. The cases cover which error wins when several apply, the
 * exact signed text, signatures that satisfy the curve equation but must still be refused, and the
 * spending of a nonce under repeats and threads. Many also count the log's rows, because a refusal
 * must not record anything.
 */
#include "quelvo/signed_payload/verify.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/json.h"
#include "quelvo/testing/envelope_signer.h"

namespace quelvo::signed_payload {
namespace {

using namespace std::chrono_literals;
using testing::EnvelopeFields;
using testing::EnvelopeSigner;
using Kind = EnvelopeError::Kind;

// 2025-03-01T10:00:00Z
const Clock::WallTime kNow{std::chrono::seconds(1'740'823'200)};

// A read failure is reported but does not stop the test; the caller then goes on with a default
// envelope.
records::SignedEnvelope read(const std::string& json) {
  auto e = records::read_signed_envelope(json);
  EXPECT_TRUE(e) << (e ? "" : e.error().text());
  return e.value_or(records::SignedEnvelope{});
}

// The defaults describe an envelope that passes: issued a minute ago and good for another hour.
// Tests then change just what they are about.
EnvelopeFields fields(std::string nonce = "nonce-1") {
  EnvelopeFields f;
  f.issued_at = kNow - 60s;
  f.expires_at = kNow + 3600s;
  f.nonce = std::move(nonce);
  return f;
}

// GoogleTest builds a new fixture for each test, so every one starts with its own key, a clock at
// kNow and an empty in-memory log.
class VerifyEnvelope : public ::testing::Test {
 protected:
  records::SignedEnvelope signed_envelope(const EnvelopeFields& f) const { return read(signer.envelope_json(f)); }
  Result<records::SignedEnvelope, EnvelopeError> verify(const records::SignedEnvelope& e) {
    return verify_envelope(e, signer.public_key(), *log, clock);
  }
  std::uint64_t rows() { return replay_log_len(*log).value(); }

  EnvelopeSigner signer = EnvelopeSigner::throwaway();
  ManualClock clock{kNow};
  std::unique_ptr<ReplayLog> log = open_replay_log().value();
};

TEST_F(VerifyEnvelope, GenuineEnvelopeIsAnsweredUnchangedAndItsNonceRecorded) {
  EnvelopeFields f = fields();
  // Nested and non-ASCII capabilities make the signer and the verifier agree on more than plain
  // text; any difference in how they write this object would show as an invalid signature.
  f.capabilities = json::parse(R"({"bundle_id":"b","nested":{"z":1,"a":"é"}})").value();
  const auto envelope = signed_envelope(f);
  auto r = verify(envelope);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->nonce, envelope.nonce);
  EXPECT_EQ(r->signature, envelope.signature);
  EXPECT_EQ(r->capabilities, envelope.capabilities);
  EXPECT_EQ(rows(), 1u);
}

// Each case changes one thing about an otherwise genuine envelope; none of
// the refused ones may leave a row behind.
TEST_F(VerifyEnvelope, EdgeCases) {
  const EnvelopeSigner other = EnvelopeSigner::throwaway();
  struct Case {
    std::string name;
    // Where the change is made matters. Fields altered before signing give a properly signed
    // envelope with that value, while altering the returned envelope leaves a signature over the
    // old text.
    std::function<records::SignedEnvelope(EnvelopeFields&)> make;
    // Empty: passes. "{signature}" stands for the envelope's own field; a
    // trailing "..." compares only the text before it.
    std::string error;
  };
  auto sign = [this](EnvelopeFields& f) { return signed_envelope(f); };
  const std::vector<Case> cases = {
      {"version 2 wins over every other fault",
       [&](EnvelopeFields& f) {
         f.version = 2;
         f.expires_at = kNow - 1h;
         auto e = sign(f);
         e.signature = "nonsense";
         return e;
       },
       "unsupported version 2 (expected 1)"},
      {"issued equal to expiry",
       [&](EnvelopeFields& f) {
         // Both times are now an hour ahead, beyond the allowed skew as well, so this also shows
         // that the expiry order is judged before the issue time.
         f.issued_at = f.expires_at;
         return sign(f);
       },
       "envelope expiry is before/equal issued_at"},
      {"issued exactly 300 s ahead",
       [&](EnvelopeFields& f) {
         f.issued_at = kNow + 300s;
         return sign(f);
       },
       ""},
      {"issued 300 s and a microsecond ahead",
       [&](EnvelopeFields& f) {
         f.issued_at = kNow + 300s + 1us;
         return sign(f);
       },
       "envelope issued in the future: 2025-03-01T10:05:00.000001+00:00"},
      {"expiring at this very instant",
       [&](EnvelopeFields& f) {
         f.expires_at = kNow;
         return sign(f);
       },
       ""},
      {"expired a microsecond ago, also badly signed",
       [&](EnvelopeFields& f) {
         f.expires_at = kNow - 1us;
         auto e = sign(f);
         // The signature no longer matches either, but the time checks come first and name the
         // error.
         e.payload_hash = "tampered";
         return e;
       },
       "envelope expired at 2025-03-01T09:59:59.999999+00:00"},
      {"expired 750 ms ago shows three fraction digits",
       [&](EnvelopeFields& f) {
         // The fraction shown follows the value: .250 here, against six digits in the case above.
         f.expires_at = kNow - 750ms;
         return sign(f);
       },
       "envelope expired at 2025-03-01T09:59:59.250+00:00"},
      {"a signed member altered",
       [&](EnvelopeFields& f) {
         auto e = sign(f);
         e.payload_hash += "0";
         return e;
       },
       "invalid Ed25519 signature"},
      {"capabilities altered",
       [&](EnvelopeFields& f) {
         f.capabilities = json::parse(R"({"a":1})").value();
         auto e = sign(f);
         e.capabilities = json::parse(R"({"a":2})").value();
         return e;
       },
       "invalid Ed25519 signature"},
      {"signed by another key",
       [&](EnvelopeFields& f) { return read(other.envelope_json(f)); },
       "invalid Ed25519 signature"},
      {"prefix in upper case",
       [&](EnvelopeFields& f) {
         auto e = sign(f);
         // Replaces the seven letters and leaves the colon, so only the case differs; the prefix
         // match is case-sensitive.
         e.signature.replace(0, 7, "ED25519");
         return e;
       },
       "malformed signature field: missing 'ed25519:' prefix in {signature}"},
      {"no prefix",
       [&](EnvelopeFields& f) {
         auto e = sign(f);
         e.signature.erase(0, 8);
         return e;
       },
       "malformed signature field: missing 'ed25519:' prefix in {signature}"},
      {"base64 without its padding",
       [&](EnvelopeFields& f) {
         auto e = sign(f);
         // 64 bytes encode to 88 characters ending in "==", so this cuts exactly the padding and
         // leaves the data intact.
         e.signature.resize(e.signature.size() - 2);
         return e;
       },
       "malformed signature field: base64 decode failed: ..."},
      {"63 bytes",
       [&](EnvelopeFields& f) {
         auto e = sign(f);
         // 63 bytes are well-formed base64, so decoding succeeds and the length check has to
         // refuse them.
         std::vector<std::uint8_t> short_sig(63, 7);
         e.signature = "ed25519:" + base64::encode(short_sig);
         return e;
       },
       "malformed signature field: expected 64 bytes, got 63"},
      {"white space inside the base64",
       [&](EnvelopeFields& f) {
         auto e = sign(f);
         // Position 20 lies past the eight-character prefix, so the space lands in the base64 and
         // not in the prefix.
         e.signature.insert(20, " ");
         return e;
       },
       "malformed signature field: base64 decode failed: ..."},
  };
  for (const auto& c : cases) {
    // The case name makes each nonce unique; otherwise the cases after the first passing one would
    // be refused as replays.
    EnvelopeFields f = fields("nonce " + c.name);
    const auto envelope = c.make(f);
    const std::uint64_t before = rows();
    auto r = verify(envelope);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      std::string expected = c.error;
      // 11 is the length of "{signature}". The envelope's field is put in after the change, so the
      // expected text quotes the altered signature.
      if (auto at = expected.find("{signature}"); at != std::string::npos) expected.replace(at, 11, envelope.signature);
      if (expected.ends_with("...")) {
        expected.resize(expected.size() - 3);
        EXPECT_TRUE(r.error().text().starts_with(expected)) << c.name << ": " << r.error().text();
      } else {
        EXPECT_EQ(r.error().text(), expected) << c.name;
      }
    }
    // A pass adds one row and a refusal none.
    EXPECT_EQ(rows(), before + (r ? 1 : 0)) << c.name;
  }
}

TEST_F(VerifyEnvelope, PinnedKeyMustBe32BytesOfACurvePoint) {
  const auto envelope = signed_envelope(fields());
  std::vector<std::uint8_t> key = signer.public_key();
  // 31 bytes fail on size alone, before any decoding.
  key.pop_back();
  EXPECT_EQ(verify_envelope(envelope, key, *log, clock).error(), EnvelopeError::malformed_pinned_key());
  // y = 2 gives no x: not a point.
  std::vector<std::uint8_t> not_a_point(32, 0);
  not_a_point[0] = 2;
  // Confirms that the second key has the right length and fails only as a point, so the two
  // refusals come from different checks.
  ASSERT_FALSE(crypto::ed25519_point_decodes(not_a_point));
  EXPECT_EQ(verify_envelope(envelope, not_a_point, *log, clock).error(), EnvelopeError::malformed_pinned_key());
  EXPECT_EQ(rows(), 0u);
}

TEST_F(VerifyEnvelope, Rfc8032KeyVerifiesWhatItSigned) {
  // RFC 8032 section 7.1, test 1.
  const auto seed = hex::decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
  std::array<std::uint8_t, 32> s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  const EnvelopeSigner rfc = EnvelopeSigner::from_seed(s);
  // The published vector checks the derivation of the key from the seed. What gets signed next is
  // an envelope, not the vector's own message.
  EXPECT_EQ(rfc.public_key_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto envelope = read(rfc.envelope_json(fields()));
  EXPECT_TRUE(verify_envelope(envelope, rfc.public_key(), *log, clock));
}

// Lax verifiers accept these; the strict rules refuse every one as an invalid
// signature (never as a malformed key: small-order keys are curve points).
TEST_F(VerifyEnvelope, StrictRulesRefuseMalleableAndSmallOrderSignatures) {
  // Puts a hand-made signature on an otherwise passing envelope, so that only the signature rules
  // can refuse it.
  auto with_signature = [&](const std::vector<std::uint8_t>& sig, const std::string& nonce) {
    auto e = signed_envelope(fields(nonce));
    e.signature = "ed25519:" + base64::encode(sig);
    return e;
  };
  const auto invalid = EnvelopeError::invalid_signature();

  // s + L: the same point equation, a second encoding of the signature.
  {
    auto e = signed_envelope(fields("malleable"));
    // Skips the eight characters of "ed25519:". The decoded 64 bytes are R followed by s, 32 bytes
    // each.
    auto sig = base64::decode(e.signature.substr(8)).value();
    static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Adds the group order L to s byte by byte, lowest byte first as Ed25519 stores scalars. A sum
    // of 0x10d, say, stores 0x0d and carries 1. As s is below L, the total fits in 32 bytes and no
    // carry is left over. Adding L leaves [s]B unchanged, because B has order L.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      const unsigned sum = sig[32 + i] + kL[i] + carry;
      sig[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    e.signature = "ed25519:" + base64::encode(sig);
    EXPECT_EQ(verify(e).error(), invalid);
  }

  // R = the identity (order 1) with s = k * a: satisfies [s]B = R + [k]A for
  // the genuine key, so only the small-order rule refuses it.
  {
    // The libsodium calls below need the library initialised; it answers 0 the first time, 1 if
    // that was already done and a negative value on failure.
    ASSERT_EQ(sodium_init() >= 0, true);
    // A fixed seed, because the secret scalar has to be derived again here to build the signature.
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 42;
    const EnvelopeSigner known = EnvelopeSigner::from_seed(seed);
    auto e = read(known.envelope_json(fields("small R")));
    std::array<std::uint8_t, 64> h{};
    // Ed25519's secret scalar is the lower half of SHA-512 of the seed, with the low three bits
    // and the top bit cleared and the next highest bit set.
    crypto_hash_sha512(h.data(), seed.data(), seed.size());
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    // The reduction takes 64 bytes, so the 32-byte scalar is widened with zeros above it. Reducing
    // it modulo L does not change the point it gives when multiplied by B.
    std::array<std::uint8_t, 64> wide{};
    std::copy(h.begin(), h.begin() + 32, wide.begin());
    std::array<std::uint8_t, 32> a{};
    crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
    std::array<std::uint8_t, 32> r{};
    r[0] = 1;  // the identity point
    // The signed text leaves out the signature field, so replacing that field further down does
    // not alter k.
    const std::string message = canonical_envelope_string(e);
    crypto_hash_sha512_state st;
    // k is SHA-512 over R, the public key and the message, in that order, reduced modulo L; the
    // verifier computes the same value.
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, r.data(), r.size());
    crypto_hash_sha512_update(&st, known.public_key().data(), 32);
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::array<std::uint8_t, 64> k_wide{};
    crypto_hash_sha512_final(&st, k_wide.data());
    std::array<std::uint8_t, 32> k{};
    crypto_core_ed25519_scalar_reduce(k.data(), k_wide.data());
    std::array<std::uint8_t, 32> s{};
    // With s = k * a, [s]B equals [k]A, and the identity as R adds nothing to that side.
    crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());
    // The equation holds: [s]B equals [k]A.
    std::array<std::uint8_t, 32> sb{}, ka{};
    // The variants without clamping are needed because clamping would alter s and k. Were the
    // equality not to hold, the refusal below would prove nothing about the small-order rule.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), s.data()), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), known.public_key().data()), 0);
    ASSERT_EQ(sb, ka);
    std::vector<std::uint8_t> sig(r.begin(), r.end());
    sig.insert(sig.end(), s.begin(), s.end());
    e.signature = "ed25519:" + base64::encode(sig);
    EXPECT_EQ(verify_envelope(e, known.public_key(), *log, clock).error(), invalid);
  }

  // A = the identity, R = the identity, s = 0: true for every message.
  {
    std::vector<std::uint8_t> identity(32, 0);
    identity[0] = 1;
    ASSERT_TRUE(crypto::ed25519_point_decodes(identity));
    // R is the identity and s is zero, so both sides of the equation are the identity whatever k
    // is.
    std::vector<std::uint8_t> sig(64, 0);
    sig[0] = 1;
    EXPECT_EQ(verify_envelope(with_signature(sig, "small A"), identity, *log, clock).error(), invalid);
    // The point of order 2 as the key.
    auto order2 = hex::decode("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").value();
    ASSERT_TRUE(crypto::ed25519_point_decodes(order2));
    // With a key of order 2 the same signature satisfies the equation whenever k is even, so a
    // correct equation cannot be what decides here.
    EXPECT_EQ(verify_envelope(with_signature(sig, "order 2"), order2, *log, clock).error(), invalid);
  }
  // None of the refused signatures may have spent its nonce.
  EXPECT_EQ(rows(), 0u);
}

TEST(CanonicalEnvelopeString, SignedTextIsCompactSortedAndInUtcMicroseconds) {
  // The input is untidy on purpose: an offset of two hours, seven fraction digits, unsorted keys
  // and "b" given twice. The signed text has the time in UTC, the seventh digit cut, the keys
  // sorted and the last "b" kept; the slash and the é stay as they are, while the control
  // character stays escaped.
  const auto e = read(R"({"kind":"asset_bundle","version":1,
      "issued_at":"2025-03-01T12:00:00.1234567+02:00","expires_at":"2025-03-02T10:00:00Z",
      "nonce":"a|b","payload_hash":"sha256:ff",
      "capabilities":{"b":1,"a":[true,null],"s":"q\"\\/\u0001é","f":0.5,"e":1e21,"b":2},
      "signature":"ed25519:x"})");
  EXPECT_EQ(canonical_envelope_string(e),
            "kind=asset_bundle|version=1|issued_at=2025-03-01T10:00:00.123456Z|expires_at=2025-03-02T10:00:00.000000Z"
            "|nonce=a|b|payload_hash=sha256:ff|capabilities={\"a\":[true,null],\"b\":2,\"e\":1e21,\"f\":0.5,"
            "\"s\":\"q\\\"\\\\/\\u0001é\"}");
  // Null capabilities are written as "null", and empty members keep their labels. The expiry's
  // nine nines are cut to .999999; rounding would have moved it to the next second.
  const auto null_caps = read(R"({"kind":"llm_model_bundle","version":1,"issued_at":"2025-03-01T10:00:00Z",
      "expires_at":"2025-03-01T11:00:00.999999999Z","nonce":"","payload_hash":"","capabilities":null,
      "signature":""})");
  EXPECT_EQ(canonical_envelope_string(null_caps),
            "kind=llm_model_bundle|version=1|issued_at=2025-03-01T10:00:00.000000Z|"
            "expires_at=2025-03-01T11:00:00.999999Z|nonce=|payload_hash=|capabilities=null");
}

TEST_F(VerifyEnvelope, ANonceIsSpentOnceWhateverCarriesIt) {
  const auto envelope = signed_envelope(fields("shared"));
  ASSERT_TRUE(verify(envelope));
  EXPECT_EQ(verify(envelope).error(), EnvelopeError::replay());
  EnvelopeFields f = fields("shared");
  // This second envelope is genuinely signed and differs in kind and payload hash, yet the nonce
  // alone decides.
  f.kind = "llm_command";
  f.payload_hash = "sha256:other";
  EXPECT_EQ(verify(signed_envelope(f)).error(), EnvelopeError::replay());
  EXPECT_EQ(rows(), 1u);
}

TEST_F(VerifyEnvelope, EnvelopeRefusedAsEarlyPassesOnceTheClockCatchesUp) {
  EnvelopeFields f = fields("early");
  f.issued_at = kNow + 10min;
  f.expires_at = kNow + 1h;
  const auto envelope = signed_envelope(f);
  EXPECT_EQ(verify(envelope).error().kind, Kind::issued_in_future);
  // At 10:00 the limit for issue times is 10:05, so 10:10 is refused. Five minutes later the limit
  // is exactly 10:10, which passes, and the earlier refusal left the nonce unspent.
  clock.advance(5min);
  EXPECT_TRUE(verify(envelope));
}

TEST_F(VerifyEnvelope, ConcurrentVerificationsOfOneEnvelopeSucceedOnce) {
  const auto envelope = signed_envelope(fields("raced"));
  std::atomic<int> ok{0}, replays{0};
  std::vector<std::thread> threads;
  // All eight threads may pass the signature check; only the insert into the shared log picks the
  // winner.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = verify_envelope(envelope, signer.public_key(), *log, clock);
      if (r) {
        ++ok;
      } else if (r.error() == EnvelopeError::replay()) {
        ++replays;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // One success and seven replays account for all eight threads, so none ended in another error
  // such as a database failure.
  EXPECT_EQ(replays.load(), 7);
}

}  // namespace
}  // namespace quelvo::signed_payload
