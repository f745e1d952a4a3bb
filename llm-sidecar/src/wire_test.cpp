/*
 * Checks, on plain strings with no process or socket, how request lines are read and answer frames
 * written. Lines go in through two readers: a strict one that yields a typed envelope or nothing,
 * and a lighter one that yields just the token. Output goes the other way: a result struct becomes
 * a JSON value, is wrapped in a frame and is compared as exact text, so key order and number
 * format are part of what is fixed here. The tests share no state and can run in any order.
 */
#include "quelvo/llm_sidecar/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace quelvo::llm_sidecar {
namespace {

// The op object is still open after the prompt, so a non-empty `extra` has to begin with a comma.
// For example, `,"max_tokens":16` lands inside op, and the closing braces then end op and the
// envelope. An empty `extra` gives well-formed JSON that lacks max_tokens.
std::string gen(std::string_view extra) {
  return std::string(R"({"token":"t","op":{"kind":"generate","request_id":"r","model_id":"m","prompt":"p")") +
         std::string(extra) + "}}\n";
}

struct LineCase {
  const char* name;
  std::string line;
  bool valid;
};

TEST(SidecarWire, RequestLinesAcceptedOrRefused) {
  // The envelope and op objects already account for two levels, so 125 arrays reach depth 127, the
  // deepest accepted, and 126 reach 128, which is refused.
  const std::string nested_ok = std::string(125, '[') + std::string(125, ']');
  const std::string nested_bad = std::string(126, '[') + std::string(126, ']');
  // Many rows come in pairs that mark a boundary: 4294967295 is the largest 32-bit unsigned value
  // and passes, one more is refused. A null is accepted for seed but not for stream or
  // temperature. A repeated key is refused when the operation defines it and skipped when it does
  // not. In the positional form max_tokens is the sixth value after the kind, so leaving off what
  // follows it is fine but stopping before it is not.
  const LineCase cases[] = {
      {"crlf ending", gen(R"(,"max_tokens":16)") + "\r\n", true},
      {"second value after the first", gen(R"(,"max_tokens":16)") + "{}", false},
      {"max_tokens as 16.0", gen(R"(,"max_tokens":16.0)"), false},
      {"max_tokens as a string", gen(R"(,"max_tokens":"16")"), false},
      {"max_tokens negative", gen(R"(,"max_tokens":-1)"), false},
      {"max_tokens beyond u32", gen(R"(,"max_tokens":4294967296)"), false},
      {"max_tokens at u32 max", gen(R"(,"max_tokens":4294967295)"), true},
      {"max_tokens exponent form", gen(R"(,"max_tokens":1e1)"), false},
      {"max_tokens missing", gen(""), false},
      {"stream null", gen(R"(,"max_tokens":1,"stream":null)"), false},
      {"temperature null", gen(R"(,"max_tokens":1,"temperature":null)"), false},
      {"seed null", gen(R"(,"max_tokens":1,"seed":null)"), true},
      {"kind in other case", R"({"token":"t","op":{"kind":"Status"}})", false},
      {"kind twice", R"({"token":"t","op":{"kind":"status","kind":"status"}})", false},
      {"numeric kind", R"({"token":"t","op":{"kind":1}})", false},
      {"no kind", R"({"token":"t","op":{}})", false},
      {"extra envelope key", R"({"token":"t","x":[1,{"y":null}],"op":{"kind":"status"}})", true},
      {"other variant's field ignored", R"({"token":"t","op":{"kind":"load","model_id":"m","prompt":"p"}})", true},
      {"defined key twice", R"({"token":"t","op":{"kind":"load","model_id":"m","model_id":"n"}})", false},
      {"unknown key twice is skipped", R"({"token":"t","op":{"kind":"load","model_id":"m","z":1,"z":2}})", true},
      {"token twice", R"({"token":"t","token":"t","op":{"kind":"status"}})", false},
      {"op missing", R"({"token":"t"})", false},
      {"positional envelope", R"(["t",{"kind":"status"}])", true},
      {"positional envelope without op", R"(["t"])", false},
      {"positional envelope with extra", R"(["t",{"kind":"status"},1])", false},
      {"positional op", R"(["t",["load","m"]])", true},
      {"positional status with a field", R"(["t",["status","x"]])", false},
      {"positional generate, trailing defaults left off", R"(["t",["generate","r","m","p",null,null,5]])", true},
      {"positional generate missing max_tokens", R"(["t",["generate","r","m","p",null,null]])", false},
      {"documents with a number", R"({"token":"t","op":{"kind":"rerank","request_id":"","model_id":"m","query":"q","documents":["a",1]}})", false},
      {"not an object or array", R"("t")", false},
      {"truncated", R"({"token":"t","op":{"kind":"sta)", false},
      {"schema at depth 127", gen(R"(,"max_tokens":1,"schema":)" + nested_ok), true},
      {"schema at depth 128", gen(R"(,"max_tokens":1,"schema":)" + nested_bad), false},
  };
  for (const auto& c : cases) {
    // Only acceptance is compared here; the parsed values are checked in the next test. The row
    // name is printed because the loop gives every failure the same source position.
    EXPECT_EQ(sidecar_parse_request_line(c.line).has_value(), c.valid) << c.name;
  }
}

TEST(SidecarWire, GenerateFieldsAndDefaults) {
  // The temperature is written as the integer 1 on purpose: a float field takes it, whereas
  // max_tokens refuses 16.0. Stream, seed and grammar are left out to show their defaults.
  auto e = sidecar_parse_request_line(gen(R"(,"max_tokens":7,"temperature":1,"schema":{"type":"string"})"));
  // Stops the test here on a refused line, since the lines below dereference the result.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->token, "t");
  const auto& g = std::get<GenerateRequest>(e->op);
  EXPECT_EQ(g.max_tokens, 7u);
  EXPECT_FALSE(g.stream);
  EXPECT_EQ(g.temperature, 1.0f);
  EXPECT_FALSE(g.seed.has_value());
  EXPECT_FALSE(g.grammar.has_value());
  ASSERT_TRUE(g.schema);
  EXPECT_EQ(g.schema->find("type")->as_string(), "string");

  // An explicit null model_id is accepted and reads as no model named.
  auto unload = sidecar_parse_request_line(R"({"token":"t","op":{"kind":"unload","model_id":null}})");
  ASSERT_TRUE(unload);
  EXPECT_FALSE(std::get<op::Unload>(unload->op).model_id.has_value());
  auto rerank = sidecar_parse_request_line(
      R"({"token":"t","op":{"kind":"rerank","request_id":"","model_id":"m","query":"q","documents":["a","b"],"top_n":1}})");
  ASSERT_TRUE(rerank);
  EXPECT_EQ(std::get<RerankRequest>(rerank->op).documents.size(), 2u);
  EXPECT_EQ(std::get<RerankRequest>(rerank->op).top_n, 1u);
}

TEST(SidecarWire, FramesPutTypeFirstAndSortResultKeys) {
  // The quote, the newline and byte 0x01 are escaped, while 0x7f and the two UTF-8 bytes of é pass
  // through unchanged.
  EXPECT_EQ(frame_to_line(DeltaFrame{"a\"\n\x01\x7f\xc3\xa9"}), "{\"type\":\"delta\",\"text\":\"a\\\"\\n\\u0001\x7f\xc3\xa9\"}");
  EXPECT_EQ(frame_to_line(ErrorFrame{"EBUSY: too many connections"}),
            R"({"type":"error","error":"EBUSY: too many connections"})");
  // The keys are set in reverse alphabetical order, so the expected text holds only if the writer
  // sorts them.
  json::Value done = json::Value::object()
                         .set("cancelled", json::Value::from_string("x"))
                         .set("already_done", json::Value::from_bool(true));
  EXPECT_EQ(frame_to_line(ResultFrame{done}), R"({"type":"result","value":{"already_done":true,"cancelled":"x"}})");

  GenerateResult g;
  g.text = "hi";
  g.stop_reason = "max_tokens";
  g.backend = "CPU";
  g.n_ubatch = 128;
  // The whole line is compared, which also proves that stopped_after_us is left out while unset,
  // although zero counts and false flags are written.
  EXPECT_EQ(frame_to_line(ResultFrame{*generate_result_to_value(g)}),
            R"({"type":"result","value":{"backend":"CPU","cancelled":false,"decode_calls":0,"generated_tokens":0,)"
            R"("gpu_layers":0,"gpu_offload":false,"n_ubatch":128,"prompt_tokens":0,"stop_reason":"max_tokens",)"
            R"("text":"hi","total_ms":0}})");
  g.cancelled = true;
  g.stopped_after_us = 12;
  // Once set, the time appears in its sorted place, and stop_reason stays as assigned even though
  // cancelled is now true.
  EXPECT_NE(frame_to_line(ResultFrame{*generate_result_to_value(g)}).find(R"("stop_reason":"max_tokens","stopped_after_us":12,)"),
            std::string::npos);
}

TEST(SidecarWire, FloatsAreWidenedAndNonFiniteIsNull) {
  EmbedResult e;
  // Each float is printed as the double it widens to, so 0.1f shows the digits
  // 0.10000000149011612. Whole numbers keep their ".0". JSON has no NaN or infinity, so those
  // become null but keep their place, and the later elements do not shift.
  e.vector = {0.1f, 2.0f, 1e-7f, 2.5e16f, std::nanf(""), std::numeric_limits<float>::infinity(), 0.0f};
  e.backend = "CPU";
  const std::string line = frame_to_line(ResultFrame{*embed_result_to_value(e)});
  EXPECT_NE(line.find(R"("vector":[0.10000000149011612,2.0,1.0000000116860974e-7,2.4999999607668736e+16,null,null,0.0])"),
            std::string::npos)
      << line;
  RerankResult r;
  r.scores = {{1, 0.5f}};
  EXPECT_NE(frame_to_line(ResultFrame{*rerank_result_to_value(r)}).find(R"("scores":[{"index":1,"score":0.5}])"),
            std::string::npos);
}

TEST(SidecarWire, NullEngineStatusShape) {
  SidecarStatus s;
  s.backend = "none";
  EXPECT_EQ(json::write_sorted(status_to_value(s)), R"({"backend":"none","devices":[],"llama":false,"resident":[]})");
  // Assigning an empty optional differs from leaving the field unset: unset omits the key, as in
  // the line above, while this writes it as null.
  s.gpu_layers = std::optional<std::uint32_t>();
  EXPECT_NE(json::write_sorted(status_to_value(s)).find(R"("gpu_layers":null)"), std::string::npos);
}

// The token is found without reading the operation; a line the walk passes
// as an envelope still gets the strict reading once its token is right.
TEST(SidecarWire, PresentedTokenBeforeTheOperationIsRead) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> token;
  };
  // 100,000 nested arrays are far beyond the depth at which the strict reader refuses a line, yet
  // the token must still be found.
  const std::string big_op =
      R"({"kind":"status","pad":[)" + std::string(100'000, '[') + std::string(100'000, ']') + "]}";
  // An empty op passes here though the strict reader refuses it for lacking a kind. Brackets
  // inside strings and a "token" key nested in another member must not mislead the walk. A fault
  // after the token, such as a cut operation or trailing text, still yields no token.
  const Case cases[] = {
      {"token first", R"({"token":"abc","op":{"kind":"status"}})", "abc"},
      {"token last, as the client writes it", " {\"op\":{\"kind\":\"status\"},\"token\":\"abc\"}\r\n", "abc"},
      {"positional", R"(["abc",{"kind":"status"}])", "abc"},
      {"positional op", R"({"token":"abc","op":["status"]})", "abc"},
      {"both positional", R"(["abc",["status"]])", "abc"},
      {"escapes in the token", R"({"op":{},"token":"a\u0062\"\\c"})", "ab\"\\c"},
      {"escaped key", R"({"op":{},"\u0074oken":"abc"})", "abc"},
      {"surrogate pair", R"({"op":{},"token":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"other members passed over", R"({"x":[1,{"token":"no"}],"y":"}","op":{"a":"]"},"token":"t","z":-1.5e3})",
       "t"},
      {"an operation of brackets is never read", R"({"token":"t","op":)" + big_op + "}", "t"},
      {"no op", R"({"token":"abc"})", std::nullopt},
      {"op a string", R"({"token":"abc","op":"status"})", std::nullopt},
      {"op twice", R"({"token":"abc","op":{},"op":{}})", std::nullopt},
      {"token twice", R"({"token":"abc","op":{},"token":"abc"})", std::nullopt},
      {"token not a string", R"({"token":1,"op":{}})", std::nullopt},
      {"lone surrogate", R"({"token":"\ud83d","op":{}})", std::nullopt},
      {"cut inside the operation", R"({"token":"t","op":{"kind":"status","pad":"aaaa)", std::nullopt},
      {"something after the envelope", R"({"token":"t","op":{}} {})", std::nullopt},
      {"positional with a third element", R"(["t",{},1])", std::nullopt},
      {"positional token alone", R"(["t"])", std::nullopt},
      {"not JSON", "hello", std::nullopt},
      {"blank", " \r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar_presented_token(c.line), c.token) << c.name;
}

}  // namespace
}  // namespace quelvo::llm_sidecar
