/*
 * Pins down the text format of the frames in both directions. Inbound cases feed text to
 * parse_inbound_frame and compare the variant index or a part of the error, then one frame is
 * checked field by field and through describe_frame. Nesting is tried on both sides of the depth
 * limit. Outbound cases compare the encoded text byte for byte, so a change in member order or
 * spacing fails them.
 */
#include "frames.h"

#include <gtest/gtest.h>

#include <string>

namespace quelvo::asset_sync::ws_frames {
namespace {

// An envelope that the reader accepts, as an object. The cases paste it into larger texts, and one
// cuts it off before its signature, which therefore has to stay the last member.
const std::string kEnv =
    R"({"kind":"node_script","version":1,"issued_at":"2025-03-01T10:00:00Z","expires_at":"2025-03-02T10:00:00Z",)"
    R"("nonce":"n-1","payload_hash":"sha256:00","capabilities":{"a":1},"signature":"ed25519:x"})";
// The array form of an envelope: the same members in the same order as kEnv, without names. Null
// stands in the seventh place, for capabilities, so the position is kept although there is no
// value.
const std::string kEnvArray =
    R"(["node_script",1,"2025-03-01T10:00:00Z","2025-03-02T10:00:00Z","n-1","sha256:00",null,"ed25519:x"])";

// One text and what reading it should give: a variant index, or -1 together with a piece of the
// expected error. With the default empty error_part any error text passes, because find of an
// empty string returns 0.
struct Case {
  const char* name;
  std::string text;
  int variant;  // index read, or -1 for a refusal
  const char* error_part = "";
};

TEST(InboundFrame, ReadsByTheChannelsRules) {
  // A run of members without outer braces or a trailing comma, so that a case can put its own
  // members in front and close the object with one brace.
  const std::string lifecycle = R"("bundle_id":"b","script_id":"s","envelope":)" + kEnv;
  // The duplicate case works because script_id is written once by the case and again by lifecycle.
  // The envelope without a signature is cut before the comma, which also drops its closing brace,
  // so that text ends in two: one for the envelope and one for the frame.
  const Case cases[] = {
      {"type after the member", R"({"nonce_b64":"AA==","type":"AUTH_CHALLENGE"})", 0},
      {"heartbeat with an extra member", R"({"type":"HEARTBEAT","seq":5})", 6},
      {"lower-case type", R"({"type":"heartbeat"})", -1,
       "unknown variant `heartbeat`, expected one of `AUTH_CHALLENGE`, `BUNDLE_DEPLOY`, `BUNDLE_UNDEPLOY`, "
       "`SCRIPT_STOP`, `SCRIPT_RESTART`, `SET_AUTOSTART`, `HEARTBEAT`"},
      {"an outbound type", R"({"type":"HEARTBEAT_ACK"})", -1, "unknown variant `HEARTBEAT_ACK`"},
      {"no type", R"({"nonce_b64":"AA=="})", -1, "missing field `type`"},
      {"type twice", R"({"type":"HEARTBEAT","type":"HEARTBEAT"})", -1, "duplicate field `type`"},
      {"enabled as a string", R"({"type":"SET_AUTOSTART","enabled":"true",)" + lifecycle + "}", -1, "invalid type"},
      {"enabled as a number", R"({"type":"SET_AUTOSTART","enabled":1,)" + lifecycle + "}", -1, "invalid type"},
      {"enabled false", R"({"type":"SET_AUTOSTART","enabled":false,)" + lifecycle + "}", 5},
      {"deploy without its nonce",
       R"({"type":"BUNDLE_DEPLOY","bundle_id":"b","envelope":)" + kEnv +
           R"(,"encrypted_bundle_link_b64":"x","ephemeral_pubkey_b64":"y"})",
       -1, "missing field `encryption_nonce_b64`"},
      {"deploy with a null id",
       R"({"type":"BUNDLE_DEPLOY","bundle_id":null,"envelope":)" + kEnv +
           R"(,"encrypted_bundle_link_b64":"x","ephemeral_pubkey_b64":"y","encryption_nonce_b64":"z"})",
       -1, "invalid type: null"},
      {"deploy with an extra member",
       R"({"type":"BUNDLE_DEPLOY","zzz":[1],"bundle_id":"b","envelope":)" + kEnv +
           R"(,"encrypted_bundle_link_b64":"x","ephemeral_pubkey_b64":"y","encryption_nonce_b64":"z"})",
       1},
      {"a member twice", R"({"type":"SCRIPT_STOP","script_id":"t",)" + lifecycle + "}", -1,
       "duplicate field `script_id`"},
      {"undeploy whose envelope lacks its signature",
       R"({"type":"BUNDLE_UNDEPLOY","bundle_id":"b","script_id":"s","envelope":)" +
           kEnv.substr(0, kEnv.find(R"(,"signature")")) + "}}",
       -1, "missing field `signature`"},
      {"followed by a line feed", "{\"type\":\"HEARTBEAT\"}\n", 6},
      {"followed by anything else", R"({"type":"HEARTBEAT"}x)", -1, "trailing characters"},
      {"array form", R"(["SCRIPT_RESTART","b","s",)" + kEnvArray + "]", 4},
      {"array form of a heartbeat", R"(["HEARTBEAT"])", 6},
      {"array form, one element short", R"(["SCRIPT_RESTART","b","s"])", -1, "invalid length"},
      {"array form, one element over", R"(["HEARTBEAT",1])", -1, "trailing characters"},
      {"not JSON", "{type:", -1, "key must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_inbound_frame(c.text);
    if (c.variant < 0) {
      // ASSERT leaves the whole test function, so the cases after a failing one do not run; the
      // trace above names the one that stopped it.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
      // The index follows the order of the alternatives in InboundFrame: 4 is ScriptRestart and 6
      // is Heartbeat. Reordering the variant means changing the table.
      EXPECT_EQ(static_cast<int>(r->index()), c.variant);
    }
  }
}

// Uses enabled true because the field starts as false, so a reader that skipped it would be
// noticed. The members also come in another order than the one they are declared in, which the
// object form must allow.
TEST(InboundFrame, KeepsWhatWasRead) {
  auto r = parse_inbound_frame(R"({"type":"SET_AUTOSTART","enabled":true,"bundle_id":"b","script_id":"s","envelope":)" +
                               kEnv + "}");
  ASSERT_TRUE(r) << r.error();
  const auto& f = std::get<inbound::SetAutostart>(*r);
  EXPECT_EQ(f.bundle_id, "b");
  EXPECT_EQ(f.script_id, "s");
  EXPECT_TRUE(f.enabled);
  EXPECT_EQ(f.envelope.nonce, "n-1");
  EXPECT_EQ(describe_frame(*r),
            R"(SetAutostart { bundle_id: "b", script_id: "s", enabled: true, envelope: SignedEnvelope { kind: )"
            R"(node_script, version: 1, nonce: "n-1", payload_hash: "sha256:00", .. } })");
  EXPECT_EQ(describe_frame(inbound::Heartbeat{}), "Heartbeat");
}

// Builds a heartbeat whose nesting is exactly levels deep: nested(3) puts [[]] in the member, two
// arrays inside one object. levels must be at least 2, as nested(1) would leave the member without
// a value and not be JSON.
std::string nested(int levels) {
  // The frame object is level 1; an ignored member holds the rest.
  std::string inner;
  for (int i = 1; i < levels; ++i) inner += "[";
  for (int i = 1; i < levels; ++i) inner += "]";
  return R"({"type":"HEARTBEAT","deep":)" + inner + "}";
}

// The arrays sit in a member that no record declares, so this also shows that skipped values count
// towards the limit. At 128 there are 127 arrays inside the object; one more is refused.
TEST(InboundFrame, NestingOf128LevelsReadsAnd129DoNot) {
  EXPECT_TRUE(parse_inbound_frame(nested(128)));
  auto deeper = parse_inbound_frame(nested(129));
  ASSERT_FALSE(deeper);
  EXPECT_NE(deeper.error().find("recursion limit exceeded"), std::string::npos) << deeper.error();
}

TEST(OutboundFrame, WritesCompactMembersInOrder) {
  struct Golden {
    OutboundFrame frame;
    std::string text;
  };
  const Golden cases[] = {
      {outbound::AuthResponse{"d-1", "c2ln", std::nullopt, std::nullopt, std::nullopt},
       R"({"type":"AUTH_RESPONSE","device_id":"d-1","signature_b64":"c2ln"})"},
      {outbound::AuthResponse{"d-1", "c2ln", "1.2", "linux", "1.2.0"},
       R"({"type":"AUTH_RESPONSE","device_id":"d-1","signature_b64":"c2ln","app_version":"1.2",)"
       R"("app_platform":"linux","app_semver":"1.2.0"})"},
      {outbound::AuthResponse{"d-1", "c2ln", std::nullopt, "linux", std::nullopt},
       R"({"type":"AUTH_RESPONSE","device_id":"d-1","signature_b64":"c2ln","app_platform":"linux"})"},
      {outbound::BundleInstalled{"b", "n"}, R"({"type":"BUNDLE_INSTALLED","bundle_id":"b","envelope_nonce":"n"})"},
      {outbound::BundleFailed{"b", "n", "io error: \"x\"\n"},
       R"({"type":"BUNDLE_FAILED","bundle_id":"b","envelope_nonce":"n","reason":"io error: \"x\"\n"})"},
      {outbound::StatusReport{{{}, {}, 512, std::nullopt, 2048}},
       R"({"type":"STATUS_REPORT","installed_bundles":[],"running_scripts":[],"free_memory_mb":512,)"
       R"("battery_pct":null,"free_storage_mb":2048})"},
      {outbound::StatusReport{{{"a", "b"}, {"s"}, 1, 87, 4294967295u}},
       R"({"type":"STATUS_REPORT","installed_bundles":["a","b"],"running_scripts":["s"],"free_memory_mb":1,)"
       R"("battery_pct":87,"free_storage_mb":4294967295})"},
      {outbound::HeartbeatAck{}, R"({"type":"HEARTBEAT_ACK"})"},
      {outbound::BundleInstalled{"\xc3\xa9t\xc3\xa9", "n"},
       "{\"type\":\"BUNDLE_INSTALLED\",\"bundle_id\":\"\xc3\xa9t\xc3\xa9\",\"envelope_nonce\":\"n\"}"},
  };
  for (const auto& c : cases) {
    auto text = encode_outbound_frame(c.frame);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
  }
}

}  // namespace
}  // namespace quelvo::asset_sync::ws_frames
