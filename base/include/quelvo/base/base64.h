#pragma once
// Bytes as text: base64 (RFC 4648, standard and URL-safe alphabets) and hex.
//
// Two decoders on purpose. `decode` is strict, for everything that is signed,
// hashed or stored (one text, one byte sequence); `decode_lenient` is for
// readers that must take what other clients send (padding optional, leftover
// bits ignored).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/result.h"

namespace quelvo::base64 {

enum class Alphabet {
  standard,  // A-Z a-z 0-9 + /
  url_safe,  // A-Z a-z 0-9 - _
};

enum class Padding {
  required,   // length a multiple of four, '=' filling the last group
  optional,   // either form, but padding present must be complete
  forbidden,  // no '=' at all
};

enum class FaultKind {
  invalid_length,
  invalid_symbol,
  nonzero_trailing_bits,
  invalid_padding_length,
};

// What is wrong and where: `position` is the 0-based offset in the base64 text
// (for invalid_length: the offset where a character is missing or superfluous).
struct Fault {
  FaultKind kind = FaultKind::invalid_symbol;
  std::size_t position = 0;

  // e.g. "invalid symbol at position 12"
  std::string text() const;

  friend bool operator==(const Fault&, const Fault&) = default;
};

// "invalid length", "invalid symbol", "non-zero trailing bits", "invalid padding length".
std::string_view name(FaultKind kind);

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::standard,
                   bool pad = true);
std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::standard, bool pad = true);

// Exactly the canonical form: only the alphabet's symbols, padding as asked,
// no white space, unused bits of the last symbol zero. So every byte sequence
// has one accepted text.
Result<std::vector<std::uint8_t>, Fault> decode(std::string_view text,
                                                Alphabet alphabet = Alphabet::standard,
                                                Padding padding = Padding::required);

// Reads symbols until the first '=' (the rest of the text is not looked at);
// a character outside the alphabet before it is an invalid_symbol fault; bits
// that do not complete a byte are dropped.
Result<std::vector<std::uint8_t>, Fault> decode_lenient(std::string_view text,
                                                        Alphabet alphabet = Alphabet::url_safe);

}  // namespace quelvo::base64

namespace quelvo::hex {

// Lower-case, two digits per byte.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Digits of either case, an even count, nothing else. BAD_ARGUMENT with
// "odd number of hex digits" or "invalid hex digit at position {}".
Status<std::vector<std::uint8_t>> decode(std::string_view text);
// As decode, and the result must hold exactly `expected_bytes`:
// "expected {} bytes of hex, got {} characters" otherwise.
Status<std::vector<std::uint8_t>> decode(std::string_view text, std::size_t expected_bytes);

}  // namespace quelvo::hex
