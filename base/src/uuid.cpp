/*
 * Turns the text forms of a UUID into its bytes and back. Parsing takes 32 hex digits or the
 * 36-character hyphenated form, bare, in braces or after "urn:uuid:", and does not look at version
 * or variant bits.
 */
#include "quelvo/base/uuid.h"

#include <fmt/format.h>

#include <span>

#include "quelvo/base/base64.h"

namespace quelvo::uuid {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Bytes, std::string> parse_uuid(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.starts_with('{')) {
    if (!s.ends_with('}')) return fail(std::string("unbalanced braces"));
    s = s.substr(1, s.size() - 2);
  }
  // The length alone picks the form, so a hyphen in a 32-character text is an invalid character.
  // Positions in the errors count from after the prefix or brace.
  const bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32) {
    return fail(fmt::format("invalid length: expected 32 or 36 characters, found {}", s.size()));
  }
  Bytes out{};
  std::size_t digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return fail(fmt::format("invalid group separator at position {}", i));
      continue;
    }
    const int v = hex_value(s[i]);
    if (v < 0) return fail(fmt::format("invalid character '{}' at position {}", s[i], i));
    // The even digit fills the high half of a byte and the odd one the low half: "a1" gives 0xA0,
    // then 0xA1.
    out[digits / 2] = static_cast<std::uint8_t>(out[digits / 2] | (digits % 2 == 0 ? v << 4 : v));
    ++digits;
  }
  return out;
}

std::string format_uuid(const Bytes& u) {
  const std::string h = hex::encode(std::span<const std::uint8_t>(u.data(), u.size()));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace quelvo::uuid
