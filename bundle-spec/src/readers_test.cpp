/*
 * Covers what the control frame reader and the launch argument parsers accept and refuse. Accepted
 * texts are compared with the value they should produce, which shows the defaults that fill in for
 * absent fields. Refused texts include wrong types, unknown names, repeated keys and trailing
 * characters. One test sends written frames back through the reader.
 */
#include <gtest/gtest.h>

#include "quelvo/bundle_spec/control_frame.h"
#include "quelvo/bundle_spec/launch_settings.h"

namespace quelvo::bundle_spec {
namespace {

// An argument passed as {} leaves its field unset, which keeps the expected values in the tests
// short.
Coexistence coex(std::optional<std::uint64_t> release, std::optional<std::uint64_t> quiet, std::optional<double> share) {
  Coexistence c;
  c.resident_release_ms = release;
  c.resume_quiet_ms = quiet;
  c.link_share = share;
  return c;
}

TEST(ControlFrameReader, ReadsEachTagInEitherKeyOrder) {
  // The tag comes after the value, an unknown key follows, and the line still has its CR LF
  // ending; none of these stops the read.
  auto token = read_control_frame_json(R"({"v":"tok","t":"token","extra":1})" "\r\n");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(std::get<TokenFrame>(*token).token, "tok");

  auto session = read_control_frame_json(R"({"t":"session","v":null})");
  ASSERT_TRUE(session);
  // null is a valid session content, not a missing one; a token frame without v is refused in the
  // next test.
  EXPECT_TRUE(std::get<SessionFrame>(*session).session.is_null());

  auto state = read_control_frame_json(R"({"t":"state","v":{}})");
  ASSERT_TRUE(state);
  EXPECT_EQ(std::get<StateFrame>(*state).state, MachineState{});
}

TEST(ControlFrameReader, RefusesMalformedFrames) {
  for (std::string_view line : {R"({"t":"token"})", R"({"t":"nope","v":1})", R"({"v":1})",
                                R"({"t":"state","v":{"onBattery":true,"onBattery":false}})",
                                R"({"t":"state","v":{"thermal":"hot"}})", R"({"t":"token","v":"a"} x)"}) {
    EXPECT_FALSE(read_control_frame_json(line)) << line;
  }
}

TEST(ControlFrameReader, WritersRoundTrip) {
  MachineState s;
  s.battery_percent = 42;
  s.thermal = Thermal::serious;
  s.supervisor_gone = true;
  auto back = read_control_frame_json(write_state_frame(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<StateFrame>(*back).state, s);
  // The quote in the token checks that the writer's escaping is undone by the reader.
  EXPECT_EQ(std::get<TokenFrame>(*read_control_frame_json(write_token_frame("a\"b"))).token, "a\"b");
}

TEST(LaunchSettings, AcceptedTexts) {
  EXPECT_EQ(*parse_machine_state_arg("{}"), MachineState{});
  EXPECT_EQ(*parse_coexistence_arg("{}"), Coexistence{});
  EXPECT_EQ(*parse_coexistence_arg(R"({"residentReleaseMs":null,"linkShare":0.25})"), coex({}, {}, 0.25));
  EXPECT_EQ(*parse_coexistence_arg("[1,null,2]"), coex(1, {}, 2.0));
  // The policy comparisons also pin the defaults: 60 requests when only the window is given, and
  // 60000 ms when only the count is.
  EXPECT_EQ(*parse_rate_limit_arg(R"({"windowMs":1000})"), (RateLimitPolicy{60, 1000}));
  EXPECT_EQ(*parse_rate_limit_arg("[5]"), (RateLimitPolicy{5, 60000}));
}

TEST(LaunchSettings, RefusedTexts) {
  EXPECT_FALSE(parse_coexistence_arg(R"({"residentReleaseMs":-1})"));
  // The array form takes exactly three elements.
  const std::pair<std::string_view, std::string_view> lengths[] = {
      {"[1]", "invalid length 1, expected struct Coexistence with 3 elements at line 1 column 3"},
      {"[1,2]", "invalid length 2, expected struct Coexistence with 3 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct Coexistence with 3 elements at line 1 column 2"},
      {"[1,2,0.5,4]", "invalid length 4, expected fewer elements in array at line 1 column 10"},
  };
  for (auto [text, error] : lengths) {
    auto r = parse_coexistence_arg(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_FALSE(parse_rate_limit_arg(R"({"maxRequests":null})"));
  auto dup = parse_rate_limit_arg(R"({"maxRequests":5,"maxRequests":6})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("maxRequests"), std::string::npos) << dup.error();
  EXPECT_FALSE(parse_rate_limit_arg(R"({"maxRequests":5}x)"));
  // 300 is refused as out of range for the battery field, not clamped.
  EXPECT_FALSE(parse_machine_state_arg(R"({"batteryPercent":300})"));
  EXPECT_FALSE(parse_machine_state_arg(R"({"thermal":"hot"})"));
}

}  // namespace
}  // namespace quelvo::bundle_spec
