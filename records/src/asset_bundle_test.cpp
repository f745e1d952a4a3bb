/*
 * Checks the capability record's two readers, one for text and one for parsed values, on both the
 * object and the array form. Refused input is compared by its exact error text, so a reworded
 * message or a shifted column fails here. Many object cases are built from one shared set of
 * required members. The last test runs accepted input through both readers and expects equal
 * records, and it expects the value reader's errors to have no position.
 */
#include "quelvo/records/asset_bundle.h"

#include <gtest/gtest.h>

namespace quelvo::records {
namespace {

using json::ErrorKind;

// The members alone, without braces. They are 69 characters long, and columns in the refusal table
// count on that: object_with("") gives 71 characters, so in the TrailingValue row the second
// object starts at column 73.
constexpr const char* kRequired = R"("bundle_id":"b","destination":"d","version":"1.0","bundle_size_max":0)";

std::string object_with(const std::string& extra) {
  return "{" + std::string(kRequired) + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(AssetBundleCapabilities, RequiredFieldsAloneLeaveEveryOptionalWithoutValue) {
  auto r = read_asset_bundle_capabilities(object_with(""));
  ASSERT_TRUE(r) << r.error().text();
  // bundle_size_max is left at its default here, so the comparison holds only while that default
  // is 0, the size kRequired gives.
  AssetBundleCapabilities want;
  want.bundle_id = "b";
  want.destination = "d";
  want.version = "1.0";
  EXPECT_EQ(*r, want);
}

TEST(AssetBundleCapabilities, ReadsEveryField) {
  auto r = read_asset_bundle_capabilities(object_with(
      R"("serve_path":"/s","public_hostname":"h.example","auto_start":true,"schedule":"0 * * * *",)"
      R"("entry":"main.js","script":{"sign":{"enabled":true}},"privileged":false,"policy":"device-bound",)"
      R"("unknown":[1,{"a":[]}])"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->serve_path, "/s");
  EXPECT_EQ(r->public_hostname, "h.example");
  EXPECT_EQ(r->auto_start, true);
  EXPECT_EQ(r->schedule, "0 * * * *");
  EXPECT_EQ(r->entry, "main.js");
  ASSERT_TRUE(r->script && r->script->sign);
  EXPECT_TRUE(r->script->sign->enabled);
  EXPECT_EQ(r->privileged, false);
  EXPECT_EQ(r->policy, "device-bound");
}

TEST(AssetBundleCapabilities, LargestSizeAndNullOptionalsRead) {
  // The size is 2^64 - 1, the largest a u64 holds; one that went through a double would come back
  // changed.
  auto r = read_asset_bundle_capabilities(
      R"({"bundle_id":"b","destination":"d","version":"v","bundle_size_max":18446744073709551615,"serve_path":null,"script":null})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->bundle_size_max, 18446744073709551615u);
  EXPECT_FALSE(r->serve_path);
  EXPECT_FALSE(r->script);
}

TEST(AssetBundleCapabilities, ArrayForm) {
  // Six elements are the shortest array taken: the two nulls stand for serve_path and
  // public_hostname, which cannot be left off, and the last six fields get no value, just as when
  // the object omits them.
  auto six = read_asset_bundle_capabilities(R"(["b","d","v",7,null,null])");
  auto object = read_asset_bundle_capabilities(R"({"bundle_id":"b","destination":"d","version":"v","bundle_size_max":7})");
  ASSERT_TRUE(six && object);
  EXPECT_EQ(*six, *object);
  // The script element is itself in array form, cut after its first field: [1,null] is the runtime
  // part and 1 its max_runtime_seconds.
  auto full = read_asset_bundle_capabilities(R"(["b","d","v",7,"/s","h",true,"@hourly","e.js",[[1,null]],true,"p"])");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->script->runtime.max_runtime_seconds, 1u);
  EXPECT_EQ(full->policy, "p");
}

// One row of input and the refusal it must give. The text is a std::string because some rows are
// put together by object_with when the table is built.
struct Refusal {
  const char* name;
  std::string text;
  ErrorKind kind;
  const char* message;
};

class AssetBundleRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(AssetBundleRefusal, RefusesWithTheKindAndText) {
  auto r = read_asset_bundle_capabilities(GetParam().text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GetParam().kind);
  EXPECT_EQ(r.error().text(), GetParam().message);
}

// A column points at the start of a value that does not fit, at the closing brace or bracket when
// something is missing, and one past the end when the input stops early. In SizeNegative the
// opening brace, the 17-character key with its quotes and the colon take 19 columns, so -1 starts
// at 20. That row also lacks required fields, but the bad value is refused before the missing ones
// are looked for. MissingInOrder lacks three fields and names the first in declared order.
INSTANTIATE_TEST_SUITE_P(
    Table, AssetBundleRefusal,
    testing::Values(
        Refusal{"SizeNegative", R"({"bundle_size_max":-1})", ErrorKind::invalid_value,
                "invalid value: integer `-1`, expected u64 at line 1 column 20"},
        Refusal{"SizeFraction", R"({"bundle_size_max":1.5})", ErrorKind::invalid_type,
                "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
        Refusal{"SizeAsText", R"({"bundle_size_max":"10"})", ErrorKind::invalid_type,
                "invalid type: string \"10\", expected u64 at line 1 column 20"},
        Refusal{"BundleIdNull", R"({"bundle_id":null})", ErrorKind::invalid_type,
                "invalid type: null, expected a string at line 1 column 14"},
        Refusal{"AutoStartAsText", object_with(R"("auto_start":"true")"), ErrorKind::invalid_type,
                "invalid type: string \"true\", expected a boolean at line 1 column 85"},
        Refusal{"Duplicate", object_with(R"("entry":"a","entry":"b")"), ErrorKind::duplicate_field,
                "duplicate field `entry` at line 1 column 84"},
        Refusal{"MissingInOrder", R"({"version":"v"})", ErrorKind::missing_field,
                "missing field `bundle_id` at line 1 column 15"},
        Refusal{"MissingSize", R"({"bundle_id":"b","destination":"d","version":"v"})", ErrorKind::missing_field,
                "missing field `bundle_size_max` at line 1 column 49"},
        Refusal{"FiveElements", R"(["b","d","v",7,null])", ErrorKind::invalid_length,
                "invalid length 5, expected struct AssetBundleCapabilities with 12 elements at line 1 column 20"},
        Refusal{"ThirteenElements", R"(["b","d","v",7,null,null,null,null,null,null,null,null,1])",
                ErrorKind::trailing, "trailing characters at line 1 column 56"},
        Refusal{"NotARecord", "true", ErrorKind::invalid_type,
                "invalid type: boolean `true`, expected struct AssetBundleCapabilities at line 1 column 1"},
        Refusal{"ScriptRefusal", object_with(R"("script":{"fs":{}})"), ErrorKind::missing_field,
                "missing field `allow_read` at line 1 column 88"},
        Refusal{"TrailingValue", object_with("") + " {}", ErrorKind::trailing,
                "trailing characters at line 1 column 73"},
        Refusal{"Unterminated", R"({"bundle_id":"b")", ErrorKind::eof,
                "EOF while parsing an object at line 1 column 17"}),
    [](const testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

TEST(AssetBundleCapabilities, TrailingWhiteSpaceIsAccepted) {
  EXPECT_TRUE(read_asset_bundle_capabilities(object_with("") + " \n\t\r "));
}

// The value reader follows the text reader's rules, forms included; it differs
// only where the text layer adds something (positions, trailing text).
TEST(AssetBundleCapabilities, ParsedValueReadsBothFormsAndErrorsCarryNoPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads, and equal to the text reader's record
  };
  // A surplus element shows the difference: the text reader stops at the thirteenth and reports
  // trailing characters, while here the whole array is already parsed, so the error gives its
  // length, 13.
  const Case cases[] = {
      {"six elements", R"(["b","d","v",7,null,null])", ""},
      {"twelve elements with a nested array grant",
       R"(["b","d","v",7,"/s","h",true,"@hourly","e.js",[[1,null],[["r"],[]]],true,"p"])", ""},
      {"object with an array grant", object_with(R"("script":[[null,5],[["x"],[]]],"x":[1,{"y":2}])"), ""},
      {"thirteen elements", R"(["b","d","v",7,null,null,null,null,null,null,null,null,1])",
       "invalid length 13, expected fewer elements in array"},
      {"five elements", R"(["b","d","v",7,null])",
       "invalid length 5, expected struct AssetBundleCapabilities with 12 elements"},
      {"a string", R"("b")", "invalid type: string \"b\", expected struct AssetBundleCapabilities"},
      {"grant not a record", object_with(R"("script":5)"), "invalid type: integer `5`, expected struct Capabilities"},
      {"grant array too long", object_with(R"("script":[[null,null],[[],[]],[[]],false,false,null,null,null,null,1])"),
       "invalid length 10, expected fewer elements in array"},
      {"missing field", R"({"bundle_id":"b"})", "missing field `destination`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    auto r = parse_asset_bundle_capabilities(*v);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      auto from_text = read_asset_bundle_capabilities(c.text);
      ASSERT_TRUE(from_text) << from_text.error().text();
      EXPECT_EQ(*r, *from_text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_FALSE(r.error().position.known());
    }
  }

  // Equal results alone would not show a field that both readers drop, so values from the nested
  // arrays are checked here too.
  auto full = json::parse(R"(["b","d","v",7,"/s","h",true,"@hourly","e.js",[[1,null],[["r"],[]]],true,"p"])");
  auto r = parse_asset_bundle_capabilities(*full);
  ASSERT_TRUE(r && r->script);
  EXPECT_EQ(r->script->runtime.max_runtime_seconds, 1u);
  EXPECT_EQ(r->script->fs.allow_read, std::vector<std::string>{"r"});
  EXPECT_EQ(r->policy, "p");
}

}  // namespace
}  // namespace quelvo::records
