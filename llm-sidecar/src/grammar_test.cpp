#include "quelvo/llm_sidecar/grammar.h"

#include <gtest/gtest.h>

namespace quelvo::llm_sidecar {
namespace {

constexpr std::string_view kBlock =
    "string ::= \"\\\"\" char* \"\\\"\"\n"
    "char ::= [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ([\"\\\\bfnrt/] | \"u\" hex hex hex hex)\n"
    "hex ::= [0-9a-fA-F]\n"
    "integer ::= \"-\"? (\"0\" | [1-9] [0-9]*)\n"
    "number ::= integer (\".\" [0-9]+)? ([eE] [-+]? [0-9]+)?\n"
    "boolean ::= \"true\" | \"false\"\n";

json::Value parse(std::string_view text) { return *json::parse(text); }

Result<std::string, Refusal> root_of(std::string_view schema) {
  auto g = schema_to_gbnf(parse(schema));
  if (!g) return g;
  EXPECT_TRUE(g->ends_with(kBlock));
  return g->substr(0, g->size() - kBlock.size());
}

TEST(SidecarGrammar, GoldenRootLines) {
  struct Case {
    const char* schema;
    const char* root;
  };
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
    EXPECT_EQ(r.error(), c.refusal) << c.schema;
  }
  EXPECT_TRUE(schema_to_gbnf(parse(R"({"type":"array","items":{"type":"number"},"maxItems":64})")));
}

// Nested maxItems multiply copies of the inner item: 64^k grows past any
// reasonable grammar after a few levels and must be refused, not built.
TEST(SidecarGrammar, NestedCopiesAreCappedBeforeBuilding) {
  std::string s = R"({"type":"number"})";
  for (int i = 0; i < 12; ++i) s = R"({"type":"array","maxItems":64,"items":)" + s + "}";
  auto r = schema_to_gbnf(parse(s));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("larger than 1048576 bytes"), std::string::npos);
  std::string two = R"({"type":"array","maxItems":64,"items":{"type":"array","maxItems":64,"items":{"type":"number"}}})";
  auto ok = schema_to_gbnf(parse(two));
  ASSERT_TRUE(ok);
  EXPECT_LE(ok->size(), kMaxGrammarBytes);
}

TEST(SidecarGrammar, ChooseGrammar) {
  GenerateRequest req;
  EXPECT_EQ(*choose_grammar(req), std::nullopt);
  req.schema = std::make_shared<json::Value>(parse(R"({"type":"bogus"})"));
  EXPECT_EQ(choose_grammar(req).error().text(), "ESCHEMA: unsupported JSON Schema: \"type\": \"bogus\"");
  req.grammar = "  root ::= \"a\"";
  EXPECT_EQ(**choose_grammar(req), "  root ::= \"a\"");  // wins over an invalid schema, untrimmed
  req.grammar = " \t\n\u3000";
  EXPECT_EQ(choose_grammar(req).error().text(), "ESCHEMA: empty grammar");
}

TEST(SidecarGrammar, QuoteEscapesForGbnf) {
  EXPECT_EQ(gbnf_quote("a\\b\"c\td\ne\rf\x01"), "\"a\\\\b\\\"c\\td\\ne\\rf\x01\"");
}

}  // namespace
}  // namespace quelvo::llm_sidecar
