#include "quelvo/base/utf8.h"

#include <gtest/gtest.h>

namespace quelvo::utf8 {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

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

}  // namespace
}  // namespace quelvo::utf8
