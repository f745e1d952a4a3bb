/*
 * Pins the exact text that the string escaper, the Value writers and the streaming Writer produce.
 * Most Value inputs are parsed from literals with repeated keys kept, so the tests also settle
 * what each key order does with repeats. Some outputs are parsed again and compared as values,
 * which covers the reader and equality too. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quelvo/base/json.h"

namespace quelvo::json {
namespace {

Value value_of(std::string_view text) {
  // Repeats are kept so that they reach the writers. A text that does not parse marks the test as
  // failed and yields null, so the test runs on.
  auto v = parse(text, {kDefaultMaxDepth, Duplicates::keep_all});
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(Quoted, EscapesOnlyWhatJsonNeeds) {
  struct Row {
    // A std::string, not a char pointer, since one row holds a zero byte and gives its length of 4
    // explicitly.
    std::string in;
    const char* out;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const Row& r : rows) EXPECT_EQ(quote(r.in), r.out);
}

TEST(WriteValue, ReadingOrderOrSortedByBytes) {
  // Repeats b at the top level, nests an object inside an array, and has a negative zero, whose
  // sign must survive as -0.0.
  Value v = value_of(R"({"b":1,"a":[true,null,{"y":"\u0007","x":-0}],"b":{"é":1,"ab":2,"B":3,"a":4,"":5}})");
  EXPECT_EQ(write(v), R"({"b":1,"a":[true,null,{"y":"\u0007","x":-0.0}],"b":{"é":1,"ab":2,"B":3,"a":4,"":5}})");
  // The first b is gone. Keys follow byte values: the empty key, B (0x42), a (0x61), ab, then é,
  // whose first UTF-8 byte is 0xc3.
  EXPECT_EQ(write_sorted(v), R"({"a":[true,null,{"x":-0.0,"y":"\u0007"}],"b":{"":5,"B":3,"a":4,"ab":2,"é":1}})");
  EXPECT_EQ(write(v, {.keys = KeyOrder::sorted}), write_sorted(v));
  EXPECT_EQ(write_sorted(Value()), "null");
  EXPECT_EQ(write_sorted(Value::object()), "{}");
}

TEST(WriteValue, SortedValueWritesAsTheSortedWriter) {
  // The repeated keys cover both merging and depth: in the third text the last k wins and its own
  // members still have to be sorted, giving r before s.
  const char* docs[] = {
      R"({"b":1,"a":[true,null,{"y":"\u0007","x":-0}],"b":{"é":1,"ab":2,"B":3,"a":4,"":5}})",
      R"([{"z":1,"a":[{"y":0,"x":1}],"z":2},[],{}])",
      R"({"k":{"q":1,"p":2},"k":{"s":3,"r":4}})",
      R"("text")",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    Value v = value_of(doc);
    // Taken before sort_keys, which changes v in place.
    const std::string expected = write_sorted(v);
    v.sort_keys();
    EXPECT_EQ(write(v), expected);
  }
}

TEST(WriteValue, ArrayOfTextsKeepsTheirOrder) {
  EXPECT_EQ(write(Value::from_strings({})), "[]");
  EXPECT_EQ(write(Value::from_strings({"b", "", "a\""})), R"(["b","","a\""])");
}

TEST(WriteValue, IntegersAsReadOtherNumbersShortest) {
  // The third number is the largest unsigned 64-bit integer and keeps its digits. The fourth is
  // one more, fits no integer type and comes out as a rounded double. 1e2 is written 100.0, so it
  // still reads as a non-integer.
  Value v = value_of("[0, -7, 18446744073709551615, 18446744073709551616, 1.50, 1e2, 2.5E16, 0.000001]");
  EXPECT_EQ(write(v), "[0,-7,18446744073709551615,1.8446744073709552e19,1.5,100.0,2.5e16,1e-6]");
  // This style adds a plus to positive exponents; 1e-6 stays the same.
  EXPECT_EQ(write(v, {.floats = FloatStyle::signed_exponent}),
            "[0,-7,18446744073709551615,1.8446744073709552e+19,1.5,100.0,2.5e+16,1e-6]");
  Value built = Value::array().push(Value::from_double(std::nan(""))).push(Value::from_double(16.0));
  // Asking for a failure has no effect here, because write turns non-finite numbers into null.
  EXPECT_EQ(write(built, {.non_finite = NonFinite::fail}), "[null,16.0]");
}

TEST(WriteValue, SignedTextOfCapabilities) {
  // The received spacing and order do not change the signed bytes.
  const char* a = R"({"b": 1, "a": [true, null]})";
  const char* b = "{\n  \"a\" : [ true , null ] ,\"b\":1 }";
  // Both texts hold the same data, so they must give identical bytes whatever their spacing and
  // member order.
  EXPECT_EQ(write_sorted(value_of(a)), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(write_sorted(value_of(a)), write_sorted(value_of(b)));
}

TEST(WriteValue, RoundTripsThroughTheReader) {
  const char* docs[] = {
      R"({"a":[1,2.5,"x\n",{"b":null}],"c":false,"d":-1.5e-7,"e":"\u0000é😀"})",
      R"([[],{},[{}],"",0.1,1e21,-9223372036854775808])",
  };
  for (const char* doc : docs) {
    Value v = value_of(doc);
    std::string once = write(v);
    // Holds because these texts are already in the writer's own form: no spaces, shortest numbers,
    // and no escapes beyond the needed ones.
    EXPECT_EQ(once, doc) << "canonical input comes back byte for byte";
    EXPECT_EQ(value_of(once), v);
    // Indented text differs in bytes, so it is compared as a value after being read back.
    EXPECT_EQ(value_of(write(v, {.indent = 2})), v);
  }
}

TEST(Writer, RecordsInDeclarationOrder) {
  // An empty optional is written as null by field and left out, key included, by field_if.
  std::optional<std::string> none;
  std::optional<std::uint64_t> after = 12;
  Writer w;
  w.begin_object()
      .field("text", "hi \"you\"")
      .field("cancelled", false)
      .field("tokens", std::uint32_t{7})
      .field("offset", std::int64_t{INT64_MIN})
      .field("big", std::uint64_t{UINT64_MAX})
      .field("temperature", 0.7f)
      .field("ratio", 16.0)
      .field("label", none)
      .field_if("skipped", none)
      .field_if("stopped_after_us", after)
      .field("list", std::vector<std::string>{"a", "b"})
      .field("schema", value_of(R"({"z":1,"a":2})"));
  // This end_object closes the nested object; the outer one stays open until the separate call
  // below.
  w.key("nested").begin_object().field("n", Value()).end_object();
  w.key("empty").begin_array().end_array();
  w.end_object();
  auto text = std::move(w).finish();
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            R"({"text":"hi \"you\"","cancelled":false,"tokens":7,"offset":-9223372036854775808,)"
            R"("big":18446744073709551615,"temperature":0.699999988079071,"ratio":16.0,"label":null,)"
            R"("stopped_after_us":12,"list":["a","b"],"schema":{"z":1,"a":2},"nested":{"n":null},"empty":[]})");
}

TEST(Writer, FramesWithATagFirstAndASortedValue) {
  // Sorting applies inside a written Value, where index moves ahead of score. Fields streamed by
  // hand stay in call order.
  Writer w({.floats = FloatStyle::signed_exponent, .keys = KeyOrder::sorted});
  w.begin_object().field("type", "result").field("value", value_of(R"({"score":2.5e16,"index":0})")).end_object();
  EXPECT_EQ(std::move(w).take(), R"({"type":"result","value":{"index":0,"score":2.5e+16}})");
}

TEST(Writer, NonFiniteNumbersAreNullOrAFailure) {
  const double nan = std::nan("");
  Writer lenient;
  // By default both NaN and infinity become null, and finish still succeeds.
  lenient.begin_array().number(nan).number(std::numeric_limits<double>::infinity()).end_array();
  EXPECT_EQ(*std::move(lenient).finish(), "[null,null]");

  Writer strict({.non_finite = NonFinite::fail});
  strict.begin_object().field("v", static_cast<float>(nan)).end_object();
  // The chain ran to its end despite the NaN; the error shows up here.
  auto r = std::move(strict).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::unwritable);

  // One array is still open, so finish refuses the text.
  Writer open;
  open.begin_array().integer(1);
  EXPECT_EQ(std::move(open).finish().error().kind, ErrorKind::unwritable);
}

TEST(Writer, PrettyTextWithTwoSpaces) {
  Writer w({.indent = 2});
  w.begin_object()
      .field("version", 3)
      .field("storage_class", "")
      .field("max_repair_bandwidth_fraction", 0.0)
      .field("allowed_gateways", std::vector<std::string>{"https://a", "https://b"})
      .field("none", std::vector<std::string>{})
      .field("map", Value::object())
      .field("nested", value_of(R"({"k":[1,{}]})"))
      .end_object();
  // Empty arrays and objects stay on one line even when indenting. The nested Value goes on from
  // the writer's current depth, so the items of k stand at depth three, six spaces in.
  EXPECT_EQ(std::move(w).take(),
            "{\n"
            "  \"version\": 3,\n"
            "  \"storage_class\": \"\",\n"
            "  \"max_repair_bandwidth_fraction\": 0.0,\n"
            "  \"allowed_gateways\": [\n"
            "    \"https://a\",\n"
            "    \"https://b\"\n"
            "  ],\n"
            "  \"none\": [],\n"
            "  \"map\": {},\n"
            "  \"nested\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(write(value_of("[]"), {.indent = 2}), "[]");
  EXPECT_EQ(write(value_of("[1]"), {.indent = 4}), "[\n    1\n]");
}

}  // namespace
}  // namespace quelvo::json
