#pragma once
// SHA-256 through OpenSSL's EVP, which uses the CPU's SHA extensions: the
// unit tree hashes every stored byte, so it runs at the machine's own rate.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quelvo::store_holder::detail {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace quelvo::store_holder::detail
