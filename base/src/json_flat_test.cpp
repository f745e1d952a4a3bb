/*
 * Holds the flat reader to the full parser. Texts that read_flat_object accepts are read again by
 * parse and compared member by member, while texts outside its narrow subset must give no object,
 * whether or not they are valid JSON. The refusals include single odd bytes tried at each place of
 * keys and values, with lengths chosen around the sizes where the scanning changes.
 */
#include <gtest/gtest.h>

#include "quelvo/base/json.h"
#include "quelvo/base/json_flat.h"

namespace quelvo::json {
namespace {

// Whatever the quick look reads, parse reads alike: an object whose last
// value of each key is the same.
void agrees_with_parse(std::string_view doc, const FlatObject& flat) {
  auto v = parse(doc);
  ASSERT_TRUE(v) << doc;
  ASSERT_TRUE(v->is_object()) << doc;
  for (std::size_t i = 0; i < flat.size; ++i) {
    const FlatMember& m = flat[i];
    // With a repeated key each pass compares the last value: for a:"x", a:"y" both passes check
    // "y".
    const FlatMember* last = flat.find(m.key);
    const Value* p = v->find(m.key);
    ASSERT_NE(p, nullptr) << doc;
    switch (last->kind) {
      case FlatKind::string: EXPECT_TRUE(p->is_string() && p->as_string() == last->text) << doc; break;
      case FlatKind::null: EXPECT_TRUE(p->is_null()) << doc; break;
      case FlatKind::boolean: EXPECT_TRUE(p->is_bool() && p->as_bool() == (last->text == "true")) << doc; break;
      case FlatKind::integer:
        // from_lexeme holds -0 as a double, for which as_i64 is empty, so this line needs
        // documents whose integers are not -0.
        EXPECT_TRUE(p->is_number() && std::to_string(*p->as_number().as_i64()) == last->text) << doc;
        break;
    }
  }
}

TEST(FlatObject, ReadsPlainOneLevelObjectsAsParseDoes) {
  const char* docs[] = {
      "{}", " { } ", R"({"e":"lease","w":"w-1","n":null})", "{\n\"a\" :\t\"b\" ,\r\n\"c\":true}",
      R"({"a":"x","a":"y"})", R"({"":"", "k":false})", R"({"n":-12,"m":0,"o":123456789012345})",
      R"({"long key of printable text":" !#$%&'()*+,-./0123456789:;<=>?@AZ[]^_`az{|}~ and on"})",
  };
  for (const char* doc : docs) {
    auto flat = read_flat_object(doc);
    ASSERT_TRUE(flat) << doc;
    agrees_with_parse(doc, *flat);
  }
  // size counts the repeated key twice, while find searches from the end and so gives "y".
  auto flat = read_flat_object(R"({"a":"x","b":1,"a":"y"})");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->size, 3u);
  EXPECT_EQ(flat->find("a")->text, "y");
  EXPECT_EQ(flat->find("c"), nullptr);
}

TEST(FlatObject, LeavesEverythingElseToParse) {
  // Valid JSON it does not read, and text that is no JSON at all.
  const char* docs[] = {
      "", "[]", "\"x\"", "null", R"({"a":{}})", R"({"a":[]})", R"({"a":"\u0041"})", R"({"a\n":"b"})",
      "{\"a\":\"caf\xc3\xa9\"}", R"({"a":1.5})", R"({"a":1e3})", R"({"a":1234567890123456})", R"({"a":01})",
      R"({"a":-})", R"({"a":"b",})", R"({"a" "b"})", R"({"a":"b"} x)", R"({"a":nul})", R"({"a":truex})",
      R"({"a":"b")", "{\"a\":\"\tb\"}", R"({a:1})", R"({"a":"b""c":"d"})", R"({"a":"b":"c"})",
      R"({"a":"b"}})", R"({"a""b"})", R"({"a":"b","c"})", R"({"a":"b"."c":"d"})", R"({"a":"b"x)", R"(x"a":"b"})",
      R"({"a":"b",""})", R"({"":""""})", R"({"a":"b",,"c":"d"})",
      R"({"1":1,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8,"9":9,"10":10,"11":11,"12":12,"13":13,"14":14,"15":15,"16":16,"17":17})",
  };
  // The last document is plain throughout and is refused for its 17 members alone.
  for (const char* doc : docs) EXPECT_FALSE(read_flat_object(doc)) << doc;
  // One odd byte anywhere in a string, key or value, of texts short and long
  // (below, at and past 16 and 64 bytes, read in different ways).
  for (std::size_t length : {1, 9, 10, 20, 57, 58, 59, 70}) {
    // The wrapping adds 8 bytes around a value and 6 around a key, so length 58 gives texts of 66
    // and 64 bytes, on both sides of the scanner's 64-byte limit.
    const std::string plain(length, 'm');
    // The plain text must be accepted first, so that a later refusal can only come from the odd
    // byte.
    ASSERT_TRUE(read_flat_object("{\"k\":\"" + plain + "\"}")) << length;
    ASSERT_TRUE(read_flat_object("{\"" + plain + "\":1}")) << length;
    for (const char odd : {'\x01', '\x1f', '\x7f', '\x80', '\xff', '\\', '"'}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text = plain;
        text[at] = odd;
        EXPECT_FALSE(read_flat_object("{\"k\":\"" + text + "\"}")) << int(odd) << " at " << at << " of " << length;
        EXPECT_FALSE(read_flat_object("{\"" + text + "\":1}")) << int(odd) << " at " << at << " of " << length;
      }
    }
  }
}

}  // namespace
}  // namespace quelvo::json
