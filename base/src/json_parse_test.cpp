/*
 * Checks the JSON reader and its Value tree from text to result. Tables pair a text with the error
 * kind and the place expected for it; other tests walk the parsed tree for positions, decoded
 * strings, number lexemes and member order. Parse options set the nesting limit and what becomes
 * of repeated keys, and several tests read one text under different options to show the
 * difference. The Value tests build trees by hand, or parse with repeats kept, so that equality
 * and drop_repeats can be seen apart from what parse does by itself.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quelvo/base/json.h"

namespace quelvo::json {
namespace {

// The innermost pair is an empty array, so nested_arrays(3) is "[[[]]]" and has exactly three
// levels. Zero levels give an empty text, which is no JSON document.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Parse, AcceptsStrictJsonWithWhiteSpaceAround) {
  const char* docs[] = {
      "null", " true ", "\t\r\nfalse\n", "0", "-0.5e+10", "1E-2", "\"\"", "[]", "{}", "[1,[2,[3]]]",
      R"({"a":{"b":[null,{}]},"c":"d"})", R"( { "a" : 1 , "b" : [ ] } )", "\"\\u00e9\\ud83d\\ude00\"",
      "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac\"",
  };
  // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
  // successful parse.
  for (const char* doc : docs) EXPECT_TRUE(parse(doc)) << doc << ": " << parse(doc).error().text();
}

TEST(Parse, RefusesWithKindAndPosition) {
  struct Row {
    const char* doc;
    ErrorKind kind;
    // Both count from 1. An end of input is placed one past the last character, so "[1," with its
    // three characters gives column 4.
    std::uint32_t line, column;
  };
  // The place tells what was refused. A literal fails at its first wrong character ("nulx" at 4),
  // and a bad escape at the character after the backslash or at the bad hex digit. A lone
  // surrogate fails at its backslash, ill-formed UTF-8 at the first byte of the sequence, and a
  // number too large for a double at its start. Text that merely stops early is eof, not syntax:
  // "1." ends too soon, while "1.e5" has a wrong character.
  const Row rows[] = {
      {"", ErrorKind::eof, 1, 1},
      {"   ", ErrorKind::eof, 1, 4},
      {"[1,", ErrorKind::eof, 1, 4},
      {"{\"a\":1", ErrorKind::eof, 1, 7},
      {"\"abc", ErrorKind::eof, 1, 5},
      {"tru", ErrorKind::eof, 1, 4},
      {"1 2", ErrorKind::trailing, 1, 3},
      {"{} x", ErrorKind::trailing, 1, 4},
      {"[1]\n]", ErrorKind::trailing, 2, 1},
      {"[1,]", ErrorKind::syntax, 1, 4},
      {"{\"a\":1,}", ErrorKind::syntax, 1, 8},
      {"{a:1}", ErrorKind::syntax, 1, 2},
      {"{\"a\" 1}", ErrorKind::syntax, 1, 6},
      {"[1 2]", ErrorKind::syntax, 1, 4},
      {"// c\n1", ErrorKind::syntax, 1, 1},
      {"01", ErrorKind::syntax, 1, 2},
      {"-", ErrorKind::eof, 1, 2},
      {"-a", ErrorKind::syntax, 1, 2},
      {"1.", ErrorKind::eof, 1, 3},
      {"1.e5", ErrorKind::syntax, 1, 3},
      {"1e", ErrorKind::eof, 1, 3},
      {".5", ErrorKind::syntax, 1, 1},
      {"+1", ErrorKind::syntax, 1, 1},
      {"1e400", ErrorKind::syntax, 1, 1},
      {"NaN", ErrorKind::syntax, 1, 1},
      {"nul", ErrorKind::eof, 1, 4},
      {"nulx", ErrorKind::syntax, 1, 4},
      {"True", ErrorKind::syntax, 1, 1},
      {"\"a\tb\"", ErrorKind::syntax, 1, 3},
      {"\"\\x\"", ErrorKind::syntax, 1, 3},
      {"\"\\u12G4\"", ErrorKind::syntax, 1, 6},
      {"\"\\ud83d\"", ErrorKind::syntax, 1, 2},
      {"\"\\ud83d\\u0041\"", ErrorKind::syntax, 1, 2},
      {"\"\\ude00\"", ErrorKind::syntax, 1, 2},
      {"\"\xff\"", ErrorKind::syntax, 1, 2},
      {"\"\xc0\xaf\"", ErrorKind::syntax, 1, 2},          // overlong "/"
      {"\"\xed\xa0\x80\"", ErrorKind::syntax, 1, 2},      // a surrogate in UTF-8
      {"\"\xf4\x90\x80\x80\"", ErrorKind::syntax, 1, 2},  // past U+10FFFF
      {"\"ab\xe2\x82\"", ErrorKind::syntax, 1, 4},        // cut short
      {"\xef\xbb\xbf{}", ErrorKind::syntax, 1, 1},        // no byte-order mark
      {"{\n  \"a\": [1,\n        x]}", ErrorKind::syntax, 3, 9},
  };
  for (const Row& r : rows) {
    auto v = parse(r.doc);
    // ASSERT leaves the whole test at a wrongly accepted text, before error() is read from a
    // success; the EXPECT lines let the remaining rows run.
    ASSERT_FALSE(v) << r.doc;
    EXPECT_EQ(v.error().kind, r.kind) << r.doc << ": " << v.error().text();
    EXPECT_EQ(v.error().position, (Position{r.line, r.column})) << r.doc << ": " << v.error().text();
  }
}

TEST(Parse, ErrorTextEndsWithLineAndColumn) {
  auto v = parse("{\"a\":\n  tx}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "invalid literal at line 2 column 4");
  // An error with the default Position prints its message alone, which is how errors without a
  // place in a text appear.
  EXPECT_EQ((Error{ErrorKind::other, "no place", {}}).text(), "no place");
}

TEST(Parse, KeepsPositionsOfValuesKeysAndClosingBrackets) {
  auto v = parse("{\n  \"a\": [10, \"x\"],\n  \"b\": {}\n}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->position(), (Position{1, 1}));
  // The end position is that of the closing bracket itself, not the place after it. Errors about
  // missing fields or elements point there.
  EXPECT_EQ(v->end_position(), (Position{4, 1}));
  const Member& a = v->members()[0];
  EXPECT_EQ(a.key_position, (Position{2, 3}));
  EXPECT_EQ(a.value.position(), (Position{2, 8}));
  EXPECT_EQ(a.value.end_position(), (Position{2, 16}));
  EXPECT_EQ(a.value.items()[1].position(), (Position{2, 13}));
  EXPECT_EQ(v->members()[1].value.position(), (Position{3, 8}));
}

TEST(Parse, DecodesEscapesAndKeepsRawUtf8) {
  auto v = parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00 raw é")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 raw \xc3\xa9");
  auto zero = parse(R"("a\u0000b")");
  ASSERT_TRUE(zero);
  // The length is given because the constructor from a plain literal would stop at the zero byte
  // and compare with "a" only.
  EXPECT_EQ(zero->as_string(), std::string("a\0b", 3));
}

// A walk of its own reads a string in the middle of a text as parse would,
// and stands past it; any other text at the place is none.
TEST(Parse, StringAtAPlaceInTheText) {
  struct Row {
    const char* name;
    std::string text;
    // A byte offset from 0, which has to be that of the opening quote. In the first row the quote
    // of "v" is at 5 and its closing quote at 7, so reading ends at 8.
    std::size_t at;
    std::optional<std::string> value;
    std::size_t after;
  };
  const Row rows[] = {
      {"plain, mid-text", R"({"k":"v"})", 5, "v", 8},
      {"escapes and a pair", R"(["a\"\u00e9\ud83d\ude00",1])", 1, "a\"\xc3\xa9\xf0\x9f\x98\x80", 24},
      {"a key after a line feed", "{\n \"k\":1}", 3, "k", 6},
      {"no quote at the place", R"({"k":"v"})", 0, std::nullopt, 0},
      {"past the end", R"("")", 2, std::nullopt, 0},
      {"cut", R"("abc)", 0, std::nullopt, 0},
      {"lone surrogate", R"("\udc00")", 0, std::nullopt, 0},
      {"bad escape", R"("\x")", 0, std::nullopt, 0},
      {"control character", "\"a\tb\"", 0, std::nullopt, 0},
      {"ill-formed UTF-8", "\"\xc3(\"", 0, std::nullopt, 0},
  };
  for (const auto& r : rows) {
    // A copy, since read_string_at moves the offset it is given and the row is const.
    std::size_t at = r.at;
    EXPECT_EQ(read_string_at(r.text, at), r.value) << r.name;
    // The offset is compared only after a successful read; the 0 in the other rows is a filler and
    // promises nothing.
    if (r.value) {
      EXPECT_EQ(at, r.after) << r.name;
    }
  }
}

TEST(Parse, NumbersKeepTheirLexeme) {
  auto v = parse("[1.50, 100, -7, 1e2, 18446744073709551615, 18446744073709551616]");
  ASSERT_TRUE(v);
  const auto& items = v->items();
  EXPECT_EQ(items[0].as_number().lexeme(), "1.50");
  EXPECT_EQ(items[0].as_number().as_double(), 1.5);
  EXPECT_EQ(items[1].as_number().as_i64(), 100);
  EXPECT_EQ(items[2].as_number().as_i64(), -7);
  // An exponent or a fraction makes a number real even when its value is whole, as with 1e2.
  EXPECT_EQ(items[3].as_number().kind(), Number::Kind::real);
  EXPECT_EQ(items[4].as_number().as_u64(), UINT64_MAX);
  // This is 2^64, one more than the largest unsigned 64-bit integer. It is kept as a real instead
  // of being refused.
  EXPECT_EQ(items[5].as_number().kind(), Number::Kind::real);
}

TEST(Parse, RepeatedKeysFollowThePolicy) {
  const char* doc = R"({"a":1,"b":2,"a":{"x":3}})";

  auto refused = parse(doc, {kDefaultMaxDepth, Duplicates::refuse});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::duplicate_key);
  EXPECT_EQ(refused.error().position, (Position{1, 14})) << "at the repeated key";

  // The result keeps two members in the order a, b: the later value moves into the place where "a"
  // first stood.
  auto last = parse(doc, {kDefaultMaxDepth, Duplicates::keep_last});
  ASSERT_TRUE(last);
  ASSERT_EQ(last->members().size(), 2u);
  EXPECT_EQ(last->members()[0].key, "a") << "the first place is kept";
  EXPECT_TRUE(last->members()[0].value.is_object()) << "the later value wins";

  auto all = parse(doc, {kDefaultMaxDepth, Duplicates::keep_all});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->members().size(), 3u);
  EXPECT_EQ(all->members()[2].key, "a");
  EXPECT_TRUE(all->find("a")->is_object()) << "find answers the last";
}

TEST(Parse, RepeatsAreFoundInLargeObjects) {
  std::string doc = "{";
  // Each member leaves a comma behind, so the repeated "k3" can be appended directly after the
  // loop.
  for (int i = 0; i < 40; ++i) doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  doc += "\"k3\":true}";
  EXPECT_EQ(parse(doc, {kDefaultMaxDepth, Duplicates::refuse}).error().kind, ErrorKind::duplicate_key);
  // Without options the repeat is accepted and the later value wins, as with keep_last.
  auto last = parse(doc);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->members().size(), 40u);
  EXPECT_TRUE(last->members()[3].value.as_bool());
}

TEST(Parse, DepthCountsTheOutermostContainerAsLevelOne) {
  EXPECT_TRUE(parse(nested_arrays(127)));
  auto deep = parse(nested_arrays(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::depth);
  // The refusal is placed at the bracket that opens the level too many, here the 128th character.
  EXPECT_EQ(deep.error().position, (Position{1, 128}));

  // An envelope object plus 126 nested levels inside it.
  std::string doc = "{\"op\":" + nested_arrays(126) + "}";
  // The object is level 1 and the arrays are levels 2 to 127, which just fits; one more array
  // makes 128.
  EXPECT_TRUE(parse(doc));
  EXPECT_EQ(parse("{\"op\":" + nested_arrays(127) + "}").error().kind, ErrorKind::depth);

  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(parse(objects).error().kind, ErrorKind::depth);
  // The innermost 1 adds no level, since only containers count: 128 objects fit a limit of 128.
  EXPECT_TRUE(parse(objects, {128, Duplicates::keep_last}));
  // The outer array and its deeper child make 1 + 126 = 127 levels. Were siblings added up, the
  // sum would be 137 and the text refused.
  EXPECT_TRUE(parse("[" + nested_arrays(10) + "," + nested_arrays(126) + "]")) << "siblings do not add up";
}

TEST(Value, BuildersMakeTheTreeTheReaderWould) {
  Value built = Value::object()
                    .set("name", Value::from_string("n"))
                    .set("list", Value::array().push(Value::from_i64(-1)).push(Value::from_u64(2)).push(Value()))
                    .set("ok", Value::from_bool(true))
                    .set("x", Value::from_double(0.5));
  auto read = parse(R"({"name":"n","list":[-1,2,null],"ok":true,"x":0.5})");
  ASSERT_TRUE(read);
  // Only one of the two trees came from a text, so equality cannot depend on positions, nor on
  // whether a number was read or built.
  EXPECT_EQ(built, *read);
  built.set("name", Value::from_string("m"));
  EXPECT_EQ(built.members().size(), 4u) << "set replaces";
  EXPECT_EQ(built.find("name")->as_string(), "m");
  EXPECT_EQ(built.find("missing"), nullptr);
  // Asking a number for a member gives null, just as a missing key does, so a caller need not test
  // for an object first.
  EXPECT_EQ(Value::from_i64(1).find("a"), nullptr);
}

TEST(Value, EqualityIsJsonEquality) {
  auto eq = [](const char* a, const char* b) {
    // Repeats are kept so that they reach the comparison; under keep_last parse would already have
    // removed them.
    auto x = parse(a, {kDefaultMaxDepth, Duplicates::keep_all});
    auto y = parse(b, {kDefaultMaxDepth, Duplicates::keep_all});
    return *x == *y;
  };
  EXPECT_TRUE(eq(R"({"b":1,"a":[true,null]})", R"( { "a" : [ true , null ] , "b" : 1 } )"));
  EXPECT_TRUE(eq(R"({"a":1,"a":2})", R"({"a":2})")) << "the later key counts";
  EXPECT_FALSE(eq(R"({"a":1,"a":2})", R"({"a":1})"));
  EXPECT_FALSE(eq("[1,2]", "[2,1]"));
  // An integer and a real are never equal here, even with the same value, while two reals are
  // compared without regard to their spelling.
  EXPECT_FALSE(eq("1", "1.0"));
  EXPECT_TRUE(eq("1.0", "1.00"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1,"b":1})"));
}

TEST(Value, DropRepeatsKeepsTheFirstPlaceAndTheLastValueAtEveryDepth) {
  // keep_all leaves drop_repeats something to do, both at the top and in the object inside the
  // array.
  auto v = parse(R"({"a":1,"b":[{"x":1,"x":2}],"a":3})", {kDefaultMaxDepth, Duplicates::keep_all});
  ASSERT_TRUE(v);
  v->drop_repeats();
  ASSERT_EQ(v->members().size(), 2u);
  EXPECT_EQ(v->members()[0].key, "a");
  EXPECT_EQ(v->members()[0].value.as_number().as_i64(), 3);
  const Value& inner = v->members()[1].value.items()[0];
  ASSERT_EQ(inner.members().size(), 1u);
  EXPECT_EQ(inner.members()[0].value.as_number().as_i64(), 2);
}

}  // namespace
}  // namespace quelvo::json
