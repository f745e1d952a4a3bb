/*
 * Fixes the exact text of control frames and store answers, and the forms of store request that
 * are accepted. Frames are written, compared with literals and read back, which ties writer and
 * reader together. Store requests run through a table of lines with either the expected kind and
 * body or a part of the error. The last test covers the size limit on results and the encoding of
 * an answer.
 */
#include <gtest/gtest.h>

#include "quelvo/bundle_spec/control_frame.h"
#include "quelvo/bundle_spec/store_records.h"

namespace quelvo::bundle_spec {
namespace {

TEST(ControlFrameWriter, GoldenFramesReadBack) {
  auto state = write_control_frame(StateFrame{});
  ASSERT_TRUE(state);
  EXPECT_EQ(*state,
            R"({"t":"state","v":{"onBattery":false,"batteryPercent":null,"lowPowerMode":false,"fullscreen":false,)"
            R"("vramPressure":false,"thermal":"nominal","browserTakeover":false,"updateDraining":false,"supervisorGone":false}})");
  auto back = read_control_frame_json(*state);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<StateFrame>(*back).state, MachineState{});

  // The blob's own order is not kept: keys come out sorted at every depth.
  auto blob = json::parse(R"({"z":1,"a":{"y":"line\nfeed","b":[{"d":1,"c":2}]}})").value();
  auto session = write_control_frame(SessionFrame{blob});
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, R"({"t":"session","v":{"a":{"b":[{"c":2,"d":1}],"y":"line\nfeed"},"z":1}})");
  // The line feed inside the string is written as an escape, so the frame stays on one line.
  EXPECT_EQ(session->find('\n'), std::string::npos);
  EXPECT_EQ(*session, write_session_frame(blob));
  back = read_control_frame_json(*session);
  ASSERT_TRUE(back);
  // The frame was written with sorted keys, so both sides are written sorted before comparing;
  // their key order may differ otherwise.
  EXPECT_EQ(json::write_sorted(std::get<SessionFrame>(*back).session), json::write_sorted(blob));

  auto token = write_control_frame(TokenFrame{"a\"b"});
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, R"({"t":"token","v":"a\"b"})");
}

TEST(StoreRequestReader, Table) {
  using K = StoreRequest::Kind;
  struct Case {
    std::string line;
    bool ok;
    K kind = K::declaration;
    std::string body = {};
    std::string error = {};  // a part of the reader's text
  };
  // Accepted lines show that outer white space and a carriage return are trimmed, keys may come in
  // either order, unknown keys are ignored, and a two-element array can stand for the object. A
  // declaration may leave out v in the object form, but the array form needs both elements. An op
  // needs a string, which is handed on as it is, even when it holds JSON itself.
  const std::vector<Case> cases = {
      {"  {\"t\":\"op\",\"v\":\"{\\\"a\\\":1}\"}\r", true, K::op, "{\"a\":1}"},
      {R"({"v":"x","t":"op","other":[1]})", true, K::op, "x"},
      {R"({"t":"declaration"})", true, K::declaration},
      {R"({"t":"declaration","v":null})", true, K::declaration},
      {R"(["op","body"])", true, K::op, "body"},
      {R"(["declaration",null])", true, K::declaration},
      {R"({"t":"op"})", false, {}, {}, "`v`"},
      {R"({"t":"op","v":5})", false, {}, {}, "string"},
      {R"({"v":"x"})", false, {}, {}, "missing field `t`"},
      {R"({"t":"op","t":"op","v":"x"})", false, {}, {}, "duplicate field `t`"},
      {R"({"t":"op","v":"x","v":"y"})", false, {}, {}, "duplicate field `v`"},
      {R"({"t":"write","v":"x"})", false, {}, {}, "write"},
      {R"(["declaration"])", false, {}, {}, "invalid length"},
      {R"({"t":"declaration"} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = read_store_request(c.line);
    // The error text is fetched only when the read failed, since a successful result holds no
    // error.
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().text());
    if (c.ok) {
      EXPECT_EQ(r->kind, c.kind);
      EXPECT_EQ(r->body, c.body);
    } else {
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

// The limit is inclusive: 65536 bytes pass unchanged, while 65537 are replaced by a 500 answer and
// not cut short. In the written answer the body is a JSON string, so its own quotes appear
// escaped.
TEST(StoreAnswers, HolderResultsUpToTheCapPassWhole) {
  std::string at_cap(65536, 'x');
  auto ok = store_answer_from_body(at_cap);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, at_cap);
  auto big = store_answer_from_body(std::string(65537, 'x'));
  EXPECT_EQ(big, (StoreAnswer{500, R"({"error":"result_too_large","ok":false})"}));
  EXPECT_EQ(write_store_answer(store_error_answer(413, "body_too_large")),
            R"({"status":413,"body":"{\"error\":\"body_too_large\",\"ok\":false}"})");
}

}  // namespace
}  // namespace quelvo::bundle_spec
