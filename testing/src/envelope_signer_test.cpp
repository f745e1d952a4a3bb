/*
 * Pins the exact text that gets signed, then checks that a signature verifies over that text and
 * fails over a changed one. It also covers key derivation from a seed and the cutting of fraction
 * digits. Times are built from Unix seconds plus nanoseconds, so the expected strings can be
 * worked out by hand.
 */
#include "quelvo/testing/envelope_signer.h"

#include <gtest/gtest.h>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"

namespace quelvo::testing {
namespace {

using namespace std::chrono;

Clock::WallTime at(std::int64_t unix_seconds, std::int64_t ns = 0) {
  return Clock::WallTime(seconds(unix_seconds) + nanoseconds(ns));
}

TEST(EnvelopeSigner, SigningTextSortsCapabilitiesAndCutsTimesToMicroseconds) {
  EnvelopeFields f;
  f.kind = "asset_bundle";
  f.issued_at = at(1740823200, 123'456'700);  // 2025-03-01T10:00:00.1234567Z
  f.expires_at = at(1740826800);
  f.nonce = "a|b";
  f.payload_hash = "h";
  f.capabilities = json::parse(R"({"b":1,"a":[true,null]})").value();
  EXPECT_EQ(EnvelopeSigner::signing_text(f),
            "kind=asset_bundle|version=1|issued_at=2025-03-01T10:00:00.123456Z|"
            "expires_at=2025-03-01T11:00:00.000000Z|nonce=a|b|payload_hash=h|capabilities={\"a\":[true,null],\"b\":1}");
  // A default-constructed value is written as null, so the field stays in the text instead of
  // being left out.
  f.capabilities = json::Value();
  EXPECT_TRUE(EnvelopeSigner::signing_text(f).ends_with("|capabilities=null"));
}

TEST(EnvelopeSigner, SignatureVerifiesOverTheSigningTextOnly) {
  auto signer = EnvelopeSigner::throwaway();
  EnvelopeFields f;
  f.issued_at = at(1'700'000'000);
  f.expires_at = at(1'700'003'600);
  f.issued_at_text = "2023-11-15T00:13:20+02:00";  // wire text differs; the signature covers the instant
  auto env = signer.envelope(f);
  const auto& field = env.find("signature")->as_string();
  ASSERT_TRUE(field.starts_with("ed25519:"));
  // Skips the 8 characters of the ed25519: prefix, leaving plain base64.
  auto sig = base64::decode(std::string_view(field).substr(8)).value();
  const auto text = EnvelopeSigner::signing_text(f);
  EXPECT_TRUE(crypto::ed25519_verify(signer.public_key(), crypto::bytes_of(text), sig));
  // A single added space must be enough to break the signature.
  EXPECT_FALSE(crypto::ed25519_verify(signer.public_key(), crypto::bytes_of(text + " "), sig));
  EXPECT_EQ(env.find("issued_at")->as_string(), "2023-11-15T00:13:20+02:00");
  EXPECT_EQ(env.find("expires_at")->as_string(), "2023-11-14T23:13:20.000000Z");
  // The 32 key bytes take two hex digits each.
  EXPECT_EQ(signer.public_key_hex().size(), 64u);
}

TEST(EnvelopeSigner, SameSeedSameKey) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  EXPECT_EQ(EnvelopeSigner::from_seed(seed).public_key(), EnvelopeSigner::from_seed(seed).public_key());
  EXPECT_NE(EnvelopeSigner::throwaway().public_key(), EnvelopeSigner::throwaway().public_key());
}

TEST(UtcText, FractionDigitsAreCutNotRounded) {
  // Rounding to three digits would carry into the next second and give 00:00:01.000.
  EXPECT_EQ(utc_text(at(0, 999'999'999), 3), "1970-01-01T00:00:00.999Z");
  // One second back plus half a second forward is half a second before the epoch. The seconds must
  // be rounded down, not toward zero, to land in 1969.
  EXPECT_EQ(utc_text(at(-1, 500'000'000), 6), "1969-12-31T23:59:59.500000Z");
  EXPECT_EQ(utc_text(at(1740823200), 0), "2025-03-01T10:00:00Z");
}

}  // namespace
}  // namespace quelvo::testing
