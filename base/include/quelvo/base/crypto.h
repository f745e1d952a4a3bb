#pragma once
// The primitives the node signs, verifies, derives and encrypts with: SHA-256,
// SHA-512, HMAC-SHA256, Ed25519 (RFC 8032, strict verification), X25519
// (RFC 7748), HKDF-SHA256 (RFC 5869), AES-256-GCM, and system randomness.
//
// Inputs that arrive from outside (decoded base64, files) are taken as byte
// views and their lengths checked here; outputs of fixed size are arrays.
// Failures are BAD_ARGUMENT for unusable input and INTERNAL for a library or
// system fault. Nothing here throws.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/result.h"

namespace quelvo::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text (signed texts, salts and labels are ASCII/UTF-8).
inline ByteView bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// --- Hashes ----------------------------------------------------------------

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(ByteView data) noexcept;
Sha512Digest sha512(ByteView data) noexcept;
Sha256Digest hmac_sha256(ByteView key, ByteView message) noexcept;

// Incremental forms, for files read in pieces. finish() answers the digest of
// everything given since construction (or the last finish) and starts over.
// SHA-256 runs through OpenSSL's EVP, which uses the CPU's SHA extensions:
// stored units are hashed byte for byte, so this must run at the machine's rate.
class Sha256 {
 public:
  Sha256() noexcept;
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data) noexcept;
  Sha256Digest finish() noexcept;

 private:
  void* ctx_;  // EVP_MD_CTX
};

class Sha512 {
 public:
  Sha512() noexcept;
  void update(ByteView data) noexcept;
  Sha512Digest finish() noexcept;

 private:
  alignas(16) std::array<unsigned char, 256> state_;
};

// --- Ed25519 -----------------------------------------------------------------

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

struct Ed25519KeyPair {
  Ed25519PublicKey public_key{};
  std::array<std::uint8_t, 64> secret_key{};  // the seed followed by the public key
};

// RFC 8032 key generation from a 32-byte seed: SHA-512 of the seed, clamped
// scalar, compressed point. BAD_ARGUMENT unless the seed is 32 bytes.
Status<Ed25519KeyPair> ed25519_key_pair(ByteView seed);

// Pure Ed25519 (no pre-hash, no context); deterministic.
Ed25519Signature ed25519_sign(const Ed25519KeyPair& key, ByteView message) noexcept;

// Strict verification: true only when the key is 32 bytes and the signature 64,
// s (its last 32 bytes, little-endian) is below the group order, R (its first
// 32) and the key are canonical encodings of curve points of which neither has
// small order, and [s]B - [k]A encodes exactly to R, k = SHA-512(R || A || M)
// mod the group order (no cofactor). Everything else is false.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) noexcept;

// Whether `encoded` is 32 bytes that RFC 8032 decoding turns into a curve point:
// y below p, x recoverable, no "negative" zero x. Points of small order pass:
// they are points, and ed25519_verify refuses them separately.
bool ed25519_point_decodes(ByteView encoded) noexcept;

// --- X25519 ------------------------------------------------------------------

inline constexpr std::size_t kX25519KeySize = 32;
using X25519Key = std::array<std::uint8_t, kX25519KeySize>;

// The X25519 private key that goes with an Ed25519 key: the first 32 bytes of
// SHA-512 of the seed (X25519 clamps it). Its public key is the Montgomery
// form of the Ed25519 public key.
X25519Key x25519_private_key_from(const Ed25519KeyPair& key) noexcept;

// X25519(private, 9). BAD_ARGUMENT unless the private key is 32 bytes.
Status<X25519Key> x25519_public_key(ByteView private_key);

// X25519(private, peer). BAD_ARGUMENT for keys that are not 32 bytes, and for
// a peer key of small order, which makes the secret all zero and so known to
// anyone: "X25519 shared secret is all zero (peer key of small order)".
Status<X25519Key> x25519_shared_secret(ByteView private_key, ByteView peer_public_key);

// --- HKDF-SHA256 ---------------------------------------------------------------

// Extract (an empty salt stands for 32 zero bytes) then expand to `length`
// bytes. BAD_ARGUMENT when `length` exceeds 255 * 32.
Status<Bytes> hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::size_t length);

// --- AES-256-GCM ---------------------------------------------------------------

inline constexpr std::size_t kAes256GcmKeySize = 32;
inline constexpr std::size_t kAes256GcmNonceSize = 12;
inline constexpr std::size_t kAes256GcmTagSize = 16;

// Answers the ciphertext followed by the 16-byte tag.
Status<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});

// Takes ciphertext followed by tag. A wrong key, nonce, additional data or any
// altered byte is BAD_ARGUMENT "authentication tag mismatch"; no plaintext is
// released then.
Status<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});

// --- Randomness ---------------------------------------------------------------

// Fills `out` from the kernel's generator (getrandom); INTERNAL if it fails.
Status<> fill_random(std::span<std::uint8_t> out);
Status<Bytes> random_bytes(std::size_t count);

// A random version-4 UUID as 36 lower-case characters, 8-4-4-4-12.
Status<std::string> random_uuid_v4();

}  // namespace quelvo::crypto
