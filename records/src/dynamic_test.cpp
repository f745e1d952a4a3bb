/*
 * Checks that free-form JSON is held sorted by key and written as one fixed text. The table test
 * runs text through parse, make_dynamic and write_dynamic; the second test looks at the members
 * directly.
 */
#include "quelvo/records/dynamic.h"

#include <gtest/gtest.h>

namespace quelvo::records {
namespace {

// keep_all lets repeated members through the parser, so make_dynamic has to settle them:
// {"a":1,"a":2} ends as {"a":2}. A parse failure is returned as text, so it shows up in the
// comparison.
std::string rewrite(std::string_view text) {
  auto v = json::parse(text, json::ReadOptions{json::kDefaultMaxDepth, json::Duplicates::keep_all});
  if (!v) return "error: " + v.error().text();
  return write_dynamic(make_dynamic(*v));
}

// Hand-made vectors for the text that capability values are signed as.
TEST(DynamicWriter, HandMadeVectors) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Keys sort by byte value, so "Z" (0x5A) precedes "z" (0x7A), while arrays keep their order. One
  // past the largest unsigned 64-bit integer turns into the double 1.8446744073709552e19, and -0
  // into -0.0.
  const Case cases[] = {
      {"null", "null"},
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {R"( { "z" : { "y" : 1 , "x" : [ { "d" : 0 , "c" : false } ] } , "Z" : "" } )",
       R"({"Z":"","z":{"x":[{"c":false,"d":0}],"y":1}})"},
      {R"({"a":1,"a":2,"b":{"c":[1],"c":[2]}})", R"({"a":2,"b":{"c":[2]}})"},
      {R"([3,2,1])", R"([3,2,1])"},
      {R"({"\u00e9":1,"e":2,"\u0080":3,"~":4})", "{\"e\":2,\"~\":4,\"\xc2\x80\":3,\"\xc3\xa9\":1}"},
      // Integers that fit 64 bits stay exact; everything else is a double.
      {"[0,-1,9223372036854775807,-9223372036854775808,18446744073709551615]",
       "[0,-1,9223372036854775807,-9223372036854775808,18446744073709551615]"},
      {"[18446744073709551616,1.0,0.5,-0,1e21,1E-7,1e16,1e15,123.456e2,0.00001,0.000001]",
       "[1.8446744073709552e19,1.0,0.5,-0.0,1e21,1e-7,1e16,1000000000000000.0,12345.6,0.00001,1e-6]"},
      {"[2.5e-324,1.7976931348623157e308,0.1,0.30000000000000004]",
       "[5e-324,1.7976931348623157e308,0.1,0.30000000000000004]"},
      // Only " and \ and control characters are escaped; / and 0x7F and UTF-8 are written as they are.
      {R"(["\"\\\/\b\f\n\r\t\u0001\u001f\u007f\u00e9\ud83d\ude00"])",
       "[\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xf0\x9f\x98\x80\"]"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite(c.in), c.out) << c.in;
}

TEST(DynamicValue, HeldSortedAndSetKeepsTheOrder) {
  json::Value v = make_dynamic(*json::parse(R"({"m":1,"c":2})"));
  dynamic_set(v, "k", json::Value::from_bool(true));
  dynamic_set(v, "z", json::Value());
  dynamic_set(v, "c", json::Value::from_i64(7));
  std::string keys;
  // The keys are joined before writing because write_dynamic sorts by itself and would hide a
  // misplaced insert.
  for (const auto& m : v.members()) keys += m.key;
  EXPECT_EQ(keys, "ckmz");
  EXPECT_EQ(write_dynamic(v), R"({"c":7,"k":true,"m":1,"z":null})");
}

}  // namespace
}  // namespace quelvo::records
