#include "utf8.h"

#include "quelvo/base/utf8.h"

#include <cstdint>

namespace quelvo::llm_sidecar {
namespace {

// Length of the well-formed sequence at s[i], 0 when it is ill-formed, or -1
// when the bytes so far are a valid beginning but the text ends before it does.
int sequence_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (i + static_cast<std::size_t>(k) >= s.size()) return -1;
    const unsigned char cc = b(i + static_cast<std::size_t>(k));
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
  }
  return len;
}

std::uint32_t decode(std::string_view s, std::size_t i, int len) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
}

bool is_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return utf8::is_valid(s); }

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t first = 0;
  while (first < s.size()) {
    const int n = sequence_at(s, first);
    if (n <= 0 || !is_space(decode(s, first, n))) break;
    first += static_cast<std::size_t>(n);
  }
  std::size_t last = first;  // end of the last non-space character
  for (std::size_t i = first; i < s.size();) {
    const int n = sequence_at(s, i);
    if (n <= 0) return s.substr(first);
    i += static_cast<std::size_t>(n);
    if (!is_space(decode(s, i - static_cast<std::size_t>(n), n))) last = i;
  }
  return s.substr(first, last - first);
}

bool is_all_unicode_space(std::string_view s) { return trim_unicode_space(s).empty(); }

std::string Utf8Assembler::push(std::string_view piece) {
  pending_.append(piece);
  std::string out;
  std::size_t i = 0;
  while (i < pending_.size()) {
    const int n = sequence_at(pending_, i);
    if (n < 0) break;  // an incomplete character at the end: wait for more
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    out.append(pending_, i, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(n);
  }
  pending_.erase(0, i);
  return out;
}

}  // namespace quelvo::llm_sidecar

namespace quelvo::llm_sidecar {
std::string sanitize_utf8(std::string_view s) {
  Utf8Assembler a;
  std::string out = a.push(s);
  if (a.has_pending()) out.append("\xEF\xBF\xBD");
  return out;
}
}  // namespace quelvo::llm_sidecar
