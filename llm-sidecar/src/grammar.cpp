/*
 * Turns a JSON Schema into a GBNF grammar that limits what the model can emit. choose_grammar is
 * the entry for a request and prefers a grammar given as text; otherwise schema_to_gbnf writes one
 * root rule from the recursive schema_node_to_gbnf and appends a fixed block of shared rules. Each
 * step returns either text or a Refusal, which callers pass up unchanged until choose_grammar
 * makes it a schema error. Sizes are checked at each level, because nested arrays copy their item
 * text many times.
 */
#include "quelvo/llm_sidecar/grammar.h"

#include <algorithm>
#include <vector>

#include "quelvo/base/utf8.h"

namespace quelvo::llm_sidecar {
namespace {

// schema_node_to_gbnf returns the type names string, number, integer and boolean as they are, so
// rules with exactly these names must stay defined here. char leaves out the quote, the backslash
// and control bytes, so the model has to escape them.
constexpr std::string_view kRuleBlock =
    "string ::= \"\\\"\" char* \"\\\"\"\n"
    "char ::= [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ([\"\\\\bfnrt/] | \"u\" hex hex hex hex)\n"
    "hex ::= [0-9a-fA-F]\n"
    "integer ::= \"-\"? (\"0\" | [1-9] [0-9]*)\n"
    "number ::= integer (\".\" [0-9]+)? ([eE] [-+]? [0-9]+)?\n"
    "boolean ::= \"true\" | \"false\"\n";

// The limit is spelled out in the text and has to change together with kMaxGrammarBytes.
const Refusal kTooLarge = "the grammar would be larger than 1048576 bytes — lower \"maxItems\" or flatten the schema";

// Only a non-negative integer counts; anything else is absent.
std::optional<std::uint64_t> count_of(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // 2.5 or -1 gives no value, so "maxItems": 2.5 leaves an array unbounded instead of refusing it.
  return v->as_number().as_u64();
}

// The compact JSON text of a scalar, as the writer renders it.
std::string scalar_json(const json::Value& v) { return json::write(v); }

Result<std::string, Refusal> checked(std::string s) {
  if (s.size() > kMaxGrammarBytes) return fail(kTooLarge);
  return s;
}

}  // namespace

// Escapes for a GBNF literal alone; other bytes, control bytes and UTF-8 included, pass through as
// they are. JSON text given here is thus escaped twice: the key a"b becomes "a\"b" in JSON and
// "\"a\\\"b\"" in the grammar.
std::string gbnf_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

Result<std::string, Refusal> gbnf_array(const std::string& x, std::uint64_t min, std::optional<std::uint64_t> max) {
  static const std::string kJoin = " \",\" ";
  const std::string optional_group = " (\",\" " + x + ")?";
  // Bounds the text before building it: copies of a nested item multiply.
  const auto fits = [&](std::uint64_t copies) {
    // The 8 is what optional_group adds around x, and it also covers the 5 of kJoin. Testing
    // copies first keeps the product from overflowing for a huge count.
    return copies <= kMaxGrammarBytes && (x.size() + 8) * copies <= kMaxGrammarBytes;
  };
  std::string body;
  if (max) {
    if (*max == 0 || *max > 64) return fail(Refusal("\"maxItems\" must be between 1 and 64"));
    if (min > *max) return fail(Refusal("\"minItems\" is greater than \"maxItems\""));
    if (!fits(*max)) return fail(kTooLarge);
    if (min >= 1) {
      // The required items come first, then one optional group for each further item: min 2 and
      // max 3 give x "," x ("," x)?.
      for (std::uint64_t i = 0; i < min; ++i) body += (i == 0 ? "" : kJoin) + x;
      for (std::uint64_t i = min; i < *max; ++i) body += optional_group;
    } else {
      // With no required item the whole list sits in one optional group, so a comma can never come
      // before the first item: max 3 gives (x ("," x)? ("," x)?)?.
      body = "(" + x;
      for (std::uint64_t i = 1; i < *max; ++i) body += optional_group;
      body += ")?";
    }
    return checked("\"[\" " + body + " \"]\"");
  }
  if (min == 0) return checked("\"[\" (" + x + " (\",\" " + x + ")*)? \"]\"");
  if (min > kMaxMinItems) return fail(Refusal("\"minItems\" without \"maxItems\" must be at most 64"));
  // min copies are written out and one more goes into the repeated group. The check above keeps
  // min + 1 from wrapping.
  if (!fits(min + 1)) return fail(kTooLarge);
  for (std::uint64_t i = 0; i < min; ++i) body += (i == 0 ? "" : kJoin) + x;
  return checked("\"[\" " + body + " (\",\" " + x + ")* \"]\"");
}

Result<std::string, Refusal> schema_node_to_gbnf(const json::Value& node, std::uint32_t depth) {
  // The root is depth 0, so a node at depth 12 is still accepted.
  if (depth > 12) return fail(Refusal("nested deeper than 12 levels"));
  if (!node.is_object()) return fail(Refusal("a schema must be an object"));
  // Tested before "type", so an enum needs no type and overrides one that is present.
  if (const json::Value* e = node.find("enum")) {
    if (!e->is_array() || e->items().empty()) return fail(Refusal("\"enum\" must be a non-empty array"));
    std::string out = "(";
    bool first = true;
    for (const auto& item : e->items()) {
      if (item.is_array() || item.is_object()) return fail(Refusal("\"enum\" values must be scalars"));
      // Each value is first written as JSON and then quoted for GBNF, so the string happy keeps
      // its JSON quotes in the output while 3 becomes "3".
      out += (first ? "" : " | ") + gbnf_quote(scalar_json(item));
      first = false;
    }
    return checked(out + ")");
  }
  const json::Value* type = node.find("type");
  // A list of types such as ["string","null"] is refused here too, as it is not a string.
  if (type == nullptr || !type->is_string()) {
    return fail(Refusal("every schema needs a \"type\" (or an \"enum\")"));
  }
  const std::string& t = type->as_string();
  if (t == "string" || t == "number" || t == "integer" || t == "boolean") return t;
  if (t == "array") {
    const json::Value* items = node.find("items");
    if (items == nullptr) {
      return fail(Refusal("an \"array\" needs \"items\" — an unconstrained array would let the model emit anything"));
    }
    auto item = schema_node_to_gbnf(*items, depth + 1);
    if (!item) return item;
    return gbnf_array(*item, count_of(node.find("minItems")).value_or(0), count_of(node.find("maxItems")));
  }
  if (t == "object") {
    const json::Value* props = node.find("properties");
    if (props == nullptr || !props->is_object()) {
      return fail(Refusal(
          "an \"object\" needs \"properties\" — an object with no declared keys has nothing for the grammar to pin"));
    }
    // One member per name, the last value winning, in byte order of the
    // names. A stable sort keeps repeats of a name in reading order, so the
    // last of each run is the one that counts; no scan per member, which made
    // an object of many properties quadratic.
    std::vector<std::pair<std::string_view, const json::Value*>> sorted;
    sorted.reserve(props->members().size());
    // The views and pointers refer into node, which must stay alive and unchanged until the loop
    // below is done.
    for (const auto& m : props->members()) sorted.emplace_back(m.key, &m.value);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string_view, const json::Value*>> members;
    members.reserve(sorted.size());
    for (const auto& m : sorted) {
      if (!members.empty() && members.back().first == m.first) {
        // The replaced schema is never translated, so a fault in it does not refuse the object.
        members.back().second = m.second;
      } else {
        members.push_back(m);
      }
    }
    if (members.empty()) return fail(Refusal("\"properties\" is empty"));
    std::string out = "\"{\" ";
    bool first = true;
    // Each member is mandatory and in this fixed order; "required" is not read.
    for (const auto& [name, schema] : members) {
      auto value = schema_node_to_gbnf(*schema, depth + 1);
      if (!value) return value;
      out += (first ? "" : " \",\" ") + gbnf_quote(json::quote(name)) + " \":\" " + *value;
      first = false;
      // Stops a huge object as soon as it is too long, before the remaining members are
      // translated.
      if (out.size() > kMaxGrammarBytes) return fail(kTooLarge);
    }
    return checked(out + " \"}\"");
  }
  return fail(Refusal("\"type\": " + json::quote(t)));
}

Result<std::string, Refusal> schema_to_gbnf(const json::Value& schema) {
  auto expr = schema_node_to_gbnf(schema, 0);
  if (!expr) return expr;
  std::string out = "root ::= " + *expr + "\n";
  out += kRuleBlock;
  // Checked again because the root prefix and the rule block add to an expression that may just
  // have fitted.
  return checked(std::move(out));
}

// Success without a value means the request asked for no grammar. A blank grammar is an error and
// does not fall back to the schema.
EngineResult<std::optional<std::string>> choose_grammar(const GenerateRequest& req) {
  if (req.grammar) {
    if (utf8::is_blank(*req.grammar)) return fail(EngineError::schema("empty grammar"));
    return req.grammar;
  }
  if (req.schema) {
    auto g = schema_to_gbnf(*req.schema);
    if (!g) return fail(EngineError::schema("unsupported JSON Schema: " + g.error()));
    return std::optional<std::string>(std::move(*g));
  }
  return std::optional<std::string>();
}

}  // namespace quelvo::llm_sidecar
