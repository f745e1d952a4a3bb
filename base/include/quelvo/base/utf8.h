#pragma once
// Well-formed UTF-8 (shortest forms only, no surrogates, nothing past
// U+10FFFF), checked or repaired in one place; and Unicode white space (the
// White_Space property) found in it.

#include <cstddef>
#include <string>
#include <string_view>

namespace quelvo::utf8 {

bool is_valid(std::string_view bytes);

// How much of text that arrives in pieces is whole: `length` is the length of
// the longest well-formed prefix; `can_complete` says whether the bytes after
// it are the beginning of a character that more bytes can still finish (a
// reader waits for them), rather than ill-formed or nothing at all.
struct ValidPrefix {
  std::size_t length = 0;
  bool can_complete = false;
  bool operator==(const ValidPrefix&) const = default;
};
ValidPrefix valid_prefix(std::string_view bytes);

// `bytes` with each maximal ill-formed part replaced by U+FFFD, as a
// decoder that never fails reads them.
std::string lossy(std::string_view bytes);

// Whether `c` has the White_Space property: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// Zero-width characters (U+200B, U+FEFF) are not white space.
bool is_unicode_space(char32_t c);

// Whether `text` is empty or holds only Unicode white space. Ill-formed
// bytes are never white space (an overlong form of a space included).
bool is_blank(std::string_view text);

// `text` without the Unicode white space at either end. Ill-formed bytes
// are never white space: they stay, and trimming at the other end goes on
// past them.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace quelvo::utf8
