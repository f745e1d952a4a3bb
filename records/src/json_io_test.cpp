#include "quelvo/records/json_io.h"

#include <gtest/gtest.h>

namespace quelvo::records {
namespace {

TEST(Utf8, ValidityAndLossyReplacement) {
  EXPECT_TRUE(valid_utf8("plain / \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  struct Case {
    std::string in;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82", r},                  // a truncated sequence is one replacement
      {"\xe2\x82" "x", r + "x"},
      {"\xed\xa0\x80", r + r + r},      // a surrogate: the lead byte alone is ill-formed
      {"\xc0\xaf", r + r},              // overlong
      {"\xf4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(valid_utf8(c.in));
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
  }
}

}  // namespace
}  // namespace quelvo::records
