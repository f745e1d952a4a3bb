/*
 * Pins the JSON text of operations and answer frames in both directions. Operations pass through
 * op_to_json and op_from_json, frames through frame_to_json and frame_from_json. Written text is
 * compared byte for byte, so key order, left-out members and number style all count. The refusal
 * tables look only for a fragment of the reader's message, which leaves the rest of its wording
 * free to change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quelvo/llm_bridge/llm_bridge.h"

namespace quelvo::llm_bridge {
namespace {

// Uses the same writer and float style as request_line, so the text compared is the form an
// operation takes inside the envelope.
std::string text_of(const Op& op) { return json::write_sorted(op_to_json(op), json::FloatStyle::signed_exponent); }

// Sets only required members. Grammar, schema and seed stay unset, and stream and temperature keep
// the defaults that print as false and 0.0, so a test changes just the member it is about.
GenerateRequest plain_generate() {
  GenerateRequest g;
  g.request_id = "r1";
  g.model_id = "m";
  g.prompt = "hi";
  g.max_tokens = 16;
  return g;
}

TEST(OpJson, StatusRequestLineExactly) {
  // The envelope's own keys are in order as well, "op" before "token", and the closing newline is
  // part of the returned text.
  EXPECT_EQ(request_line("tok-1_x", op::Status{}), "{\"op\":{\"kind\":\"status\"},\"token\":\"tok-1_x\"}\n");
}

TEST(OpJson, WrittenForms) {
  GenerateRequest full = plain_generate();
  full.grammar = "root ::= \"a\"";
  // The keys go in as type, required and must come out as required, type. The array inside keeps
  // ["b","a"], because sorting applies to object keys and not to elements.
  full.schema = std::make_shared<const json::Value>(*json::parse(R"({"type":"object","required":["b","a"]})"));
  full.seed = 7;
  full.stream = true;
  full.temperature = 0.7f;
  GenerateRequest hot = plain_generate();
  // JSON has no number for infinity or NaN, so both are written as null. That goes one way only: a
  // null temperature is refused on reading.
  hot.temperature = std::numeric_limits<float>::infinity();
  GenerateRequest nan = plain_generate();
  nan.temperature = std::numeric_limits<float>::quiet_NaN();
  RerankRequest rerank{"r2", "m", "q", {"a", "b"}, std::nullopt};
  RerankRequest top = rerank;
  top.top_n = 1;

  struct Case {
    const char* name;
    Op op;
    std::string text;
  };
  // Unset grammar, schema, seed and top_n are left out of the text, but an unload without a model
  // writes an explicit null for model_id.
  const Case cases[] = {
      {"generate without optional members", plain_generate(),
       R"({"kind":"generate","max_tokens":16,"model_id":"m","prompt":"hi","request_id":"r1","stream":false,"temperature":0.0})"},
      {"generate with every member", full,
       R"({"grammar":"root ::= \"a\"","kind":"generate","max_tokens":16,"model_id":"m","prompt":"hi","request_id":"r1",)"
       R"("schema":{"required":["b","a"],"type":"object"},"seed":7,"stream":true,"temperature":0.699999988079071})"},
      {"infinite temperature", hot,
       R"({"kind":"generate","max_tokens":16,"model_id":"m","prompt":"hi","request_id":"r1","stream":false,"temperature":null})"},
      {"NaN temperature", nan,
       R"({"kind":"generate","max_tokens":16,"model_id":"m","prompt":"hi","request_id":"r1","stream":false,"temperature":null})"},
      {"cancel", op::Cancel{"r1"}, R"({"kind":"cancel","request_id":"r1"})"},
      {"load", op::Load{"m"}, R"({"kind":"load","model_id":"m"})"},
      {"unload of one model", op::Unload{"m"}, R"({"kind":"unload","model_id":"m"})"},
      {"unload of no model", op::Unload{}, R"({"kind":"unload","model_id":null})"},
      {"embed", EmbedRequest{"r3", "m", "t"}, R"({"kind":"embed","model_id":"m","request_id":"r3","text":"t"})"},
      {"rerank without top_n", rerank,
       R"({"documents":["a","b"],"kind":"rerank","model_id":"m","query":"q","request_id":"r2"})"},
      {"rerank with top_n", top,
       R"({"documents":["a","b"],"kind":"rerank","model_id":"m","query":"q","request_id":"r2","top_n":1})"},
  };
  // EXPECT lets the later rows run after a failure, and the name tells which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.op), c.text) << c.name;
    // The value itself holds its members in key order, whatever writes it.
    EXPECT_EQ(json::write(op_to_json(c.op)), json::write_sorted(op_to_json(c.op))) << c.name;
  }
}

TEST(OpJson, EveryKindReadsBackAsWritten) {
  GenerateRequest full = plain_generate();
  full.grammar = "g";
  full.schema = std::make_shared<const json::Value>(*json::parse(R"({"type":"string"})"));
  // The largest u32: a reader that went through a signed 32-bit type would lose it.
  full.seed = 4294967295u;
  full.stream = true;
  full.temperature = 0.7f;
  // Generate and unload appear both with and without their optional members, so set and unset
  // values each make the round trip.
  const Op ops[] = {full,
                    plain_generate(),
                    op::Cancel{"r"},
                    op::Load{"m"},
                    op::Unload{"m"},
                    op::Unload{},
                    op::Status{},
                    EmbedRequest{"r", "m", "t"},
                    RerankRequest{"r", "m", "q", {"a"}, 3u}};
  for (const Op& op : ops) {
    // The round trip is compared as text because the schema sits behind a shared pointer, and
    // comparing pointers would say nothing about its content.
    auto text = text_of(op);
    auto back = json::read_text(text, [](const json::Value& v, const json::Context&) { return op_from_json(v); });
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    // The temperature too: 0.699999988079071 reads back as the same f32.
    EXPECT_EQ(text_of(*back), text);
  }
}

TEST(OpJson, KindNames) {
  const char* names[] = {"generate", "cancel", "load", "unload", "status", "embed", "rerank"};
  // The index is the number read_payload switches on, so the order of these names must stay in
  // step with its cases.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(op_kind_from_str(names[i]), i) << names[i];
  // Names match by exact case.
  auto unknown = op_kind_from_str("Status");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "unknown variant `Status`, expected one of `generate`, `cancel`, `load`, `unload`, `status`, `embed`, "
            "`rerank`");
}

// Takes the path of real input, parser first and operation reader second, so an error seen through
// it can come from either.
Result<Op, json::Error> read_op_text(std::string_view text) {
  return json::read_text(text, [](const json::Value& v, const json::Context&) { return op_from_json(v); });
}

TEST(OpJson, Readings) {
  // A missing model_id reads as no model, the same as the explicit null the writer produces.
  auto unload = read_op_text(R"({"kind":"unload"})");
  ASSERT_TRUE(unload);
  EXPECT_FALSE(std::get<op::Unload>(*unload).model_id);

  // The tag need not come first, and undeclared members are passed over. Status declares no
  // fields, so even model_id counts as undeclared here.
  auto status = read_op_text(R"({"model_id":"m","kind":"status","x":[1]})");
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::holds_alternative<op::Status>(*status));

  // For the optional members null means the same as absent. Stream and temperature are absent
  // altogether and fall back to false and 0.0.
  auto gen = read_op_text(R"({"kind":"generate","request_id":"r","model_id":"m","prompt":"p","max_tokens":3,)"
                          R"("schema":null,"seed":null,"grammar":null})");
  ASSERT_TRUE(gen);
  const auto& g = std::get<GenerateRequest>(*gen);
  EXPECT_EQ(g.max_tokens, 3u);
  EXPECT_FALSE(g.schema);
  EXPECT_FALSE(g.seed);
  EXPECT_FALSE(g.grammar);
  EXPECT_FALSE(g.stream);
  EXPECT_EQ(g.temperature, 0.0f);

  // In the array form the kind comes first and the fields follow in the order read_payload
  // declares them, not in key order. The trailing top_n may be left off.
  auto array_form = read_op_text(R"(["rerank","r","m","q",["a","b"]])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(std::get<RerankRequest>(*array_form).documents, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(std::get<RerankRequest>(*array_form).top_n);

  // A value built in memory, not read from text, reads the same way.
  auto built = op_from_json(json::Value::object().set("kind", json::Value::from_string("load")).set(
      "model_id", json::Value::from_string("m")));
  ASSERT_TRUE(built);
  EXPECT_EQ(std::get<op::Load>(*built).model_id, "m");
}

TEST(OpJson, RefusalsNameWhatIsWrong) {
  struct Case {
    const char* text;
    std::string message;  // a part of the reader's message
  };
  // A repeated key is refused, the tag included, and not settled by taking the last value. In the
  // array row the ninth element is the temperature: kind, request_id, model_id, prompt, null
  // grammar, null schema, max_tokens 1, stream false, then -3.5e38, just past the largest f32 of
  // about 3.4e38.
  const Case cases[] = {
      {R"({"kind":"cancel"})", "missing field `request_id`"},
      {R"({"request_id":"r"})", "missing field `kind`"},
      {R"({"kind":"Status"})", "unknown variant `Status`, expected one of `generate`, `cancel`, `load`, `unload`, "
                               "`status`, `embed`, `rerank`"},
      {R"({"kind":"load","model_id":"a","model_id":"b"})", "duplicate field `model_id`"},
      {R"({"kind":"status","kind":"status"})", "duplicate field `kind`"},
      {R"({"kind":"load","model_id":5})", "invalid type: integer `5`"},
      {R"({"kind":7})", "invalid type: integer `7`"},
      {R"("status")", "invalid type: string \"status\""},
      {"null", "invalid type: null"},
      {"true", "invalid type: boolean `true`"},
      {"[]", "invalid length 0"},
      {R"({"kind":"generate","request_id":"r","model_id":"m","prompt":"p"})", "missing field `max_tokens`"},
      {R"({"kind":"generate","request_id":"r","model_id":"m","prompt":"p","max_tokens":-1})", "expected u32"},
      {R"({"kind":"generate","request_id":"r","model_id":"m","prompt":"p","max_tokens":1,"temperature":null})",
       "invalid type: null"},
      // Held as an f32 it would be infinity, written back as null, and not read again.
      {R"({"kind":"generate","request_id":"r","model_id":"m","prompt":"p","max_tokens":1,"temperature":4.4e94})",
       "invalid value: floating point `4.4e94`, expected f32"},
      {R"(["generate","r","m","p",null,null,1,false,-3.5e38])", "invalid value: floating point `-3.5e38`, expected f32"},
      {R"({"kind":"rerank","request_id":"r","model_id":"m","query":"q","documents":["a",1]})",
       "invalid type: integer `1`"},
  };
  for (const auto& c : cases) {
    auto r = read_op_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.text << " gave " << r.error().message;
  }
}

TEST(FrameJson, WrittenInKeyOrder) {
  EXPECT_EQ(json::write(frame_to_json(DeltaFrame{"a"})), R"({"text":"a","type":"delta"})");
  // The key z is given twice and only its last value, 2, is left. The object inside the array is
  // sorted too, which shows that ordering reaches through arrays.
  EXPECT_EQ(json::write(frame_to_json(ResultFrame{*json::parse(R"({"z":1,"a":[{"y":0,"x":1}],"z":2})")})),
            R"({"type":"result","value":{"a":[{"x":1,"y":0}],"z":2}})");
  EXPECT_EQ(json::write(frame_to_json(ErrorFrame{"EBUSY: x"})), R"({"error":"EBUSY: x","type":"error"})");
}

TEST(FrameJson, Readings) {
  // Blanks around the frame are allowed. In the raw string \n is a two-character JSON escape; in
  // the expected text it is the newline itself.
  auto delta = frame_from_json(R"( {"type":"delta","text":"é\n"} )");
  ASSERT_TRUE(delta);
  EXPECT_EQ(std::get<DeltaFrame>(*delta).text, "é\n");

  // The value comes before the tag here, and the extra member is passed over.
  auto extra = frame_from_json(R"({"value":{"text":"t"},"type":"result","extra":1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*std::get<ResultFrame>(*extra).value.find("text"), json::Value::from_string("t"));

  // A required value is satisfied by null; only a missing member is refused, as the table in
  // Refusals shows.
  auto null_value = frame_from_json(R"({"type":"result","value":null})");
  ASSERT_TRUE(null_value);
  EXPECT_TRUE(std::get<ResultFrame>(*null_value).value.is_null());

  // Array form: the type's name, then the frame's one field.
  auto error = frame_from_json(R"(["error","EOOM: no memory"])");
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<ErrorFrame>(*error).error, "EOOM: no memory");

  // Every frame the writer makes reads back to itself.
  const Frame frames[] = {DeltaFrame{"x"}, ResultFrame{*json::parse(R"([1,{"b":2}])")}, ErrorFrame{"e"}};
  for (const Frame& f : frames) {
    auto back = frame_from_json(json::write(frame_to_json(f)));
    ASSERT_TRUE(back);
    EXPECT_EQ(json::write(frame_to_json(*back)), json::write(frame_to_json(f)));
  }
}

TEST(FrameJson, Refusals) {
  struct Case {
    const char* line;
    std::string message;
  };
  // The two rows with an empty message check only that reading fails, since find("") gives 0 and
  // never npos. One has a second value after the frame, the other lacks its closing brace.
  const Case cases[] = {
      {R"({"type":"progress","text":"a"})", "unknown variant `progress`, expected one of `delta`, `result`, `error`"},
      {R"({"type":"result"})", "missing field `value`"},
      {R"({"type":"delta"})", "missing field `text`"},
      {R"({"type":"error","error":5})", "invalid type: integer `5`"},
      {R"({"text":"a"})", "missing field `type`"},
      {R"({"type":"delta","text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"type":"delta","type":"delta","text":"a"})", "duplicate field `type`"},
      {R"({"type":"delta","text":"a"} {})", ""},
      {R"({"type":"delta","text":"a")", ""},
      {"42", "invalid type: integer `42`"},
  };
  for (const auto& c : cases) {
    auto r = frame_from_json(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.line << " gave " << r.error().message;
  }
}

}  // namespace
}  // namespace quelvo::llm_bridge
