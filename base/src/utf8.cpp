#include "quelvo/base/utf8.h"

#include <cstddef>

namespace quelvo::utf8 {
namespace {

// Length of the well-formed sequence at s[i], or 0; then `prefix` holds the
// length of its maximal ill-formed part (the lead byte and the continuation
// bytes that still fit it, at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& prefix) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  prefix = 1;
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char next = byte(i + k);
    const bool fits = k == 1 ? next >= lo && next <= hi : (next & 0xC0) == 0x80;
    if (!fits) return 0;
    prefix = k + 1;
  }
  return n;
}

// The code point of the well-formed sequence of `n` bytes at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = byte(0) & kLeadBits[n];
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte(k) & 0x3F);
  return c;
}

// Whether a well-formed white-space character starts at s[i]; its length in `n`.
bool space_at(std::string_view s, std::size_t i, std::size_t& n) {
  std::size_t prefix = 0;
  n = sequence_at(s, i, prefix);
  return n != 0 && is_unicode_space(decode(s, i, n));
}

}  // namespace

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t prefix = 0;
    const std::size_t n = sequence_at(s, i, prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

ValidPrefix valid_prefix(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t part = 0;
    const std::size_t n = sequence_at(s, i, part);
    if (n == 0) {
      // Only a lead byte whose following bytes all fit can still become a
      // character, and only when the text ends inside it.
      const unsigned char lead = static_cast<unsigned char>(s[i]);
      return {i, lead >= 0xC2 && lead <= 0xF4 && i + part == s.size()};
    }
    i += n;
  }
  return {s.size(), false};
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t prefix = 1;
    const std::size_t n = sequence_at(s, i, prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view s) {
  for (std::size_t i = 0, n = 0; i < s.size(); i += n)
    if (!space_at(s, i, n)) return false;
  return true;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0, n = 0;
  while (begin < s.size() && space_at(s, begin, n)) begin += n;
  std::size_t end = s.size();
  // A well-formed sequence ending at `end` starts at the lead byte at most
  // four bytes back; no ill-formed part before it can reach into it, as a
  // lead byte always starts a part of its own.
  while (end > begin) {
    std::size_t cut = 0;
    for (std::size_t k = 1; k <= 4 && k <= end - begin; ++k) {
      if (space_at(s, end - k, n) && n == k) {
        cut = k;
        break;
      }
    }
    if (cut == 0) break;
    end -= cut;
  }
  return s.substr(begin, end - begin);
}

}  // namespace quelvo::utf8
