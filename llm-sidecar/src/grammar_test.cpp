/*
 * Checks the translation from JSON Schema to GBNF against exact text. Small schemas are compared
 * by their root line through root_of, refusals by their full message, and large generated schemas
 * by length and SHA-256. object_schema builds the large inputs from a seed, so its generator,
 * tables and seeds are part of the expected digests. The remaining tests cover the size cap, the
 * choice between a request's grammar and schema, and GBNF quoting.
 */
#include "quelvo/llm_sidecar/grammar.h"

#include <gtest/gtest.h>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"

namespace quelvo::llm_sidecar {
namespace {

// Written out again instead of shared with the translator, so a change to the shared rules there
// fails root_of's check until it is repeated here.
constexpr std::string_view kBlock =
    "string ::= \"\\\"\" char* \"\\\"\"\n"
    "char ::= [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ([\"\\\\bfnrt/] | \"u\" hex hex hex hex)\n"
    "hex ::= [0-9a-fA-F]\n"
    "integer ::= \"-\"? (\"0\" | [1-9] [0-9]*)\n"
    "number ::= integer (\".\" [0-9]+)? ([eE] [-+]? [0-9]+)?\n"
    "boolean ::= \"true\" | \"false\"\n";

// The parse result is dereferenced without a check, so the text must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

Result<std::string, Refusal> root_of(std::string_view schema) {
  auto g = schema_to_gbnf(parse(schema));
  if (!g) return g;
  EXPECT_TRUE(g->ends_with(kBlock));
  // Cuts the shared rules off but keeps the newline after the root line, which is why
  // GoldenRootLines adds "\n" to the expected text.
  return g->substr(0, g->size() - kBlock.size());
}

TEST(SidecarGrammar, GoldenRootLines) {
  struct Case {
    const char* schema;
    const char* root;
  };
  // Some pairs fix rules that are easy to miss: an enum wins over its "type", the counts 2.5 and
  // -1 are read as absent and give an unbounded array, and keys come out in byte order, so "B"
  // stands before "a" and "b".
  const Case cases[] = {
      {R"({"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer"}}})",
       R"(root ::= "{" "\"age\"" ":" integer "," "\"name\"" ":" string "}")"},
      {R"({"enum":["happy","sad",3,null],"type":"object"})", R"(root ::= ("\"happy\"" | "\"sad\"" | "3" | "null"))"},
      {R"({"type":"array","items":{"type":"number"}})", R"(root ::= "[" (number ("," number)*)? "]")"},
      {R"({"type":"array","items":{"type":"number"},"minItems":2})", R"(root ::= "[" number "," number ("," number)* "]")"},
      {R"({"type":"array","items":{"type":"number"},"maxItems":1})", R"(root ::= "[" (number)? "]")"},
      {R"({"type":"array","items":{"type":"number"},"minItems":1,"maxItems":1})", R"(root ::= "[" number "]")"},
      {R"({"type":"array","items":{"type":"number"},"maxItems":3})",
       R"(root ::= "[" (number ("," number)? ("," number)?)? "]")"},
      {R"({"type":"array","items":{"type":"number"},"minItems":2,"maxItems":3})",
       R"(root ::= "[" number "," number ("," number)? "]")"},
      {R"({"type":"array","items":{"type":"boolean"},"maxItems":2.5,"minItems":-1})",
       R"(root ::= "[" (boolean ("," boolean)*)? "]")"},
      {R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"string"},"B":{"type":"string"}}})",
       R"(root ::= "{" "\"B\"" ":" string "," "\"a\"" ":" string "," "\"b\"" ":" string "}")"},
      {R"({"type":"object","properties":{"a\"b":{"type":"boolean"}}})", R"(root ::= "{" "\"a\\\"b\"" ":" boolean "}")"},
  };
  for (const auto& c : cases) {
    auto r = root_of(c.schema);
    ASSERT_TRUE(r) << c.schema << ": " << r.error();
    EXPECT_EQ(*r, std::string(c.root) + "\n") << c.schema;
  }
}

TEST(SidecarGrammar, Refusals) {
  const std::string deep12 = [] {
    std::string s = R"({"type":"string"})";
    // Twelve arrays around a string put the string at depth 12, the deepest level accepted. The
    // first refusal case wraps it once more and reaches 13.
    for (int i = 0; i < 12; ++i) s = R"({"type":"array","items":)" + s + "}";
    return s;
  }();
  EXPECT_TRUE(schema_to_gbnf(parse(deep12)));
  struct Case {
    std::string schema;
    const char* refusal;
  };
  const Case cases[] = {
      {R"({"type":"array","items":)" + deep12 + "}", "nested deeper than 12 levels"},
      {"true", "a schema must be an object"},
      {R"({"enum":[]})", "\"enum\" must be a non-empty array"},
      {R"({"enum":"a"})", "\"enum\" must be a non-empty array"},
      {R"({"enum":[[1]]})", "\"enum\" values must be scalars"},
      {R"({"type":["string","null"]})", "every schema needs a \"type\" (or an \"enum\")"},
      {R"({"description":"x"})", "every schema needs a \"type\" (or an \"enum\")"},
      {R"({"type":"null"})", "\"type\": \"null\""},
      {R"({"type":"array"})", "an \"array\" needs \"items\" — an unconstrained array would let the model emit anything"},
      {R"({"type":"object"})",
       "an \"object\" needs \"properties\" — an object with no declared keys has nothing for the grammar to pin"},
      {R"({"type":"object","properties":{}})", "\"properties\" is empty"},
      {R"({"type":"array","items":{"type":"number"},"maxItems":0})", "\"maxItems\" must be between 1 and 64"},
      {R"({"type":"array","items":{"type":"number"},"maxItems":65})", "\"maxItems\" must be between 1 and 64"},
      {R"({"type":"array","items":{"type":"number"},"minItems":4,"maxItems":3})",
       "\"minItems\" is greater than \"maxItems\""},
      {R"({"type":"array","items":{"type":"number"},"minItems":65})",
       "\"minItems\" without \"maxItems\" must be at most 64"},
  };
  for (const auto& c : cases) {
    auto r = schema_to_gbnf(parse(c.schema));
    ASSERT_FALSE(r) << c.schema;
    // The whole message is compared, so rewording a refusal in the translator has to be repeated
    // here.
    EXPECT_EQ(r.error(), c.refusal) << c.schema;
  }
  // 64 is the largest accepted "maxItems"; the table above refuses 65.
  EXPECT_TRUE(schema_to_gbnf(parse(R"({"type":"array","items":{"type":"number"},"maxItems":64})")));
}

// Nested maxItems multiply copies of the inner item: 64^k grows past any
// reasonable grammar after a few levels and must be refused, not built.
TEST(SidecarGrammar, NestedCopiesAreCappedBeforeBuilding) {
  std::string s = R"({"type":"number"})";
  // The number sits at depth 12, so the depth limit does not step in and the refusal has to come
  // from the size. The innermost array takes 899 bytes and the next 58051; the third would need
  // about (58051 + 8) * 64 = 3.7 million, so it is refused before its text is built.
  for (int i = 0; i < 12; ++i) s = R"({"type":"array","maxItems":64,"items":)" + s + "}";
  auto r = schema_to_gbnf(parse(s));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("larger than 1048576 bytes"), std::string::npos);
  std::string two = R"({"type":"array","maxItems":64,"items":{"type":"array","maxItems":64,"items":{"type":"number"}}})";
  auto ok = schema_to_gbnf(parse(two));
  // Two levels come to about 58 KB, which shows that the cap does not refuse nesting as such.
  ASSERT_TRUE(ok);
  EXPECT_LE(ok->size(), kMaxGrammarBytes);
}

// A deterministic object schema of `n` properties: names in scrambled order,
// some needing JSON or GBNF escapes or outside ASCII, values of every kind the
// translator knows. With `repeats`, every seventh name comes again later with
// another schema, which only a reader that keeps every member hands over.
std::string object_schema(std::size_t n, std::uint32_t seed, bool repeats = false) {
  std::uint32_t x = seed;
  const auto next = [&x] {
    // Unsigned arithmetic wraps by definition, so the overflow here is intended. The low bits of
    // such a generator repeat quickly, and the shift drops them.
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  // Both tables have eight entries, matching the % 8 below. Adding, removing or reordering entries
  // changes the generated schemas and with them the expected lengths and digests.
  static const char* const kValues[] = {
      R"({"type":"string"})",
      R"({"type":"integer"})",
      R"({"type":"number"})",
      R"({"type":"boolean"})",
      R"({"enum":["a\"b","c\\d","e\nf",1.5,-3,true,null,"\u00e9\u0001"]})",
      R"({"type":"array","items":{"type":"integer"},"maxItems":3})",
      R"({"type":"array","items":{"type":"string"},"minItems":2})",
      R"({"type":"object","properties":{"z":{"type":"number"},"Z":{"enum":[0]}}})",
  };
  // These are already JSON escapes, because they are pasted between the quotes of a name: the
  // second entry is a backslash and a quote in the text and becomes a single quote once parsed.
  static const char* const kDecor[] = {"", "\\\"", "\\\\", "\\n", "\\u00e9", "\\t", "\\u0001", "/"};
  std::string out = R"({"type":"object","properties":{)";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = "p" + std::to_string(next() % 1'000'000) + kDecor[next() % 8] + std::to_string(i);
    names.push_back(name);
    if (i != 0) out += ",";
    out += "\"" + name + "\":" + kValues[next() % 8];
    // From i = 3 on, every seventh step writes a second member under a name already in the list,
    // possibly the one just added, with a freshly drawn schema.
    if (repeats && i % 7 == 3) {
      out += ",\"" + names[next() % names.size()] + "\":" + kValues[next() % 8];
    }
  }
  return out + "}}";
}

// Each grammar is compared byte for byte, by its length and SHA-256, with the
// translator's output as it stood before member order was settled by sorting
// instead of a scan per member.
TEST(SidecarGrammar, OutputIsByteIdenticalToTheReferenceTranslation) {
  std::string nested = R"({"type":"number"})";
  // Each of the six rounds wraps the previous schema once under a key k0 to k5 and adds a small
  // array beside it, so the grammar grows by a fixed amount per level and does not multiply.
  for (int i = 0; i < 6; ++i) {
    nested = R"({"type":"object","properties":{"k)" + std::to_string(i) + R"(":)" + nested +
             R"(,"list":{"type":"array","maxItems":2,"items":{"enum":["x",2]}}}})";
  }
  struct Case {
    const char* name;
    std::string schema;
    bool keep_all;  // read with every repeated member kept
    std::size_t size;
    const char* sha256;
  };
  // The last two cases read the same text, once with every repeat kept and once with the parser
  // keeping the last value. Their equal length and digest show that the translator settles repeats
  // as the parser does.
  const Case cases[] = {
      {"worked example", R"({"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer"}}})",
       false, 305, "4d8f24bcc7e7acadb3564899123c4bf55a7ce691fe75228f35230b7e7b8c1474"},
      {"nested objects and arrays", nested, false, 796, "370a113c6a49d68f607dfe0ddab009c2395d32f7eb8d97c2240693ce5f32bb2d"},
      {"one repeated name", R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"},)"
                            R"("a":{"type":"boolean"}}})",
       true, 301, "135d9f484e9eafa59063a89ca2d110dd202daabaa39328a339709464d6e1446f"},
      {"300 properties", object_schema(300, 1), false, 18606, "47a03ae7ad83329e67693636cda6c0715ffebadec5fb14b0e1437df4f4645e1a"},
      {"3000 properties", object_schema(3000, 2), false, 184936, "39b335c43d66f6f3f37cb444b30a97fbe68f761f7b229beb096834714bfbf838"},
      {"3000 properties with repeats", object_schema(3000, 3, true), true, 184903, "032283e61fdf996110fdd9b4844aba95d92142bcedf947ed584ea27b94cdfa9c"},
      {"repeats read as the last value", object_schema(3000, 3, true), false, 184903, "032283e61fdf996110fdd9b4844aba95d92142bcedf947ed584ea27b94cdfa9c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // keep_all is what brings repeated names as far as the translator; with keep_last they are
    // gone before it runs.
    auto value = json::parse(c.schema, json::ReadOptions{json::kDefaultMaxDepth,
                                                         c.keep_all ? json::Duplicates::keep_all
                                                                    : json::Duplicates::keep_last});
    ASSERT_TRUE(value) << value.error().text();
    auto g = schema_to_gbnf(*value);
    ASSERT_TRUE(g) << g.error();
    // Compared before the digest, because a difference in length says more about a failure than
    // two unequal hashes.
    EXPECT_EQ(g->size(), c.size);
    EXPECT_EQ(hex::encode(crypto::sha256(crypto::bytes_of(*g))), c.sha256);
  }
}

// A large object is refused as soon as its grammar outgrows the cap, or at its
// first bad property; neither waits for a pass over every pair of names.
TEST(SidecarGrammar, LargeObjectsAreRefused) {
  // Returns a plain string either way, so a schema that is wrongly accepted shows up as "accepted"
  // in the failed comparison.
  const auto refusal = [](const std::string& text) {
    auto g = schema_to_gbnf(*json::parse(text));
    return g ? std::string("accepted") : g.error();
  };
  // In the 3000-property case a member takes about 62 bytes, so 100,000 would need some 6 MB; at
  // that rate the cap is passed after roughly 17,000 members.
  EXPECT_EQ(refusal(object_schema(100'000, 4)),
            "the grammar would be larger than 1048576 bytes — lower \"maxItems\" or flatten the schema");
  // The first name in byte order ("!") carries the fault.
  std::string bad = object_schema(100'000, 5);
  // The insertion point lies just before the closing }}, so the new member is the last one in the
  // text. It still sorts first, as the generated names start with "p". Were it reached in reading
  // order, the size refusal would come before it.
  bad.insert(bad.size() - 2, R"(,"!":{"type":"null"})");
  EXPECT_EQ(refusal(bad), "\"type\": \"null\"");
}

TEST(SidecarGrammar, ChooseGrammar) {
  GenerateRequest req;
  // The outer * unwraps a success, and nullopt inside it means that no grammar was asked for.
  EXPECT_EQ(*choose_grammar(req), std::nullopt);
  // This unsupported schema stays set for the rest of the test, so the later results show that a
  // grammar is looked at first.
  req.schema = std::make_shared<json::Value>(parse(R"({"type":"bogus"})"));
  EXPECT_EQ(choose_grammar(req).error().text(), "ESCHEMA: unsupported JSON Schema: \"type\": \"bogus\"");
  req.grammar = "  root ::= \"a\"";
  EXPECT_EQ(**choose_grammar(req), "  root ::= \"a\"");  // wins over an invalid schema, untrimmed
  // U+3000, the ideographic space, counts as blank along with the ASCII whitespace. The error
  // names the grammar, so the schema was not tried instead.
  req.grammar = " \t\n\u3000";
  EXPECT_EQ(choose_grammar(req).error().text(), "ESCHEMA: empty grammar");
}

TEST(SidecarGrammar, QuoteEscapesForGbnf) {
  // The last byte, 0x01, comes out unchanged: the quoting has escapes for backslash, quote, tab,
  // newline and carriage return, and copies any other byte.
  EXPECT_EQ(gbnf_quote("a\\b\"c\td\ne\rf\x01"), "\"a\\\\b\\\"c\\td\\ne\\rf\x01\"");
}

}  // namespace
}  // namespace quelvo::llm_sidecar
