#include "utf8.h"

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

}  // namespace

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
