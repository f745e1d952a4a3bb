#pragma once
// Code points of well-formed UTF-8 (the texts here have been through
// utf8::lossy already).

#include <string>
#include <string_view>
#include <vector>

namespace quelvo::device_profile::detail {

struct CodePoint {
  char32_t value;
  std::size_t offset, length;  // its bytes in the text
};

inline std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({c, i, n});
    i += n;
  }
  return out;
}

}  // namespace quelvo::device_profile::detail
