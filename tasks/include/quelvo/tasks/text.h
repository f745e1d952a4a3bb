#pragma once
// Small text helpers the tasks feature shares: Unicode white space and
// character counts over UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace quelvo::tasks {

// Removes every Unicode white-space character (White_Space property) from
// both ends. Bytes that are not valid UTF-8 are kept as they are.
std::string_view trim_unicode(std::string_view text);

// Number of code points (a byte that starts no sequence counts as one).
std::size_t char_count(std::string_view text);

// The longest prefix holding at most `n` characters, cut between characters.
std::string_view text_prefix_chars(std::string_view text, std::size_t n);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_utf8(std::string_view text);

// ASCII letters to lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace quelvo::tasks
