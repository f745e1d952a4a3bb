/*
 * Turns the hex text given by the build into the 32 key bytes at compile time.
 */
#include "quelvo/signed_payload/pinned_key.h"

#include <string_view>

namespace quelvo::signed_payload {
namespace {

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, the high one first: "2f" gives 2 * 16 + 15 = 47.
constexpr BundleVerificationKey from_hex(std::string_view hex) {
  BundleVerificationKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(hex_digit(hex[2 * i]) * 16 + hex_digit(hex[2 * i + 1]));
  }
  return key;
}

constexpr std::string_view kHex = QUELVO_BUNDLE_VERIFICATION_KEY_HEX;
// from_hex reads positions 0 to 63 whatever the length of the text.
static_assert(kHex.size() == 64, "the pinned key is 64 hex digits");

constexpr BundleVerificationKey kKey = from_hex(kHex);

}  // namespace

const BundleVerificationKey& built_in_bundle_verification_key() { return kKey; }

}  // namespace quelvo::signed_payload
