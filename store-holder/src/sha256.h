#pragma once
// The holder's names for the project's SHA-256 (base/crypto, over OpenSSL EVP).

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"

namespace quelvo::store_holder::detail {

using Digest = crypto::Sha256Digest;
using Sha256Stream = crypto::Sha256;

inline Digest sha256(std::span<const std::uint8_t> bytes) { return crypto::sha256(bytes); }
inline std::string to_hex(std::span<const std::uint8_t> bytes) { return hex::encode(bytes); }

}  // namespace quelvo::store_holder::detail
