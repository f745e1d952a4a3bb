/*
 * Checks how capability grants are read, which input is refused and how the result is written
 * back. Most accepted input goes through caps_text, which reads and rewrites it, so one comparison
 * covers both directions. Refusals are rows of a table run by a parameterized test. The last test
 * repeats the array cases on values parsed beforehand, where one error differs from that of the
 * text reader.
 */
#include "quelvo/records/capabilities.h"

#include <gtest/gtest.h>

#include "quelvo/records/dynamic.h"

namespace quelvo::records {
namespace {

using json::ErrorKind;

// A failed read returns its error as text, so a comparison with expected JSON fails and shows the
// reason in the test output.
std::string caps_text(const std::string& text) {
  auto c = read_capabilities(text);
  if (!c) return "error: " + c.error().text();
  return write_dynamic(capabilities_to_json_value(*c));
}

// Pins the smallest output: both limits as null, the lists empty, both flags false, and no key for
// llm, scrape, sign or pause.
TEST(Capabilities, EmptyGrantReadsWithDefaultsAndWritesEveryBlock) {
  auto c = read_capabilities("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, Capabilities{});
  EXPECT_EQ(write_dynamic(capabilities_to_json_value(*c)),
            R"({"allow_child_process":false,"allow_native_modules":false,"fs":{"allow_read":[],"allow_write":[]},)"
            R"("net":{"allow_outbound":[]},"runtime":{"max_memory_mb":null,"max_runtime_seconds":null}})");
}

// The input is deliberately out of order, and the expected text is sorted inside the blocks as
// well as at the top. The memory limit is 2^64 - 1, which a double cannot hold exactly, so it must
// stay an integer all the way through. Flags given as false, such as rerank, must survive too.
TEST(Capabilities, FullGrantWritesMembersSortedAtEveryLevel) {
  const char* text = R"({"runtime":{"max_runtime_seconds":60,"max_memory_mb":18446744073709551615},
      "fs":{"allow_read":["/a"],"allow_write":["/b","/c"]},"net":{"allow_outbound":["x.example:443"]},
      "allow_native_modules":true,"allow_child_process":false,
      "llm":{"enabled":false,"generate":true,"load_models":true,"allowed_models":["m"],"auto_load":true,"embed":true,"rerank":false},
      "scrape":{"enabled":true,"allow_outbound":["*"]},"sign":{"enabled":true},"pause":{"enabled":false}})";
  EXPECT_EQ(caps_text(text),
            R"({"allow_child_process":false,"allow_native_modules":true,"fs":{"allow_read":["/a"],"allow_write":["/b","/c"]},)"
            R"("llm":{"allowed_models":["m"],"auto_load":true,"embed":true,"enabled":false,"generate":true,"load_models":true,"rerank":false},)"
            R"("net":{"allow_outbound":["x.example:443"]},"pause":{"enabled":false},)"
            R"("runtime":{"max_memory_mb":18446744073709551615,"max_runtime_seconds":60},)"
            R"("scrape":{"allow_outbound":["*"],"enabled":true},"sign":{"enabled":true}})");
}

TEST(Capabilities, OptionalBlocksAndFlags) {
  // llm null is no block; an empty llm object writes only its plain members.
  EXPECT_EQ(caps_text(R"({"llm":null})"), caps_text("{}"));
  auto c = read_capabilities(R"({"llm":{}})");
  // An empty object must still create the block; only null or a missing key means there is none.
  ASSERT_TRUE(c && c->llm);
  json::Value written = capabilities_to_json_value(*c);
  // find gives a null pointer for a missing key, so this must hold before the result is
  // dereferenced below.
  ASSERT_NE(written.find("llm"), nullptr);
  EXPECT_EQ(write_dynamic(*written.find("llm")),
            R"({"allowed_models":[],"auto_load":false,"generate":false,"load_models":false})");
  // Inside a present block, a null flag reads the same as one that was left out.
  c = read_capabilities(R"({"llm":{"enabled":null}})");
  ASSERT_TRUE(c && c->llm);
  EXPECT_FALSE(c->llm->enabled.has_value());
  // The two limits are independent: a null for one must not disturb the other.
  c = read_capabilities(R"({"runtime":{"max_runtime_seconds":null,"max_memory_mb":5}})");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->runtime.max_runtime_seconds);
  EXPECT_EQ(c->runtime.max_memory_mb, 5u);
}

// A caller can extend the written value, and the new key lands in its sorted place, not at the
// end. The keys are read from the members directly, so the order is shown to be in the value
// itself and not made by the text writer.
TEST(Capabilities, CallersAddPrivilegedBetweenPauseAndRuntime) {
  Capabilities c;
  c.pause = PauseCaps{true};
  json::Value v = capabilities_to_json_value(c);
  ASSERT_TRUE(v.is_object());
  dynamic_set(v, "privileged", json::Value::from_bool(true));
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"allow_child_process", "allow_native_modules", "fs", "net", "pause",
                                            "privileged", "runtime"}));
}

TEST(Capabilities, ArrayFormsInText) {
  // Blocks that default every member may be short; the others may not.
  EXPECT_EQ(caps_text(R"([[1,2],[["r"],[]],[["o"]],true])"),
            R"({"allow_child_process":false,"allow_native_modules":true,"fs":{"allow_read":["r"],"allow_write":[]},)"
            R"("net":{"allow_outbound":["o"]},"runtime":{"max_memory_mb":2,"max_runtime_seconds":1}})");
  EXPECT_EQ(caps_text("[]"), caps_text("{}"));
  // Position 0 is enabled, where null leaves it unset, and position 1 is generate, so this equals
  // an object that names generate alone.
  EXPECT_EQ(caps_text(R"({"llm":[null,true]})"), caps_text(R"({"llm":{"generate":true}})"));
}

// One row of the refusal table. The name becomes part of the test name, so it must be unique and
// hold only letters, digits and underscores.
struct Refusal {
  const char* name;
  const char* text;
  ErrorKind kind;
  const char* message;
};

class CapabilitiesRefusal : public testing::TestWithParam<Refusal> {};

// The kind and the message are compared separately, since callers may depend on either one.
TEST_P(CapabilitiesRefusal, RefusesWithTheKindAndText) {
  auto c = read_capabilities(GetParam().text);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, GetParam().kind);
  EXPECT_EQ(c.error().message, GetParam().message);
}

// Where two members are missing, the first one bound is reported, as FsEmpty shows.
// FsCamelCaseIsUnknown gets the same message because the misspelt key is skipped like any unknown
// one. A limit of 1.5 has the wrong type, while -1 is an integer with a value out of range, so the
// kinds differ. Arrays too short for their required members report the length found and the length
// expected.
INSTANTIATE_TEST_SUITE_P(
    Table, CapabilitiesRefusal,
    testing::Values(
        Refusal{"FsEmpty", R"({"fs":{}})", ErrorKind::missing_field, "missing field `allow_read`"},
        Refusal{"FsOnlyRead", R"({"fs":{"allow_read":[]}})", ErrorKind::missing_field, "missing field `allow_write`"},
        Refusal{"FsCamelCaseIsUnknown", R"({"fs":{"allowRead":[],"allow_write":[]}})", ErrorKind::missing_field,
                "missing field `allow_read`"},
        Refusal{"NetEmpty", R"({"net":{}})", ErrorKind::missing_field, "missing field `allow_outbound`"},
        Refusal{"RuntimeNull", R"({"runtime":null})", ErrorKind::invalid_type,
                "invalid type: null, expected struct RuntimeCaps"},
        Refusal{"FlagNull", R"({"allow_child_process":null})", ErrorKind::invalid_type,
                "invalid type: null, expected a boolean"},
        Refusal{"LimitFraction", R"({"runtime":{"max_runtime_seconds":1.5,"max_memory_mb":null}})",
                ErrorKind::invalid_type, "invalid type: floating point `1.5`, expected u64"},
        Refusal{"LimitNegative", R"({"runtime":{"max_runtime_seconds":-1,"max_memory_mb":null}})",
                ErrorKind::invalid_value, "invalid value: integer `-1`, expected u64"},
        Refusal{"ListOfNumbers", R"({"net":{"allow_outbound":[1]}})", ErrorKind::invalid_type,
                "invalid type: integer `1`, expected a string"},
        Refusal{"ListNotArray", R"({"net":{"allow_outbound":"x"}})", ErrorKind::invalid_type,
                "invalid type: string \"x\", expected a sequence"},
        Refusal{"DuplicateInBlock", R"({"sign":{"enabled":true,"enabled":false}})", ErrorKind::duplicate_field,
                "duplicate field `enabled`"},
        Refusal{"RuntimeShortArray", R"({"runtime":[1]})", ErrorKind::invalid_length,
                "invalid length 1, expected struct RuntimeCaps with 2 elements"},
        Refusal{"FsShortArray", R"({"fs":[[]]})", ErrorKind::invalid_length,
                "invalid length 1, expected struct FsCaps with 2 elements"},
        Refusal{"NetShortArray", R"({"net":[]})", ErrorKind::invalid_length,
                "invalid length 0, expected struct NetCaps with 1 element"},
        Refusal{"TooManyElements", R"({"pause":[true,false]})", ErrorKind::trailing, "trailing characters"},
        Refusal{"NotARecord", "5", ErrorKind::invalid_type, "invalid type: integer `5`, expected struct Capabilities"}),
    [](const testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

// Array forms must give equal structs whether the grant arrives as text or as a parsed value.
TEST(Capabilities, ParsedValuesTakeArraysAsTextDoes) {
  auto v = json::parse(R"({"runtime":[1,2],"sign":[true]})");
  ASSERT_TRUE(v);
  auto c = parse_capabilities(*v);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*c, *read_capabilities(R"({"runtime":[1,2],"sign":[true]})"));
  EXPECT_EQ(c->runtime.max_memory_mb, 2u);
  // The same input is in the refusal table, where the text reader says "trailing characters". With
  // a parsed value the full length is known, so the error names 2 elements.
  auto longer = json::parse(R"({"pause":[true,false]})");
  ASSERT_TRUE(longer);
  c = parse_capabilities(*longer);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "invalid length 2, expected fewer elements in array");
  // The unknown member holds a nested array and object, which must be passed over whole without
  // upsetting the fs block.
  auto ok = json::parse(R"({"fs":{"allow_read":["a"],"allow_write":[]},"extra":[1,{"x":null}]})");
  ASSERT_TRUE(ok);
  auto d = parse_capabilities(*ok);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->fs.allow_read, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace quelvo::records
