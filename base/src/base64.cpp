/*
 * Turns bytes into base64 or hex text and back. Base64 encoding and decoding share two symbol
 * strings, from which the reverse lookup tables are built at compile time. The strict decoder
 * first measures the run of symbols and the padding, then checks lengths and leftover bits, and
 * only then converts; the lenient one checks symbols up to the first '=' and converts directly.
 * Base64 faults carry a kind and a position, while hex faults are BAD_ARGUMENT errors with a
 * message.
 */
#include "quelvo/base/base64.h"

#include <fmt/format.h>

#include <array>

namespace quelvo::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

// Inverts a symbol string: t['A'] is 0 and t['B'] is 1 in both alphabets, and characters outside
// the alphabet keep -1.
constexpr Table make_table(std::string_view symbols) {
  Table t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < symbols.size(); ++i) t[static_cast<unsigned char>(symbols[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

const Table& table_for(Alphabet a) { return a == Alphabet::standard ? kStandardTable : kUrlSafeTable; }

// The cast matters where char is signed: a byte such as 0xE9 would otherwise be a negative index.
int value_of(const Table& t, char c) { return t[static_cast<unsigned char>(c)]; }

std::unexpected<Fault> fault(FaultKind kind, std::size_t position) { return std::unexpected(Fault{kind, position}); }

// Decodes symbols already known to be in the alphabet; a partial last group
// contributes its whole bytes only.
std::vector<std::uint8_t> decode_symbols(const Table& t, std::string_view symbols) {
  std::vector<std::uint8_t> out;
  // Four symbols give three bytes; the 2 covers a last group of two or three symbols, which gives
  // one or two.
  out.reserve(symbols.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : symbols) {
    // acc holds the bits not yet written out. For "Zg", 25 and 32 make 25 * 64 + 32 = 1632 in 12
    // bits; shifting right by 4 gives 102, which is 'f', and the 4 bits left over are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(value_of(t, c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace

std::string_view name(FaultKind kind) {
  switch (kind) {
    case FaultKind::invalid_length: return "invalid length";
    case FaultKind::invalid_symbol: return "invalid symbol";
    case FaultKind::nonzero_trailing_bits: return "non-zero trailing bits";
    case FaultKind::invalid_padding_length: return "invalid padding length";
  }
  return "invalid base64";
}

std::string Fault::text() const { return fmt::format("{} at position {}", name(kind), position); }

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, bool pad) {
  const std::string_view symbols = alphabet == Alphabet::standard ? kStandard : kUrlSafe;
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += symbols[(v >> 18) & 63];
    out += symbols[(v >> 12) & 63];
    out += symbols[(v >> 6) & 63];
    out += symbols[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain, placed at the top of the 24 bits with zeros below. "fo" gives the
  // symbols 25, 38 and 60, "Zm8", and one '='.
  std::uint32_t v = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
  out += symbols[(v >> 18) & 63];
  out += symbols[(v >> 12) & 63];
  if (rest == 2) out += symbols[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

std::string encode(std::string_view bytes, Alphabet alphabet, bool pad) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), alphabet, pad);
}

Result<std::vector<std::uint8_t>, Fault> decode(std::string_view text, Alphabet alphabet, Padding padding) {
  const Table& t = table_for(alphabet);
  const std::size_t n = text.size();

  std::size_t d = 0;  // symbols before any padding
  while (d < n && value_of(t, text[d]) >= 0) ++d;
  std::size_t p = 0;  // '=' characters, all at the end
  if (d < n) {
    // Where padding is forbidden, '=' counts as a character outside the alphabet.
    if (text[d] != '=' || padding == Padding::forbidden) return fault(FaultKind::invalid_symbol, d);
    std::size_t e = d;
    while (e < n && text[e] == '=') ++e;
    // Padding is only padding at the very end; followed by anything it is misplaced.
    if (e < n) return fault(FaultKind::invalid_symbol, d);
    p = e - d;
  }

  // With optional padding, a single '=' is enough to demand the full padded form.
  const bool padded = padding == Padding::required || (padding == Padding::optional && p > 0);
  if (padded) {
    if (n % 4 != 0) return fault(FaultKind::invalid_length, n);
    // d % 4 of 2 needs two '=', 3 needs one and 0 none. "Z===" would pass the count, since 4 - 1
    // is 3, so a lone symbol is refused separately.
    if (d % 4 == 1 || p != (4 - d % 4) % 4) return fault(FaultKind::invalid_padding_length, d);
  } else if (d % 4 == 1) {
    return fault(FaultKind::invalid_length, n);
  }

  // The bits of the last symbol that do not reach a byte must be zero, or two
  // texts would decode to the same bytes.
  if (d % 4 == 2 || d % 4 == 3) {
    // Two symbols hold 12 bits for 8, leaving 4 unused; three hold 18 for 16, leaving 2. "Zh=="
    // fails because 'h' is 33 and 33 & 0x0F is 1.
    const int unused_mask = d % 4 == 2 ? 0x0F : 0x03;
    if ((value_of(t, text[d - 1]) & unused_mask) != 0) return fault(FaultKind::nonzero_trailing_bits, d - 1);
  }
  return decode_symbols(t, text.substr(0, d));
}

// Accepts missing or wrong padding, ignores whatever follows the first '=' and drops leftover
// bits, so several texts can give the same bytes.
Result<std::vector<std::uint8_t>, Fault> decode_lenient(std::string_view text, Alphabet alphabet) {
  const Table& t = table_for(alphabet);
  std::size_t d = 0;
  for (; d < text.size() && text[d] != '='; ++d) {
    if (value_of(t, text[d]) < 0) return fault(FaultKind::invalid_symbol, d);
  }
  return decode_symbols(t, text.substr(0, d));
}

}  // namespace quelvo::base64

namespace quelvo::hex {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Status<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail(make_error("BAD_ARGUMENT", "odd number of hex digits"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The first bad digit of the pair is the one reported: "0g" names position 1.
      return fail(make_error("BAD_ARGUMENT", fmt::format("invalid hex digit at position {}", hi < 0 ? i : i + 1)));
    }
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

// The length is compared before any digit is read, so a text that is both too short and malformed
// reports its length.
Status<std::vector<std::uint8_t>> decode(std::string_view text, std::size_t expected_bytes) {
  if (text.size() != expected_bytes * 2) {
    return fail(make_error("BAD_ARGUMENT",
                           fmt::format("expected {} bytes of hex, got {} characters", expected_bytes, text.size())));
  }
  return decode(text);
}

}  // namespace quelvo::hex
