/*
 * Checks how bridge replies become records or error texts, and how window observations are read.
 * Replies are passed as literal text and errors are compared as text, because the reply parsers
 * hand out a plain string without an error kind. The table of failures runs the shared reply
 * handling through the state reader; the other operations are checked for their own labels and
 * fields. Window observations start from parsed values, so their errors have no position.
 */
#include "quelvo/records/bridge.h"

#include <gtest/gtest.h>

namespace quelvo::records {
namespace {

// The replies the desktop supplies for itself.
constexpr const char* kAttestationUnavailable = R"({"ok":false,"error":"attestation: unavailable on desktop"})";
constexpr const char* kStateUnsupported =
    R"({"ok":true,"supported":false,"active":false,"paused":false,"provisionable":false})";
constexpr const char* kProvisioningUnavailable = R"({"ok":false,"error":"work-profile: unavailable on desktop"})";

TEST(BridgeReply, DesktopRepliesGiveTheFixedOutcomes) {
  // Both attestation operations get the same reply, and neither adds its label: the bridge's error
  // text must come out as it went in.
  auto generate = parse_attestation_generate_reply(kAttestationUnavailable);
  ASSERT_FALSE(generate);
  EXPECT_EQ(generate.error(), "attestation: unavailable on desktop");
  auto sign = parse_attestation_sign_reply(kAttestationUnavailable);
  ASSERT_FALSE(sign);
  EXPECT_EQ(sign.error(), "attestation: unavailable on desktop");
  auto provisioning = parse_workprofile_provisioning_reply(kProvisioningUnavailable);
  ASSERT_FALSE(provisioning);
  EXPECT_EQ(provisioning.error(), "work-profile: unavailable on desktop");
  auto state = parse_workprofile_state_reply(kStateUnsupported);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(write_work_profile_state(work_profile_state(*state)),
            R"({"supported":false,"active":false,"paused":false,"provisionable":false,"oemBlocked":false})");
}

TEST(BridgeReply, OkRecords) {
  auto state = parse_workprofile_state_reply(
      R"({"ok":true,"supported":true,"active":true,"paused":false,"provisionable":true})");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(write_work_profile_state(work_profile_state(*state)),
            R"({"supported":true,"active":true,"paused":false,"provisionable":true,"oemBlocked":false})");
  // The keys come in another order than the record's, ok stands between them, and the unknown x
  // must be ignored.
  auto attestation = parse_attestation_generate_reply(
      R"({"pubkey_b64":"P","ok":true,"cert_chain_b64":["a","b"],"attestation_level":"strongbox","x":1})");
  ASSERT_TRUE(attestation) << attestation.error();
  EXPECT_EQ(*attestation, (OkAttestation{{"a", "b"}, "P", "strongbox"}));
  // A reply can be ok and still say that nothing was launched; the flag is data, not a failure.
  auto launched = parse_workprofile_provisioning_reply(R"({"ok":true,"launched":false})");
  ASSERT_TRUE(launched);
  EXPECT_FALSE(launched->launched);
  auto signature = parse_attestation_sign_reply(R"({"ok":true,"signature_b64":"S"})");
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->signature_b64, "S");
  // The later of two equal keys wins before the record is read.
  auto twice = parse_attestation_sign_reply(R"({"ok":true,"signature_b64":"A","signature_b64":"B"})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->signature_b64, "B");
}

// The error is the full text, label included, so each row shows which stage refused the reply.
struct Case {
  const char* name;
  const char* reply;
  const char* error;  // the whole error text of the state reader
};

class StateReplyFailure : public testing::TestWithParam<Case> {};

TEST_P(StateReplyFailure, AnswersTheErrorText) {
  auto r = parse_workprofile_state_reply(GetParam().reply);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GetParam().error);
}

// The first four rows have no ok that is a JSON true, so the error text comes back bare. The two
// envelope labels tell which record was being read: {"ok":true} fails as the state, {"ok":false}
// as the error. Positions appear only in the parse rows, where the text itself is refused: in
// TrailingValue the object takes 13 columns and the space one, so the 1 is at column 15.
INSTANTIATE_TEST_SUITE_P(
    Table, StateReplyFailure,
    testing::Values(
        Case{"OkIsText", R"({"ok":"true","error":"e1"})", "e1"},
        Case{"OkIsOne", R"({"ok":1,"error":"e2"})", "e2"},
        Case{"NoOk", R"({"error":"e3"})", "e3"},
        Case{"ArrayOfOneText", R"(["e4"])", "e4"},
        Case{"OnlyOkTrue", R"({"ok":true})", "workprofile-get-state: ok-envelope shape: missing field `supported`"},
        Case{"OnlyOkFalse", R"({"ok":false})", "workprofile-get-state: err-envelope shape: missing field `error`"},
        Case{"NullField", R"({"ok":true,"supported":null,"active":false,"paused":false,"provisionable":false})",
             "workprofile-get-state: ok-envelope shape: invalid type: null, expected a boolean"},
        Case{"ErrorNotText", R"({"ok":false,"error":5})",
             "workprofile-get-state: err-envelope shape: invalid type: integer `5`, expected a string"},
        Case{"ScalarReply", "42",
             "workprofile-get-state: err-envelope shape: invalid type: integer `42`, expected struct BridgeError"},
        Case{"ArrayTooLong", R"(["a","b"])",
             "workprofile-get-state: err-envelope shape: invalid length 2, expected fewer elements in array"},
        Case{"NotJson", "{ok", "workprofile-get-state: bridge JSON parse: key must be a string at line 1 column 2"},
        Case{"TrailingValue", R"({"error":"e"} 1)",
             "workprofile-get-state: bridge JSON parse: trailing characters at line 1 column 15"}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(BridgeReply, OkShapeFailuresNameTheOperation) {
  auto r = parse_attestation_generate_reply(R"({"ok":true,"cert_chain_b64":"a","pubkey_b64":"p","attestation_level":"l"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "attestation-generate: ok-envelope shape: invalid type: string \"a\", expected a sequence");
  auto s = parse_attestation_sign_reply("");
  ASSERT_FALSE(s);
  // Only the start is compared: rfind with position 0 can match nowhere but at the front, so this
  // pins the label and leaves the parser's wording open.
  EXPECT_EQ(s.error().rfind("attestation-sign: bridge JSON parse: ", 0), 0u) << s.error();
  auto p = parse_workprofile_provisioning_reply(R"({"ok":true})");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "workprofile-request-provisioning: ok-envelope shape: missing field `launched`");
}

TEST(BridgeReply, ArraysAreErrorRepliesAndOemBlockedIsRead) {
  // An array has no `ok`, so it is always read as the error record.
  EXPECT_EQ(parse_attestation_sign_reply(R"(["x"])").error(), "x");
  auto state = parse_workprofile_state_reply(
      R"({"ok":true,"supported":true,"active":false,"paused":true,"provisionable":false,"oem_blocked":true})");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->oem_blocked);
}

TEST(WindowObservation, ReadsObjectAndArrayForms) {
  auto empty = read_window_observation(*json::parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, WindowObservation{});
  // A null element counts as no value, so five nulls equal a default record; leaving elements out
  // is not the same, as the refusals below show.
  auto nulls = read_window_observation(*json::parse("[null,null,null,null,null]"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, WindowObservation{});
  auto full = read_window_observation(*json::parse(
      R"({"activeRuntime":"web","activeRuntimeId":"a","callerRuntimeId":"c","draining":true,"askedAtMs":1734000000000,"other":{}})"));
  ASSERT_TRUE(full);
  // Milliseconds are held as a double; 1734000000000 is below 2^53 and so compares exactly.
  EXPECT_EQ(full->asked_at_ms, 1734000000000.0);
  EXPECT_EQ(full->draining, true);
  // Neither a sign nor a fraction is refused, and -2.5 has an exact binary form, so plain equality
  // works.
  auto fraction = read_window_observation(*json::parse(R"({"askedAtMs":-2.5})"));
  ASSERT_TRUE(fraction);
  EXPECT_EQ(fraction->asked_at_ms, -2.5);
}

TEST(WindowObservation, Refusals) {
  struct Refusal {
    const char* text;
    const char* error;
  };
  // Both four and six elements are refused, with different texts: too few names the expected five,
  // too many only asks for fewer.
  const Refusal cases[] = {
      {R"({"askedAtMs":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"draining":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"activeRuntime":1})", "invalid type: integer `1`, expected a string"},
      {"[null,null,null,null]", "invalid length 4, expected struct WindowObservation with 5 elements"},
      {"[null,null,null,null,null,null]", "invalid length 6, expected fewer elements in array"},
      {"\"x\"", "invalid type: string \"x\", expected struct WindowObservation"},
  };
  for (const Refusal& c : cases) {
    auto r = read_window_observation(*json::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quelvo::records
