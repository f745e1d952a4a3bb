/*
 * Computes SHA-256 through OpenSSL's EVP interface, either over one span in a single call or piece
 * by piece through a context, and writes bytes as lowercase hex. A stream's context is initialised
 * on construction and again after each finish, so one object can hash several messages in turn.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace quelvo::store_holder::detail {

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest out{};
  unsigned int len = 0;
  // Aborts because a zeroed digest returned on failure would look like a real one to the caller.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high nibble goes first, so 0x3f becomes "3f" and the text keeps the byte order.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// An allocation failure here leaves nothing sensible to answer; OpenSSL's
// SHA-256 cannot otherwise fail.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

Digest Sha256Stream::finish() {
  Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
  return out;
}

}  // namespace quelvo::store_holder::detail
