/*
 * Pins the text that build_boot_source and its helper writers produce for starting a script. Small
 * JSON texts go through the parsers into capability, session and tuning values, and the written
 * result is compared with literals. The earlier tests cover the single writers; the last three
 * cover how build_boot_source joins their output with the two code pieces it is given. A change in
 * key order, spacing or number format fails here even if the script would behave the same.
 */
#include "quelvo/bundle_spec/boot_source.h"

#include <gtest/gtest.h>

namespace quelvo::bundle_spec {
namespace {

Coexistence coex(std::optional<std::uint64_t> release, std::optional<std::uint64_t> quiet, std::optional<double> share) {
  Coexistence c;
  c.resident_release_ms = release;
  c.resume_quiet_ms = quiet;
  c.link_share = share;
  return c;
}

json::Value parse(std::string_view text) { return json::parse(text).value(); }

records::AssetBundleCapabilities caps_from(std::string_view text) {
  return records::read_asset_bundle_capabilities(text).value();
}

TEST(RuntimeCaps, WithoutAGrantIsDenyAll) {
  auto caps = caps_from(R"({"bundle_id":"b","destination":"scripts","version":"1","bundle_size_max":1})");
  EXPECT_EQ(write_js_literal(runtime_caps_json(caps)),
            R"({"fs":{"allow_read":[],"allow_write":[]},"net":{"allow_outbound":[]},"privileged":false})");
}

// The empty runtime block comes out with both limits as null, and llm, given only generate, gets
// its other fields filled in. The two allow_ flags appear here, though the deny-all object above
// leaves them out.
TEST(RuntimeCaps, GrantIsSortedWithOptionalBlocksOnlyWhenPresent) {
  auto caps = caps_from(R"({"bundle_id":"b","destination":"scripts","version":"1","bundle_size_max":1,
    "privileged":true,
    "script":{"runtime":{},"fs":{"allow_read":["a"],"allow_write":[]},"net":{"allow_outbound":["x.org"]},
              "llm":{"generate":true},"sign":{"enabled":true}}})");
  EXPECT_EQ(write_js_literal(runtime_caps_json(caps)),
            R"({"allow_child_process":false,"allow_native_modules":false,)"
            R"("fs":{"allow_read":["a"],"allow_write":[]},)"
            R"("llm":{"allowed_models":[],"auto_load":false,"generate":true,"load_models":false},)"
            R"("net":{"allow_outbound":["x.org"]},"privileged":true,)"
            R"("runtime":{"max_memory_mb":null,"max_runtime_seconds":null},"sign":{"enabled":true}})");
}

TEST(MachineStateText, DefaultIsAllNineKeysInOrder) {
  EXPECT_EQ(write_machine_state({}),
            R"({"onBattery":false,"batteryPercent":null,"lowPowerMode":false,"fullscreen":false,)"
            R"("vramPressure":false,"thermal":"nominal","browserTakeover":false,"updateDraining":false,)"
            R"("supervisorGone":false})");
}

// No tuning at all and a tuning with no field set both give {}. A share of 1.0 keeps its decimal
// point.
TEST(Tuning, OnlySetFieldsInFixedOrder) {
  EXPECT_EQ(write_tuning(std::nullopt), "{}");
  EXPECT_EQ(write_tuning(Coexistence{}), "{}");
  EXPECT_EQ(write_tuning(coex({}, {}, 0.5)), R"({"linkShare":0.5})");
  EXPECT_EQ(write_tuning(coex(5, 7, 1.0)),
            R"({"residentReleaseMs":5,"resumeQuietMs":7,"linkShare":1.0})");
}

// In a JavaScript object literal a plain "__proto__": value sets the prototype, while the computed
// form ["__proto__"] creates an ordinary property. The underscore sorts before a and b, and U+2028
// is written as its three UTF-8 bytes, not as an escape.
TEST(JsLiteral, ProtoKeyBecomesAnOwnProperty) {
  EXPECT_EQ(write_js_literal(parse(R"({"b":1,"__proto__":{"x":2},"a":[1e-7,"q\"\\/\u2028"]})")),
            "{[\"__proto__\"]:{\"x\":2},\"a\":[1e-7,\"q\\\"\\\\/\xE2\x80\xA8\"],\"b\":1}");
}

// The first piece runs before the installer and the second after it. The semicolon that opens the
// installer ends a first piece that lacks its own.
TEST(BootSource, PiecesJoinByteForByte) {
  BootData data;
  data.script_id = "id\"\\";
  data.caps = parse(R"({"privileged":false})");
  data.session = parse(R"({"workerId":"w","models":[]})");
  data.tuning = coex({}, {}, 0.25);
  std::string out = build_boot_source(data, {"/*S*/", "/*B*/"});
  EXPECT_EQ(out,
            "globalThis.__QUELVO_BOOTSTRAP_DATA = {scriptId:\"id\\\"\\\\\",caps:{\"privileged\":false},"
            "session:{\"models\":[],\"workerId\":\"w\"}};\n"
            "/*S*/"
            ";(function () {\n"
            "  'use strict';\n"
            "  var api = globalThis.__QUELVO_CAPABILITY_SURFACE;\n"
            "  delete globalThis.__QUELVO_CAPABILITY_SURFACE;\n"
            "  if (!api) return;\n"
            "  var boot = globalThis.__QUELVO_BOOTSTRAP_DATA || {};\n"
            "  api.createCapabilitySurface({ caps: boot.caps, models: boot.session ? boot.session.models : undefined, "
            "machine: " +
                write_machine_state({}) +
                ", tuning: {\"linkShare\":0.25} }).installInto(process);\n})();\n/*B*/");
}

TEST(BootSource, FixedPiecesHaveTheirLengths) {
  BootData data;
  data.script_id = "";
  data.caps = json::Value::object();
  std::string out = build_boot_source(data, {"", ""});
  const std::string head = "globalThis.__QUELVO_BOOTSTRAP_DATA = {scriptId:";
  EXPECT_EQ(head.size(), 47u);
  EXPECT_EQ(out.substr(0, head.size() + 13), head + "\"\",caps:{}};\n");
  const std::string machine = write_machine_state({});
  // The 13 characters are the empty id's two quotes, ",caps:" (6), "{}" (2) and "};" with its
  // newline (3).
  std::size_t installer_begin = head.size() + 13;
  std::size_t machine_at = out.find(machine);
  EXPECT_EQ(machine_at - installer_begin, 322u);
  std::string tail = out.substr(machine_at + machine.size() + std::string(", tuning: {}").size());
  EXPECT_EQ(tail.size(), 32u);
  EXPECT_EQ(out.find(",session:"), std::string::npos);
}

// A session that holds JSON null differs from no session: the key is written here, while the test
// above finds none.
TEST(BootSource, NullSessionIsStillWritten) {
  BootData data;
  data.caps = json::Value::object();
  data.session = json::Value();
  EXPECT_NE(build_boot_source(data, {"", ""}).find("caps:{},session:null};\n"), std::string::npos);
}

}  // namespace
}  // namespace quelvo::bundle_spec
