#pragma once
// The assembler that turns token pieces into text without splitting a
// character (where a character is whole is base's utf8).

#include <cstddef>
#include <string>
#include <string_view>

namespace quelvo::llm_sidecar {

// Collects the bytes of generated pieces and hands out text that is always
// valid UTF-8. A truly incomplete character at the end is held back until the
// next piece; bytes that can never start or continue a character come out as
// U+FFFD at once, so nothing after them is held up.
class Utf8Assembler {
 public:
  // The text that is complete after `piece` was appended (maybe empty).
  std::string push(std::string_view piece);
  bool has_pending() const { return !pending_.empty(); }

 private:
  std::string pending_;
};

// `s` with every ill-formed sequence replaced by U+FFFD, read as the
// assembler reads it (an unfinished character at the end is one U+FFFD).
std::string sanitize_utf8(std::string_view s);

}  // namespace quelvo::llm_sidecar
