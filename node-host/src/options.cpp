/*
 * Looks up words of a command line and turns text into numbers or bytes. The two lookups scan the
 * stored words in order, while the parsers are free functions without shared state. Each parser
 * takes its whole text or refuses it: a stray character or an overflow never yields a partial
 * value. Only the epoch parser says why it refused; the others answer with an empty optional.
 */
#include "quelvo/node_host/options.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace quelvo::node_host {

bool Args::flag(std::string_view name) const {
  return std::any_of(words_.begin(), words_.end(), [&](const std::string& w) { return w == name; });
}

std::optional<std::string> Args::value(std::string_view name) const {
  auto it = std::find(words_.begin(), words_.end(), name);
  // A name that is the last word has no value. Otherwise the next word is taken as it stands, even
  // if it looks like an option: in "--a --b", the value of "--a" is "--b".
  if (it == words_.end() || it + 1 == words_.end()) return std::nullopt;
  return *(it + 1);
}

std::optional<std::uint64_t> parse_handle_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // One leading plus is gone by now, so "+7" reads as 7, while "++7", "-7" and "+" are refused
  // here.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The text is all digits by now, so what fails here is a number above 2^64 - 1.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

Result<std::int64_t, std::string> parse_epoch_ms(std::string_view text) {
  if (text.empty()) return fail(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(std::string("invalid digit found in string"));
  }
  // Accumulate in the negative range so that the minimum reads too.
  std::int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    // The division rounds toward zero, which makes this the exact bound for v * 10 - d. With v at
    // -922337203685477580, a digit 8 passes and gives the minimum, while for a 9 the bound is
    // -922337203685477579 and the number is refused before it can overflow.
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
      return fail(std::string(negative ? "number too small to fit in target type"
                                       : "number too large to fit in target type"));
    }
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so an unsigned 9223372036854775808 must be refused
    // before the negation.
    if (v == std::numeric_limits<std::int64_t>::min()) return fail(std::string("number too large to fit in target type"));
    v = -v;
  }
  return v;
}

std::optional<std::vector<std::uint8_t>> parse_pubkey_hex(std::string_view text) {
  // The exact length keeps text[i + 1] in range below and makes the result 32 bytes.
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < 64; i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a3" gives 10 * 16 + 3 = 163.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace quelvo::node_host
