/*
 * Wraps libsodium and OpenSSL behind functions that take byte views and give back fixed arrays or
 * a Status. libsodium does HMAC, SHA-512, Ed25519 and X25519; OpenSSL does SHA-256, AES-256-GCM
 * and the big-number arithmetic of the point check; random bytes come from the kernel. Sizes are
 * checked before raw pointers reach a library, because the libraries read fixed lengths from them.
 * Bad input is reported as BAD_ARGUMENT and a failing library or system call as INTERNAL, while
 * the hash functions have no error to return.
 */
#include "quelvo/base/crypto.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace quelvo::crypto {
namespace {

// Sha512 keeps libsodium's state in its own raw storage and reaches it by casts. A library whose
// state outgrew these bounds has to stop the build here.
static_assert(sizeof(crypto_hash_sha512_state) <= 256 && alignof(crypto_hash_sha512_state) <= 16);

// libsodium picks its fastest implementations in sodium_init(); without it the
// portable ones run, which are correct too, so a failed init is not an error.
void ensure_sodium() noexcept {
  // A local static is initialised once even when several threads arrive together.
  [[maybe_unused]] static const int once = sodium_init();
}

// libsodium declares its data pointers non-null even for zero lengths, while an
// empty span may well hold nullptr.
const unsigned char* in(ByteView v) noexcept {
  static constexpr unsigned char kNothing = 0;
  return v.empty() ? &kNothing : v.data();
}

Error bad_argument(std::string message) { return make_error("BAD_ARGUMENT", std::move(message)); }
Error internal(std::string message) { return make_error("INTERNAL", std::move(message)); }

// --- Ed25519 point decoding over GF(2^255 - 19), with OpenSSL's BIGNUM --------

struct BnCtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};

// RFC 8032 section 5.1.3: x^2 = (y^2 - 1) / (d y^2 + 1) must have a root; we
// only need to know that it does, so Euler's criterion replaces the square root.
bool decodes_to_point(const std::array<std::uint8_t, 32>& encoded) noexcept {
  std::array<std::uint8_t, 32> y_bytes = encoded;
  // The top bit of the last byte is the sign of x. The other 255 bits are y, lowest byte first, so
  // the bit must be cleared before y is read as a number.
  const bool x_negative = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  // The numbers taken below belong to the context and are not freed one by one. BN_CTX_end gives
  // them back, and it must run before ctx goes out of scope, so nothing in between may return
  // early.
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* w = BN_CTX_get(ctx.get());
  bool ok = w != nullptr;  // BN_CTX_get fails for all later calls once one fails

  // p = 2^255 - 19
  ok = ok && BN_set_word(p, 0) && BN_set_bit(p, 255) && BN_sub_word(p, 19);
  ok = ok && BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) != nullptr;
  bool result = false;
  // A y of p or more is a second spelling of a smaller number and does not count as a point. For y
  // = p, which equals 0 mod p, result simply stays false.
  if (ok && BN_cmp(y, p) < 0) {
    // d = -121665 / 121666
    ok = BN_set_word(t, 121666) && BN_mod_inverse(d, t, p, ctx.get()) != nullptr && BN_set_word(t, 121665) &&
         BN_mod_mul(d, d, t, p, ctx.get()) && BN_sub(d, p, d);
    // For y = 0 the subtraction gives -1, which BN_nnmod brings back into range as p - 1.
    ok = ok && BN_mod_sqr(y2, y, p, ctx.get()) && BN_copy(u, y2) != nullptr && BN_sub_word(u, 1) &&
         BN_nnmod(u, u, p, ctx.get());
    ok = ok && BN_mod_mul(v, d, y2, p, ctx.get()) && BN_add_word(v, 1) && BN_nnmod(v, v, p, ctx.get());
    // v is never 0: -1/d is not a square mod p.
    ok = ok && BN_mod_inverse(t, v, p, ctx.get()) != nullptr && BN_mod_mul(w, u, t, p, ctx.get());
    // Happens for y = 1, for example: u = 0, so w = 0 and x = 0. Zero has no negative, so the
    // encoding with the sign bit set is refused.
    if (ok && BN_is_zero(w)) {
      result = !x_negative;  // x = 0 has one encoding only
    } else if (ok) {
      // w is a square iff w^((p-1)/2) = 1.
      ok = BN_copy(t, p) != nullptr && BN_sub_word(t, 1) && BN_rshift1(t, t) &&
           BN_mod_exp(t, w, t, p, ctx.get());
      // For a w that is not a square the power is p - 1, so no x exists and the answer is false.
      result = ok && BN_is_one(t);
    }
  }
  BN_CTX_end(ctx.get());
  // OpenSSL queues its errors per thread. Left there, they would turn up in the message of a
  // later, unrelated openssl_failure.
  if (!ok) ERR_clear_error();
  return result;
}

// --- AES-256-GCM through EVP -------------------------------------------------

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Status<> check_gcm_inputs(ByteView key, ByteView nonce, std::size_t data_size, ByteView aad) {
  if (key.size() != kAes256GcmKeySize) {
    return fail(bad_argument(fmt::format("AES-256-GCM key must be {} bytes, got {}", kAes256GcmKeySize, key.size())));
  }
  if (nonce.size() != kAes256GcmNonceSize) {
    return fail(
        bad_argument(fmt::format("AES-256-GCM nonce must be {} bytes, got {}", kAes256GcmNonceSize, nonce.size())));
  }
  // EVP takes lengths as int. The casts in aes256gcm_seal and aes256gcm_open rely on this check.
  if (data_size > INT_MAX || aad.size() > INT_MAX) return fail(bad_argument("AES-256-GCM input too large"));
  return {};
}

Error openssl_failure(std::string_view what) {
  // Takes the oldest queued error, the one nearest the cause, and drops the rest. With an empty
  // queue the message is just the given text.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return internal(code != 0 ? fmt::format("{}: {}", what, buf) : std::string(what));
}

}  // namespace

// --- Hashes ------------------------------------------------------------------

// Allocation failure inside OpenSSL leaves nothing sensible to answer; its
// SHA-256 cannot otherwise fail.
Sha256Digest sha256(ByteView data) noexcept {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}

Sha512Digest sha512(ByteView data) noexcept {
  Sha512Digest out;
  crypto_hash_sha512(out.data(), in(data), data.size());
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView message) noexcept {
  crypto_auth_hmacsha256_state st;
  // The init call takes a key of any length, unlike libsodium's one-shot function, which expects
  // exactly 32 bytes. hkdf_sha256 needs this, because it passes the salt as the key.
  crypto_auth_hmacsha256_init(&st, in(key), key.size());
  crypto_auth_hmacsha256_update(&st, in(message), message.size());
  Sha256Digest out;
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it is wiped in a way the compiler may not optimise out.
  sodium_memzero(&st, sizeof st);
  return out;
}

Sha256::Sha256() noexcept : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// The source is left with a null context. It can still be destroyed or assigned to, but must not
// be updated or finished.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this check a self-move would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(ByteView data) noexcept {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Sha256Digest Sha256::finish() noexcept {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  // Starts over, so the same object can hash the next message from scratch.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
  return out;
}

Sha512::Sha512() noexcept { crypto_hash_sha512_init(reinterpret_cast<crypto_hash_sha512_state*>(state_.data())); }

void Sha512::update(ByteView data) noexcept {
  crypto_hash_sha512_update(reinterpret_cast<crypto_hash_sha512_state*>(state_.data()), in(data), data.size());
}

Sha512Digest Sha512::finish() noexcept {
  auto* st = reinterpret_cast<crypto_hash_sha512_state*>(state_.data());
  Sha512Digest out;
  crypto_hash_sha512_final(st, out.data());
  // As in Sha256, the object is ready for a new message after finish.
  crypto_hash_sha512_init(st);
  return out;
}

// --- Ed25519 -------------------------------------------------------------------

Status<Ed25519KeyPair> ed25519_key_pair(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) {
    return fail(bad_argument(fmt::format("Ed25519 seed must be {} bytes, got {}", kEd25519SeedSize, seed.size())));
  }
  ensure_sodium();
  Ed25519KeyPair key;
  // libsodium lays out the 64-byte secret key as the seed followed by the public key.
  // x25519_private_key_from depends on that order.
  if (crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), seed.data()) != 0) {
    return fail(internal("Ed25519 key derivation failed"));
  }
  return key;
}

Ed25519Signature ed25519_sign(const Ed25519KeyPair& key, ByteView message) noexcept {
  ensure_sodium();
  Ed25519Signature sig{};
  // The length pointer may be null because an Ed25519 signature has a fixed size.
  crypto_sign_detached(sig.data(), nullptr, in(message), message.size(), key.secret_key.data());
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) noexcept {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  ensure_sodium();
  // libsodium 1.0.18 (built without ED25519_COMPAT, as distributions ship it)
  // is already strict: it refuses s >= L, R and A on its list of small-order
  // encodings (canonical and not), a non-canonical or undecodable A, and
  // compares the encoding of [s]B - [k]A with R byte for byte, which also
  // rules out an R that is not a canonical point. The tests pin the range and
  // small-order refusals, so a library that loosens them is noticed.
  return crypto_sign_verify_detached(signature.data(), in(message), message.size(), public_key.data()) == 0;
}

bool ed25519_point_decodes(ByteView encoded) noexcept {
  if (encoded.size() != kEd25519PublicKeySize) return false;
  std::array<std::uint8_t, 32> bytes;
  std::memcpy(bytes.data(), encoded.data(), bytes.size());
  return decodes_to_point(bytes);
}

// --- X25519 ----------------------------------------------------------------------

X25519Key x25519_private_key_from(const Ed25519KeyPair& key) noexcept {
  // Ed25519 itself takes its secret scalar from the first half of SHA-512 over the seed, so this
  // gives the X25519 key that matches the same identity. The bytes are left unclamped; libsodium
  // clamps its own copy when it multiplies.
  const Sha512Digest h = sha512(ByteView(key.secret_key).first(kEd25519SeedSize));
  X25519Key out;
  std::memcpy(out.data(), h.data(), out.size());
  return out;
}

Status<X25519Key> x25519_public_key(ByteView private_key) {
  if (private_key.size() != kX25519KeySize) {
    return fail(
        bad_argument(fmt::format("X25519 private key must be {} bytes, got {}", kX25519KeySize, private_key.size())));
  }
  ensure_sodium();
  X25519Key out;
  // Fails only for an all-zero result, which a clamped scalar times the base
  // point cannot give.
  if (crypto_scalarmult_curve25519_base(out.data(), private_key.data()) != 0) {
    return fail(internal("X25519 base point multiplication failed"));
  }
  return out;
}

Status<X25519Key> x25519_shared_secret(ByteView private_key, ByteView peer_public_key) {
  if (private_key.size() != kX25519KeySize) {
    return fail(
        bad_argument(fmt::format("X25519 private key must be {} bytes, got {}", kX25519KeySize, private_key.size())));
  }
  if (peer_public_key.size() != kX25519KeySize) {
    return fail(bad_argument(
        fmt::format("X25519 public key must be {} bytes, got {}", kX25519KeySize, peer_public_key.size())));
  }
  ensure_sodium();
  X25519Key out;
  // libsodium answers -1 exactly when the product is all zero.
  if (crypto_scalarmult_curve25519(out.data(), private_key.data(), peer_public_key.data()) != 0 ||
      sodium_is_zero(out.data(), out.size())) {
    // The peer's key is to blame, hence BAD_ARGUMENT: a clamped scalar is a multiple of 8, which
    // sends points of order 1, 2, 4 or 8 to zero. Accepting that result would give a secret known
    // to everyone.
    return fail(bad_argument("X25519 shared secret is all zero (peer key of small order)"));
  }
  return out;
}

// --- HKDF-SHA256 -------------------------------------------------------------------

Status<Bytes> hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::size_t length) {
  constexpr std::size_t kHashSize = 32;
  // The block counter is a single byte that starts at 1, so at most 255 blocks of 32 bytes, 8160
  // in all, can be made.
  if (length > 255 * kHashSize) {
    return fail(bad_argument(fmt::format("HKDF-SHA256 output of {} bytes exceeds {}", length, 255 * kHashSize)));
  }
  // An empty HMAC key is padded with zeros exactly as 32 zero bytes would be,
  // so the empty salt needs no special case.
  Sha256Digest prk = hmac_sha256(salt, input_key);

  Bytes out;
  // Reserving up front keeps the inserts from reallocating, which would leave copies of key
  // material in freed memory.
  out.reserve(length);
  Sha256Digest block{};
  // Each block is the HMAC of the previous block, info and the counter. At the full 8160 bytes the
  // loop ends after block 255, so the counter's wrap to 0 is not used. A length of 0 gives an
  // empty result.
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    if (i > 1) crypto_auth_hmacsha256_update(&st, block.data(), block.size());
    crypto_auth_hmacsha256_update(&st, in(info), info.size());
    crypto_auth_hmacsha256_update(&st, &i, 1);
    crypto_auth_hmacsha256_final(&st, block.data());
    // For a length of 42 the first block gives 32 bytes and the second only 10.
    const std::size_t take = std::min(kHashSize, length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
  return out;
}

// --- AES-256-GCM -------------------------------------------------------------------

Status<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  // The nonce must be new for each message under the same key, since repeating one breaks GCM.
  // That is up to the caller; only its size is checked here.
  QUELVO_TRY_VOID(check_gcm_inputs(key, nonce, plaintext.size(), aad));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(openssl_failure("AES-256-GCM context"));
  // The result is the ciphertext, as long as the plaintext, with the tag right behind it.
  // aes256gcm_open expects this layout.
  Bytes out(plaintext.size() + kAes256GcmTagSize);
  int len = 0;
  // The order is fixed: key and nonce, then the extra data (a null output marks it as
  // authenticated only), then the text, and the tag last, as it exists only after the final call.
  // No nonce length is set, so OpenSSL's default of 12 bytes applies.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAes256GcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    return fail(openssl_failure("AES-256-GCM encryption failed"));
  }
  return out;
}

Status<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  QUELVO_TRY_VOID(check_gcm_inputs(key, nonce, sealed.size(), aad));
  // Input exactly as long as the tag is valid and stands for an empty plaintext.
  if (sealed.size() < kAes256GcmTagSize) {
    return fail(bad_argument(fmt::format("AES-256-GCM input of {} bytes is shorter than its {}-byte tag",
                                         sealed.size(), kAes256GcmTagSize)));
  }
  const std::size_t text_size = sealed.size() - kAes256GcmTagSize;
  // Copied out because the EVP control call takes a pointer to non-const data.
  std::array<std::uint8_t, kAes256GcmTagSize> tag;
  std::memcpy(tag.data(), sealed.data() + text_size, tag.size());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(openssl_failure("AES-256-GCM context"));
  Bytes out(text_size);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (text_size > 0 &&
       EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(text_size)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
    // Some text may already be decrypted without having been authenticated, so it is wiped before
    // the buffer is freed.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(openssl_failure("AES-256-GCM decryption failed"));
  }
  // This call compares the tag. Until it succeeds, the text in out may be forged and must not
  // reach the caller.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + text_size, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    // A wrong key, nonce, extra data or ciphertext all end here and cannot be told apart.
    return fail(bad_argument("authentication tag mismatch"));
  }
  return out;
}

// --- Randomness ------------------------------------------------------------------

Status<> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // An empty span makes no system call. On failure the front part of out may already be
  // overwritten.
  while (done < out.size()) {
    // Large requests may come back short; signals may interrupt before any byte.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(internal(fmt::format("getrandom: {}", std::strerror(errno))));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  QUELVO_TRY_VOID(fill_random(out));
  return out;
}

Status<std::string> random_uuid_v4() {
  std::array<std::uint8_t, 16> b;
  QUELVO_TRY_VOID(fill_random(b));
  // Byte 6 keeps its low half and byte 8 its low six bits: 0xAB becomes 0x4B and 0xC5 becomes
  // 0x85. That leaves 122 of the 128 bits random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits: 32 digits
    // and 4 dashes make the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 0x0F];
  }
  return s;
}

}  // namespace quelvo::crypto
