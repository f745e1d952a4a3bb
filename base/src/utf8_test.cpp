/*
 * Runs the UTF-8 helpers over tables of byte strings written out by hand: validity, repair with
 * U+FFFD, the valid prefix, the white-space set, and blank and trim. The tests share no state, so
 * they can run in any order. Where the rows are structs, SCOPED_TRACE puts the name of the row
 * into a failure message, so a new edge case needs only one more named row.
 */
#include "quelvo/base/utf8.h"

#include <gtest/gtest.h>

namespace quelvo::utf8 {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  bool valid;
  // Holds one U+FFFD for each maximal ill-formed part, which may be one byte or several.
  std::string lossy;
};

// E0 80 AF gives three replacements: after E0 the second byte has to be A0 to BF, so E0 is a part
// alone, and 80 and AF are continuation bytes without a lead. F0 9F 98 before "z" gives one, as
// those three bytes fit together until "z" breaks the sequence.
TEST(Utf8, ChecksAndRepairsByMaximalParts) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"ascii", "abc", true, "abc"},
      {"two three four bytes", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"overlong two-byte", "\xC0\xAF", false, r + r},
      {"overlong three-byte", "\xE0\x80\xAF", false, r + r + r},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"truncated at the end", "a\xE2\x82", false, "a" + r},
      {"truncated before ascii", "\xF0\x9F\x98z", false, r + "z"},
      {"lone continuation", "\x80x", false, r + "x"},
      {"empty", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid(c.bytes), c.valid);
    EXPECT_EQ(lossy(c.bytes), c.lossy);
  }
}

// The flag is true only when the text ends inside a character that more bytes could complete. E2
// 82 at the end can still become U+20AC; E2 82 before "z" cannot, and neither can E0 80, since no
// third byte mends an overlong start.
TEST(Utf8, ValidPrefixTellsAnUnfinishedCharacterFromAnIllFormedOne) {
  struct PrefixCase {
    const char* name;
    std::string bytes;
    ValidPrefix want;
  };
  const std::vector<PrefixCase> cases = {
      {"empty", "", {0, false}},
      {"whole text", "a\xC3\xBC\xE2\x82\xAC", {6, false}},
      {"two-byte lead at the end", "a\xC3", {1, true}},
      {"three-byte character cut after two bytes", "ab\xE2\x82", {2, true}},
      {"four-byte character cut after three bytes", "\xF0\x9F\x98", {0, true}},
      {"cut character followed by more text", "\xE2\x82z", {0, false}},
      {"lone continuation at the end", "a\x80", {1, false}},
      {"byte that is never a lead", "a\xFF", {1, false}},
      {"overlong lead at the end", "\xC0", {0, false}},
      {"beginning of an overlong form", "\xE0\x80", {0, false}},
      {"beginning of a surrogate", "\xED\xA0", {0, false}},
      {"beginning of a form past U+10FFFF", "\xF4\x90", {0, false}},
      {"ill-formed before an unfinished character", "\xFF" "a\xE2", {0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_prefix(c.bytes), c.want);
  }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2005,
                             0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Since C++20 a char stream has no usable operator for char32_t, hence the cast.
  for (char32_t c : spaces) EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  // Values right beside the ranges, such as 0x08 and 0x0E around 0x09 to 0x0D, catch a bound that
  // is off by one.
  const char32_t others[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84,   0x86,   0x9F,   0x167F, 0x1FFF,
                             0x200B, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (char32_t c : others) EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Utf8, BlankAndTrimDecodeStrictly) {
  struct SpaceCase {
    const char* name;
    std::string text;
    bool blank;
    std::string trimmed;
  };
  const std::vector<SpaceCase> cases = {
      {"empty", "", true, ""},
      {"ascii space and controls", " \t\r\n\v\f", true, ""},
      {"every multi-byte form", "\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000", true, ""},
      {"both ends, inner space kept", " \t\u3000ab c\u00A0\r\n", false, "ab c"},
      {"inner wide space kept", "\u3000{\u2003}\u2028\u0085", false, "{\u2003}"},
      {"zero-width space is text", " \u200B ", false, "\u200B"},
      {"byte order mark is text", "\uFEFFx", false, "\uFEFFx"},
      {"a character sharing a space's lead byte", "\u2030 ", false, "\u2030"},
      {"four-byte character at the end", " \U0001F600", false, "\U0001F600"},
      {"overlong space is not space", "\xC0\xA0x\xC0\xA0", false, "\xC0\xA0x\xC0\xA0"},
      {"overlong three-byte space", "\xE0\x80\xA0", false, "\xE0\x80\xA0"},
      {"truncated space at the end", " a\xE3\x80", false, "a\xE3\x80"},
      {"ill-formed inside, both ends trimmed", " \xFF \u3000", false, "\xFF"},
      {"lone continuation before a space", "x\x80\u00A0", false, "x\x80"},
      {"space continuation bytes alone", "\x80\x80", false, "\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_blank(c.text), c.blank);
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace quelvo::utf8
