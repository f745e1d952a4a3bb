/*
 * Checks the JSON text of installed bundles, install outcomes and cron entries, and that a bundle
 * can be read back. Most tests start from sample(), change a few fields and compare the result
 * with literal text, so member order, null handling and escaping are all pinned. Writers that can
 * fail return a result, which the tests dereference or test before looking at its error. The cron
 * writer returns its text directly.
 */
#include "quelvo/records/bundles.h"

#include <gtest/gtest.h>

namespace quelvo::records {
namespace {

// Sets only the fields that have no usable default. The schedule, serve path, host name, remote
// override and auto_start are left alone, and the tests below rely on them being written as null
// and false.
InstalledBundle sample() {
  InstalledBundle b;
  b.id = "node-manager";
  b.kind = BundleKind::asset_bundle;
  b.version = "1.2.0";
  b.payload_hash = "sha256:00";
  b.installed_path = "/data/bundles/asset_bundle/node-manager";
  b.envelope_nonce = "n1";
  b.capabilities_json = R"({"bundle_id":"node-manager","script":{}})";
  b.installed_at = *parse_rfc3339("2025-01-02T12:00:00Z");
  return b;
}

// capabilities_json is itself JSON text, but it is written as a string with its quotes escaped and
// not as a nested object. Unset optionals keep their keys and get null, so the number of keys does
// not change.
TEST(InstalledBundle, WritesThirteenKeysWithNullsAndCapabilitiesAsOneString) {
  EXPECT_EQ(*write_installed_bundle(sample()),
            R"({"id":"node-manager","kind":"asset_bundle","version":"1.2.0","payload_hash":"sha256:00",)"
            R"("installed_path":"/data/bundles/asset_bundle/node-manager","envelope_nonce":"n1",)"
            R"("capabilities_json":"{\"bundle_id\":\"node-manager\",\"script\":{}}",)"
            R"("installed_at":"2025-01-02T12:00:00Z","auto_start":false,"schedule":null,"serve_path":null,)"
            R"("public_hostname":null,"auto_start_remote_override":null})");
}

TEST(InstalledBundle, OptionalFieldsAndFractionOfInstallTime) {
  InstalledBundle b = sample();
  // 250,000,000 nanoseconds is a quarter of a second, and the expected text shows it as three
  // digits, .250, before the Z.
  b.installed_at.nanos = 250'000'000;
  b.auto_start = true;
  b.schedule = "*/5 * * * *";
  b.serve_path = "/site";
  b.public_hostname = "site.example";
  // An override set to false must come out as false. Null is kept for an override that was not
  // set, so the two stay distinct.
  b.auto_start_remote_override = false;
  std::string text = *write_installed_bundle(b);
  // The searched text ends with the closing brace, which also proves that nothing follows the
  // override.
  EXPECT_NE(text.find(R"("installed_at":"2025-01-02T12:00:00.250Z","auto_start":true,"schedule":"*/5 * * * *",)"
                      R"("serve_path":"/site","public_hostname":"site.example","auto_start_remote_override":false})"),
            std::string::npos)
      << text;
}

TEST(InstalledBundle, PathThatIsNotUtf8FailsTheWholeList) {
  InstalledBundle bad = sample();
  // The bytes ff and fe cannot occur in UTF-8, so the path cannot be put in a JSON string.
  bad.installed_path = std::string("/data/\xff\xfe");
  auto one = write_installed_bundle(bad);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "path contains invalid UTF-8 characters");
  // The good record comes first, yet the call still returns only the error. One bad path refuses
  // the list, and no partial text is given back.
  auto list = write_installed_bundles({sample(), bad});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(*write_installed_bundles({}), "[]");
}

TEST(InstallOutcome, FailedAndSucceededInstalls) {
  EXPECT_EQ(*write_install_outcomes({}), "[]");
  // Each entry is token, installed record, error. The first has only an error and the second only
  // a record, and the empty side is written as null.
  auto text = write_install_outcomes({{"tok-1", std::nullopt, "payload hash mismatch"}, {"tok-2", sample(), std::nullopt}});
  ASSERT_TRUE(text);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text->rfind(R"([{"sourceToken":"tok-1","installed":null,"error":"payload hash mismatch"},)"
                        R"({"sourceToken":"tok-2","installed":{"id":"node-manager",)",
                        0),
            0u)
      << *text;
  // Together with the prefix test, this shows that the bundle is nested as an object and that
  // error follows it.
  EXPECT_TRUE(text->ends_with(R"("auto_start_remote_override":null},"error":null}])")) << *text;
}

// Schedules are copied to the output as they are, even one such as "bad". Times end in +00:00
// here, while installed_at in a bundle ends in Z.
TEST(CronEntry, NextFireUsesTheNumericOffsetOrNull) {
  EXPECT_EQ(write_cron_entries({{"b", "4 3 * * *", *parse_rfc3339("2025-01-02T03:04:00Z")},
                                {"c", "bad", std::nullopt},
                                {"d", "@hourly", Timestamp{1735787040, 1'000}}}),
            R"([{"bundleId":"b","schedule":"4 3 * * *","nextFire":"2025-01-02T03:04:00+00:00"},)"
            R"({"bundleId":"c","schedule":"bad","nextFire":null},)"
            R"({"bundleId":"d","schedule":"@hourly","nextFire":"2025-01-02T03:04:00.000001+00:00"}])");
  EXPECT_EQ(write_cron_entries({}), "[]");
}

TEST(InstalledBundle, IndentedTextReadsBackToTheSameRecord) {
  InstalledBundle b = sample();
  b.installed_at.nanos = 250'000'000;
  b.schedule = "0 0 * * * *";
  b.auto_start_remote_override = true;
  const std::string text = *write_installed_bundle(b, 2);
  // The first 25 characters are the brace, the line break, two spaces of indent and the whole id
  // member with its comma.
  EXPECT_EQ(text.substr(0, 25), "{\n  \"id\": \"node-manager\",");
  auto back = read_installed_bundle(text);
  ASSERT_TRUE(back) << back.error().text();
  // Both records are compared through their compact text, which covers each written member,
  // including the fraction of the install time.
  EXPECT_EQ(*write_installed_bundle(*back), *write_installed_bundle(b));
}

TEST(InstalledBundle, ReaderTakesMissingOrNullOptionalsAndRefusesMissingRequired) {
  const std::string base = *write_installed_bundle(sample());
  struct Case {
    std::string name, text;
    bool ok;
  };
  // Rebuilds the base object without one key. A key that base does not hold would leave the text
  // complete, so names passed here must match the written ones exactly.
  auto without = [&](std::string_view key) {
    json::Value v = json::parse(base).value();
    json::Value out = json::Value::object();
    for (const auto& m : v.members())
      if (m.key != key) out.set(m.key, m.value);
    return json::write(out);
  };
  std::string with_extra = base;
  // Position 1 is just after the opening brace, so the unknown member becomes the first one and
  // its own trailing comma joins it to the rest.
  with_extra.insert(1, R"("extra":[1,2],)");
  // base already has a null schedule, so it serves unchanged as the null case. auto_start is
  // required even though the record has a default for it.
  const Case cases[] = {
      {"schedule null", base, true},
      {"schedule missing", without("schedule"), true},
      {"override missing", without("auto_start_remote_override"), true},
      {"unknown key", with_extra, true},
      {"auto_start missing", without("auto_start"), false},
      {"installed_at missing", without("installed_at"), false},
  };
  for (const Case& c : cases) {
    auto r = read_installed_bundle(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      // No accepted case carries a schedule, so a missing key and a null must both leave the
      // optional empty.
      EXPECT_FALSE(r->schedule) << c.name;
    } else {
      EXPECT_NE(r.error().message.find("missing field"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace quelvo::records
