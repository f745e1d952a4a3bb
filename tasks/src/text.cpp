/*
 * Counts and cuts UTF-8 by code point, taking each non-continuation byte as a start without
 * validating the input.
 */
#include "quelvo/tasks/text.h"

#include "quelvo/base/utf8.h"

namespace quelvo::tasks {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string_view trim_unicode(std::string_view text) { return utf8::trim_unicode_space(text); }

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if (!is_continuation(static_cast<unsigned char>(c))) ++n;
  return n;
}

std::string_view text_prefix_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // Stopping at the next lead byte keeps sequences whole: "éa" with n = 1 returns at i = 2, both
    // bytes of é.
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

bool is_utf8(std::string_view s) { return utf8::is_valid(s); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes of multibyte characters fall outside A-Z and stay unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace quelvo::tasks
