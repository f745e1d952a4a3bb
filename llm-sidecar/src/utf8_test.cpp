/*
 * Feeds byte pieces through the assembler and checks what each push hands back, so both the text
 * and the moment it comes out are pinned. A second test covers the one-shot form, which has no
 * next piece to wait for.
 */
#include "utf8.h"

#include <gtest/gtest.h>

#include "quelvo/base/utf8.h"

namespace quelvo::llm_sidecar {
namespace {

TEST(SidecarUtf8, AssemblerHoldsOnlyIncompleteTails) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"ascii passes at once", {"ab", "c"}, {"ab", "c"}},
      {"three-byte character split over two pieces", {"x\xE2\x82", "\xAC!"}, {"x", "\xE2\x82\xAC!"}},
      {"four-byte character byte by byte", {"\xF0", "\x9F", "\x98", "\x80"}, {"", "", "", "\xF0\x9F\x98\x80"}},
      {"a byte that never starts a character", {"a\xFF", "b"}, {"a\xEF\xBF\xBD", "b"}},
      {"a lead byte followed by a non-continuation", {"\xE2", "A"}, {"", "\xEF\xBF\xBD" "A"}},
      {"a cut character repaired, then a tail held", {"\xE2\x82z\xF0\x9F", "\x98\x80"},
       {"\xEF\xBF\xBD\xEF\xBF\xBDz", "\xF0\x9F\x98\x80"}},
      {"overlong and surrogate forms", {"\xC0\xAF\xED\xA0\x80"},
       {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    // A fresh assembler per row, since bytes held back from one row would otherwise lead the next
    // row's output.
    Utf8Assembler a;
    std::vector<std::string> got;
    for (const auto& p : c.pieces) got.push_back(a.push(p));
    EXPECT_EQ(got, c.out) << c.name;
    // Each output must be valid by itself: half a character leaked by one push and finished by the
    // next would look right only once joined.
    for (const auto& g : got) EXPECT_TRUE(utf8::is_valid(g)) << c.name;
  }
}

TEST(SidecarUtf8, SanitizeEndsAHeldTail) {
  // The literals are split because a hex escape takes in every hex digit after it, so the b would
  // become part of the \xFF escape.
  EXPECT_EQ(sanitize_utf8("a\xFF" "b\xE2"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quelvo::llm_sidecar
