/*
 * Exercises the SHA-2, HMAC, Ed25519, X25519, HKDF, AES-256-GCM and random-number functions of the
 * crypto module, largely against published vectors. Inputs written as hex become bytes through
 * unhex, and results mostly go back to hex so that a mismatch prints readable text. Refusals are
 * checked through a false return or through the error's code or message, so rewording an error can
 * break a test. Some curve tests call libsodium directly, to build signatures that normal signing
 * would not give or to get a second opinion. Tests share only constant tables and build their own
 * keys, so they do not depend on run order.
 */
#include "quelvo/base/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "quelvo/base/base64.h"

namespace quelvo::crypto {
namespace {

// Malformed hex marks the test as failed but does not stop it: the caller carries on with empty
// bytes. EXPECT is used because the ASSERT macros return without a value and so cannot appear in a
// function that returns Bytes.
Bytes unhex(std::string_view text) {
  auto r = hex::decode(text);
  EXPECT_TRUE(r) << text;
  return r.value_or(Bytes{});
}

// N is deduced from the argument, so one helper serves 32-byte digests and keys as well as 64-byte
// signatures. Bytes values have no fixed size and go to hex::encode directly.
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& a) {
  return hex::encode(a);
}

// --- Hashes ------------------------------------------------------------------

TEST(Sha, KnownDigests) {
  EXPECT_EQ(to_hex(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message is 56 bytes long. With the 0x80 marker and the 8-byte length it needs 65 bytes,
  // one more than a 64-byte block, so the padding has to spill into a second block.
  EXPECT_EQ(to_hex(sha256(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(to_hex(sha512(bytes_of("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Sha, IncrementalMatchesOneShotAcrossPieceBoundariesAndRestarts) {
  const std::string million(1'000'000, 'a');
  Sha256 h256;
  Sha512 h512;
  // 997 shares no factor with the block sizes of 64 and 128, so piece ends keep landing at
  // different offsets inside a block. There are 1003 full pieces (999,991 bytes), and substr clips
  // the last one to 9 bytes.
  for (std::size_t at = 0; at < million.size(); at += 997) {
    auto piece = bytes_of(std::string_view(million).substr(at, 997));
    h256.update(piece);
    h512.update(piece);
  }
  EXPECT_EQ(to_hex(h256.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // This shows only that the two SHA-512 paths agree; the fixed digest in KnownDigests is what
  // ties the one-shot path to the standard.
  EXPECT_EQ(h512.finish(), sha512(bytes_of(million)));

  // The same object is used again with no reset call, so finish() must leave it ready for a new
  // message. State left from the million bytes would change this digest.
  h256.update(bytes_of("ab"));
  h256.update(bytes_of("c"));
  EXPECT_EQ(h256.finish(), sha256(bytes_of("abc")));
}

TEST(HmacSha256, Rfc4231Vectors) {
  // A 4-byte key is shorter than the 64-byte block and gets padded with zeros, the opposite path
  // to the 131-byte key below.
  EXPECT_EQ(to_hex(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const Bytes long_key(131, 0xaa);  // longer than a block: hashed first
  EXPECT_EQ(to_hex(hmac_sha256(long_key, bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// --- Ed25519 -------------------------------------------------------------------

struct Rfc8032Vector {
  // All four fields are hex text. The views point at string literals, which live for the whole
  // program, so the table can be constexpr and hold no copies.
  std::string_view seed, public_key, message, signature;
};

// The messages are zero, one and two bytes long. The X25519 conversion test also walks this table
// for its seeds, so a new row extends both tests.
constexpr Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// The eight points of small order in their canonical encodings: the identity,
// the point of order 2, two of order 4 and four of order 8.
constexpr std::string_view kSmallOrderPoints[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

TEST(Ed25519, Rfc8032VectorsDeriveSignAndVerify) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.public_key);
    // The ASSERT after this leaves the test if derivation fails, which keeps the key dereferences
    // below valid.
    auto key = ed25519_key_pair(unhex(v.seed));
    ASSERT_TRUE(key);
    EXPECT_EQ(to_hex(key->public_key), v.public_key);
    const Bytes msg = unhex(v.message);
    // Ed25519 derives its nonce from the key and message instead of drawing it at random, so the
    // signature can be compared byte for byte.
    const Ed25519Signature sig = ed25519_sign(*key, msg);
    EXPECT_EQ(to_hex(sig), v.signature);
    EXPECT_TRUE(ed25519_verify(key->public_key, msg, sig));
    EXPECT_TRUE(ed25519_point_decodes(key->public_key));
  }
}

TEST(Ed25519, VerifyRefusesAlteredInputsAndWrongSizes) {
  auto key = ed25519_key_pair(Bytes(32, 7)).value();
  auto other = ed25519_key_pair(Bytes(32, 8)).value();
  const Bytes msg{'h', 'i'};
  const Ed25519Signature sig = ed25519_sign(key, msg);
  // The untouched signature must pass first; otherwise the refusals below could all succeed for an
  // unrelated reason.
  ASSERT_TRUE(ed25519_verify(key.public_key, msg, sig));

  EXPECT_FALSE(ed25519_verify(key.public_key, Bytes{'h', 'j'}, sig));
  EXPECT_FALSE(ed25519_verify(other.public_key, msg, sig));
  // Bytes 0 and 31 are the ends of R, 32 and 63 the ends of s, so both halves are covered. Each
  // round starts from a fresh copy, so exactly one bit differs from the good signature.
  for (std::size_t at : {0u, 31u, 32u, 63u}) {
    Ed25519Signature bad = sig;
    bad[at] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(key.public_key, msg, bad)) << at;
  }
  // Signature and key are passed as views whose length is known only at run time, so one byte too
  // few must be refused by the function itself.
  EXPECT_FALSE(ed25519_verify(key.public_key, msg, ByteView(sig).first(63)));
  EXPECT_FALSE(ed25519_verify(ByteView(key.public_key).first(31), msg, sig));

  auto short_seed = ed25519_key_pair(Bytes(31, 7));
  ASSERT_FALSE(short_seed);
  EXPECT_EQ(short_seed.error(), make_error("BAD_ARGUMENT", "Ed25519 seed must be 32 bytes, got 31"));
}

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

TEST(Ed25519, RefusesScalarNotBelowGroupOrder) {
  // s + L satisfies the verification equation just as s does; only the range
  // check tells them apart.
  auto key = ed25519_key_pair(Bytes(32, 1)).value();
  const Bytes msg{'m'};
  Ed25519Signature sig = ed25519_sign(key, msg);
  // Little-endian addition of L to s, which is the second half of the signature. A byte sum is at
  // most 255 + 255 + 1 = 511, so the carry is 0 or 1. For example, 0x20 + 0xed = 0x10d stores 0x0d
  // and carries 1.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kGroupOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // s is below L, and L is below 2^253, so the sum fits in 32 bytes. A carry here would mean a
  // truncated value that no longer equals s modulo L, and the refusal would then prove nothing
  // about the range check.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(key.public_key, msg, sig));
}

// Builds R = [r]B and s = r + k*a by hand, so a test can pick r freely.
Ed25519Signature forge_with_nonce(const Ed25519KeyPair& key, ByteView msg, const std::array<std::uint8_t, 32>& r,
                                  bool r_is_identity) {
  Ed25519Signature sig{};
  // libsodium's base multiplication reports failure for a zero scalar, so the identity is written
  // by hand when the caller picks r = 0. The flag must agree with r, because s below is computed
  // from r itself.
  if (r_is_identity) {
    sig[0] = 0x01;  // the identity point (0, 1)
  } else {
    // The noclamp variant uses r exactly as given. Clamping would change it, and R would no longer
    // match the r that is added into s.
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data()), 0);
  }
  // Signing does not expose the private scalar, so it is rebuilt here: hash the seed, which is the
  // first 32 bytes of secret_key, and keep the lower half of the digest.
  const Sha512Digest h = sha512(ByteView(key.secret_key).first(32));
  std::array<std::uint8_t, 64> wide{};
  std::copy(h.begin(), h.begin() + 32, wide.begin());
  // Standard clamping: clear the low three bits, clear bit 255 and set bit 254. A first byte of
  // 0xff becomes 0xf8, and a last byte of 0x00 becomes 0x40.
  wide[0] &= 248;
  wide[31] &= 127;
  wide[31] |= 64;
  std::array<std::uint8_t, 32> a{};
  // The reduction reads 64 bytes, which is why the 32 clamped ones sit in a wider buffer with
  // zeros above them. The base point has order L, so the reduced scalar still belongs to the same
  // public key.
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());

  // The challenge k hashes R, the public key and the message in that order, as a verifier does. R
  // must already be in sig by now, or k would belong to a different signature.
  Sha512 kh;
  kh.update(ByteView(sig).first(32));
  kh.update(key.public_key);
  kh.update(msg);
  const Sha512Digest k_wide = kh.finish();
  std::array<std::uint8_t, 32> k{}, ka{};
  crypto_core_ed25519_scalar_reduce(k.data(), k_wide.data());
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
  // Writes s into the second half of the signature, after R. With r = 0 this leaves s = k*a.
  crypto_core_ed25519_scalar_add(sig.data() + 32, r.data(), ka.data());
  return sig;
}

TEST(Ed25519, RefusesSmallOrderRThatSatisfiesTheEquation) {
  auto key = ed25519_key_pair(Bytes(32, 3)).value();
  const Bytes msg{'x', 'y'};
  // Scalars are little-endian, so setting byte 0 gives r = 42.
  std::array<std::uint8_t, 32> r{};
  r[0] = 42;
  // The construction is sound: with a proper R it verifies.
  EXPECT_TRUE(ed25519_verify(key.public_key, msg, forge_with_nonce(key, msg, r, false)));
  // r = 0 makes R the identity and s = k*a: [s]B - [k]A = identity = R holds.
  EXPECT_FALSE(ed25519_verify(key.public_key, msg, forge_with_nonce(key, msg, std::array<std::uint8_t, 32>{}, true)));
}

TEST(Ed25519, SmallOrderKeysDecodeButNeverVerify) {
  const Bytes msg{'m'};
  for (std::string_view point : kSmallOrderPoints) {
    SCOPED_TRACE(point);
    const Bytes a = unhex(point);
    // Decoding asks only whether the bytes name a curve point, not what order it has. Refusing
    // these keys is therefore the job of ed25519_verify, and a caller cannot rely on a successful
    // decode for it.
    EXPECT_TRUE(ed25519_point_decodes(a));
    // R = identity, s = 0: [0]B - [k]A is the identity whenever kA is, which
    // holds for A = identity and any message, so a cofactorless check alone
    // would accept it.
    Ed25519Signature sig{};
    // The other bytes stay zero, so s = 0, which is in range; the refusal cannot come from the
    // scalar check.
    sig[0] = 0x01;
    EXPECT_FALSE(ed25519_verify(a, msg, sig));
    // The signature of a real key does not carry over either.
    auto key = ed25519_key_pair(Bytes(32, 5)).value();
    EXPECT_FALSE(ed25519_verify(a, msg, ed25519_sign(key, msg)));
  }
}

TEST(Ed25519, PointDecodingRefusesNonPointsAndNonCanonicalEncodings) {
  // p is 2^255 - 19, so its lowest byte is 0xed. The first two entries are second spellings of y =
  // 0 and y = 1 and must not be reduced silently. The top bit of the last byte carries the sign of
  // x, which has no meaning when x = 0.
  const std::string_view refused[] = {
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0 marked negative
      "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2: no x
  };
  for (std::string_view enc : refused) EXPECT_FALSE(ed25519_point_decodes(unhex(enc))) << enc;
  EXPECT_FALSE(ed25519_point_decodes(Bytes(31, 0)));
  EXPECT_FALSE(ed25519_point_decodes(Bytes(33, 0)));
}

TEST(Ed25519, PointDecodingAgreesWithLibsodiumOnRandomEncodings) {
  // libsodium's point addition decodes its operands (without the canonical
  // checks, which random inputs practically never reach); use it as an
  // independent oracle.
  std::mt19937 rng(2024);
  // Roughly half of all y values have a matching x, so about 200 of the 400 encodings should
  // decode. The wide limits at the end catch a run where both sides agree merely because they give
  // the same answer to everything.
  int points = 0;
  for (int i = 0; i < 400; ++i) {
    std::array<std::uint8_t, 32> enc;
    for (auto& b : enc) b = static_cast<std::uint8_t>(rng());
    std::array<std::uint8_t, 32> sum;
    // Only the return code matters, and the sum is thrown away. Passing enc twice means a single
    // decode decides the result.
    const bool oracle = crypto_core_ed25519_add(sum.data(), enc.data(), enc.data()) == 0;
    EXPECT_EQ(ed25519_point_decodes(enc), oracle) << hex::encode(enc);
    points += oracle;
  }
  EXPECT_GT(points, 100);
  EXPECT_LT(points, 300);
}

// --- X25519 ----------------------------------------------------------------------

TEST(X25519, Rfc7748Vectors) {
  struct Case {
    std::string_view scalar, u, out;
  };
  for (const Case& c : {
           Case{"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
                "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
           Case{"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
                "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
       }) {
    auto r = x25519_shared_secret(unhex(c.scalar), unhex(c.u));
    ASSERT_TRUE(r);
    EXPECT_EQ(to_hex(*r), c.out);
  }

  // Each side combines its own private key with the other's public key. Both directions must reach
  // the same secret, and the derived public keys are checked first against their known values.
  const Bytes alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_key(alice).value();
  auto bob_pub = x25519_public_key(bob).value();
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(to_hex(x25519_shared_secret(alice, bob_pub).value()), shared);
  EXPECT_EQ(to_hex(x25519_shared_secret(bob, alice_pub).value()), shared);
}

TEST(X25519, RefusesSmallOrderPeersAndWrongSizes) {
  // A private key that works in the vector test, so the refusals in the loop can only be due to
  // the peer key.
  const Bytes priv = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  for (std::string_view peer : {
           "0000000000000000000000000000000000000000000000000000000000000000",  // u = 0
           "0100000000000000000000000000000000000000000000000000000000000000",  // u = 1
           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // u = p - 1
       }) {
    // X25519 clamping makes the scalar a multiple of 8, which sends these points to zero whatever
    // the private key is. Such a secret would not depend on the private key at all, so an error is
    // required instead of 32 zero bytes.
    auto r = x25519_shared_secret(priv, unhex(peer));
    ASSERT_FALSE(r) << peer;
    EXPECT_EQ(r.error(), make_error("BAD_ARGUMENT", "X25519 shared secret is all zero (peer key of small order)"));
  }
  EXPECT_EQ(x25519_shared_secret(priv, Bytes(31, 9)).error().message, "X25519 public key must be 32 bytes, got 31");
  // priv serves as the peer key here merely because it has the right length, leaving the 33-byte
  // private key as the one wrong input.
  EXPECT_EQ(x25519_shared_secret(Bytes(33, 9), priv).error().message, "X25519 private key must be 32 bytes, got 33");
  EXPECT_EQ(x25519_public_key(Bytes{}).error().message, "X25519 private key must be 32 bytes, got 0");
}

TEST(X25519, KeyFromEd25519SeedMatchesTheMontgomeryFormOfTheEd25519Key) {
  for (const auto& v : kRfc8032) {
    auto ed = ed25519_key_pair(unhex(v.seed)).value();
    X25519Key expected{};
    // Two routes must meet: libsodium converts the public point, while x25519_private_key_from
    // converts the private side and the public key is then derived from it. If they differed,
    // peers who convert a published Ed25519 key would compute another shared secret.
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(expected.data(), ed.public_key.data()), 0);
    EXPECT_EQ(x25519_public_key(x25519_private_key_from(ed)).value(), expected);
  }
}

// --- HKDF-SHA256 -------------------------------------------------------------------

TEST(HkdfSha256, Rfc5869Vectors) {
  const Bytes ikm(22, 0x0b);
  // 42 bytes need two 32-byte HMAC blocks, with the second cut to 10 bytes, so chaining and
  // truncation are both covered.
  auto okm = hkdf_sha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex::encode(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto no_salt = hkdf_sha256(ikm, {}, {}, 42);
  ASSERT_TRUE(no_salt);
  EXPECT_EQ(hex::encode(*no_salt),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(HkdfSha256, OutputLengthBounds) {
  const Bytes ikm(32, 1);
  // A request for nothing is a success with an empty result, not an error.
  EXPECT_TRUE(hkdf_sha256(ikm, {}, {}, 0).value().empty());
  // HKDF numbers its blocks with one byte starting at 1, so 255 blocks of 32 bytes, 8160 in total,
  // is the most it can give. The request for 8161 below is the first that must fail.
  auto longest = hkdf_sha256(ikm, {}, {}, 255 * 32);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 8160u);
  // A shorter output is a prefix of a longer one.
  const Bytes short_out = hkdf_sha256(ikm, {}, {}, 33).value();
  EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), longest->begin()));
  auto too_long = hkdf_sha256(ikm, {}, {}, 8161);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, "BAD_ARGUMENT");
}

// --- AES-256-GCM -------------------------------------------------------------------

TEST(Aes256Gcm, GcmSpecificationVectors) {
  const Bytes k15 = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes iv15 = unhex("cafebabefacedbaddecaf888");
  const std::string p15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  // Ciphertext without its tag. The cases append the tag, since the sealed form is ciphertext
  // followed by 16 tag bytes.
  const std::string c15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
  struct Case {
    const char* name;
    Bytes key, nonce, plain, aad;
    std::string sealed;
  };
  // Case 16 cuts the hex to 120 digits, which is 60 bytes: three full blocks and a partial one of
  // 12. GCM encrypts in counter mode, so the shorter ciphertext is a plain prefix of c15, and only
  // the tag changes.
  const Case cases[] = {
      {"13", Bytes(32, 0), Bytes(12, 0), {}, {}, "530f8afbc74536b9a963b4f1c4cb738b"},
      {"14", Bytes(32, 0), Bytes(12, 0), Bytes(16, 0), {},
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"15", k15, iv15, unhex(p15), {}, c15 + "b094dac5d93471bdec1a502270e3cc6c"},
      {"16", k15, iv15, unhex(p15.substr(0, 120)), unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       c15.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = aes256gcm_seal(c.key, c.nonce, c.plain, c.aad);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(hex::encode(*sealed), c.sealed);
    auto opened = aes256gcm_open(c.key, c.nonce, *sealed, c.aad);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, c.plain);
  }
}

TEST(Aes256Gcm, AnyMismatchIsRefusedWithoutPlaintext) {
  const Bytes key(32, 0x11), nonce(12, 0x22), aad(16, 0x33);
  const Bytes sealed = aes256gcm_seal(key, nonce, bytes_of("https://example.test/bundle"), aad).value();
  // The buffer is taken by value, so the shared key, nonce, aad and sealed stay intact for the
  // other cases.
  auto flip = [](Bytes b, std::size_t at) {
    b[at] ^= 0x80;
    return b;
  };
  struct Case {
    const char* name;
    Bytes key, nonce, sealed, aad;
  };
  // Each row spoils one input and keeps the rest good. The truncated row drops the first of 43
  // bytes, and the 42 left still exceed the tag size, so it reaches the tag check and not the
  // length error.
  const Case cases[] = {
      {"ciphertext byte", key, nonce, flip(sealed, 0), aad},
      {"tag byte", key, nonce, flip(sealed, sealed.size() - 1), aad},
      {"wrong key", flip(key, 5), nonce, sealed, aad},
      {"wrong nonce", key, flip(nonce, 11), sealed, aad},
      {"wrong additional data", key, nonce, sealed, flip(aad, 0)},
      {"no additional data", key, nonce, sealed, {}},
      {"truncated", key, nonce, Bytes(sealed.begin() + 1, sealed.end()), aad},
  };
  for (const Case& c : cases) {
    auto r = aes256gcm_open(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r) << c.name;
    // The same error is expected for every row, so a caller cannot tell from it which input was
    // wrong.
    EXPECT_EQ(r.error(), make_error("BAD_ARGUMENT", "authentication tag mismatch")) << c.name;
  }
}

TEST(Aes256Gcm, RefusesWrongSizes) {
  const Bytes key(32, 1), nonce(12, 2);
  EXPECT_EQ(aes256gcm_seal(Bytes(31, 1), nonce, {}).error().message, "AES-256-GCM key must be 32 bytes, got 31");
  // The 16-byte input is just long enough to hold a tag, so the nonce is the only wrong size. The
  // next check uses 15 bytes, one below that minimum.
  EXPECT_EQ(aes256gcm_open(key, Bytes(16, 2), Bytes(16, 0)).error().message,
            "AES-256-GCM nonce must be 12 bytes, got 16");
  EXPECT_EQ(aes256gcm_open(key, nonce, Bytes(15, 0)).error().message,
            "AES-256-GCM input of 15 bytes is shorter than its 16-byte tag");
}

// --- Randomness ------------------------------------------------------------------

TEST(Random, FillsLargeBuffersWithFreshBytes) {
  auto a = random_bytes(1 << 20);  // larger than one getrandom call may answer
  auto b = random_bytes(1 << 20);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 1u << 20);
  EXPECT_NE(*a, *b);
  // Zero bytes are normal in random data, about 4096 of them in a buffer this large. Only a buffer
  // made entirely of zeros, as if never filled, fails here.
  EXPECT_NE(std::count(a->begin(), a->end(), 0), static_cast<std::ptrdiff_t>(a->size()));
  EXPECT_TRUE(random_bytes(0).value().empty());
}

TEST(Random, UuidV4IsLowerCaseWithVersionAndVariant) {
  auto u = random_uuid_v4();
  ASSERT_TRUE(u);
  ASSERT_EQ(u->size(), 36u);
  for (std::size_t i = 0; i < u->size(); ++i) {
    const char c = (*u)[i];
    // These are the hyphen positions of the 8-4-4-4-12 layout. The index is checked first, so a
    // hyphen anywhere else fails as a non-hex character.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *u;
    }
  }
  // Index 14 opens the third group and holds the version digit.
  EXPECT_EQ((*u)[14], '4');
  // Index 19 opens the fourth group. The variant fixes its top two bits to 10, which leaves 8, 9,
  // a or b: a random byte 0xff becomes 0xbf and prints as "bf".
  EXPECT_NE(std::string_view("89ab").find((*u)[19]), std::string_view::npos) << *u;
  EXPECT_NE(*u, random_uuid_v4().value());
}

}  // namespace
}  // namespace quelvo::crypto
