/*
 * Pins down which policy texts are accepted, what omitted fields become, how deep nesting may go
 * and the exact bytes that are written. The text cases go through read_device_policy, and one test
 * feeds already parsed values to device_policy_from_value to show that the rules hold there too.
 * The write test then closes the loop by reading its own expected text back.
 */
#include "quelvo/store_holder/device_policy.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quelvo::store_holder {
namespace {

TEST(DevicePolicy, ReadsAndRejects) {
  // Each row is a text and whether it must be read; the first member is printed when the
  // expectation fails.
  struct Case {
    const char* why;
    const char* text;
    bool ok;
  } cases[] = {
      {"empty object is the default", "{}", true},
      {"unknown key ignored", R"({"x":{"y":[1]},"storage_enabled":true})", true},
      {"u32 at its top", R"({"max_parallel_downloads":4294967295})", true},
      {"u32 over its top", R"({"max_parallel_downloads":4294967296})", false},
      {"negative u32", R"({"max_parallel_uploads":-1})", false},
      {"u64 written as 3.0", R"({"policy_version":3.0})", false},
      {"u64 as a string", R"({"policy_version":"3"})", false},
      {"fraction as a whole number", R"({"max_repair_bandwidth_fraction":1})", true},
      {"gateways null", R"({"allowed_gateways":null})", false},
      {"gateways empty", R"({"allowed_gateways":[]})", true},
      {"gateway not a string", R"({"allowed_gateways":[1]})", false},
      {"bool null", R"({"storage_enabled":null})", false},
      {"key twice", R"({"storage_enabled":true,"storage_enabled":false})", false},
      {"trailing text", R"({} {})", false},
      {"trailing white space", "{}\n\t ", true},
      {"not an object", R"("policy")", false},
      {"positional form", "[7,true]", true},
      {"positional form too long", "[0,false,0,0,0,0,0,1,1,false,true,\"\",0.0,[],1,2,3,4]", false},
      {"invalid JSON", "{", false},
      {"fraction overflowing to infinity", R"({"max_repair_bandwidth_fraction":1e400})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_device_policy(c.text).has_value(), c.ok) << c.why;
  // Ties the struct's member defaults to default_device_policy(), so the two cannot drift apart
  // unnoticed.
  EXPECT_EQ(read_device_policy("{}").value(), default_device_policy());
  auto positional = read_device_policy("[7,true]").value();
  EXPECT_EQ(positional.policy_version, 7u);
  EXPECT_TRUE(positional.storage_enabled);
  // The array stops after two entries, so the headroom keeps its default of 1 GiB, 1024 * 1024 *
  // 1024.
  EXPECT_EQ(positional.min_free_bytes_headroom, 1073741824u);
  EXPECT_EQ(read_device_policy(R"({"max_repair_bandwidth_fraction":1})")->max_repair_bandwidth_fraction, 1.0);
}

TEST(DevicePolicy, DepthLimitOfTheFile) {
  // Builds one object around levels - 1 arrays: nested(3) gives {"x":[[]]}. It needs at least 2
  // levels, since with 1 the member would have no value and the text would fail for being invalid
  // rather than too deep.
  auto nested = [](int levels) {
    std::string s = "{\"x\":";
    for (int i = 1; i < levels; ++i) s += "[";
    for (int i = 1; i < levels; ++i) s += "]";
    return s + "}";
  };
  EXPECT_TRUE(read_device_policy(nested(128)));
  EXPECT_FALSE(read_device_policy(nested(129)));
}

TEST(DevicePolicy, FromValueRefusesRepeatsToo) {
  // Keeping all duplicates lets the repeated key survive parsing, so the refusal has to come from
  // device_policy_from_value and not from the parser.
  auto v = json::parse(R"({"storage_enabled":true,"storage_enabled":false})",
                       json::ReadOptions{json::kDefaultMaxDepth, json::Duplicates::keep_all});
  ASSERT_TRUE(v);
  EXPECT_FALSE(device_policy_from_value(*v));
  // An infinity placed straight into a value bypasses number parsing and reaches the finite check
  // of the fraction.
  auto inf = json::Value::object().set("max_repair_bandwidth_fraction", json::Value::from_double(HUGE_VAL));
  EXPECT_FALSE(device_policy_from_value(inf));
}

TEST(DevicePolicy, WritesTheFileForm) {
  DevicePolicy p;
  p.policy_version = 3;
  p.storage_enabled = true;
  // The quote inside the string checks escaping in both directions.
  p.storage_class = "a\"b";
  p.max_repair_bandwidth_fraction = 0.25;
  p.allowed_gateways = {"https://g1", "https://g2"};
  std::string expected =
      "{\n"
      "  \"policy_version\": 3,\n"
      "  \"storage_enabled\": true,\n"
      "  \"hot_storage_limit_bytes\": 0,\n"
      "  \"cold_storage_limit_bytes\": 0,\n"
      "  \"total_storage_limit_bytes\": 0,\n"
      "  \"max_download_bytes_per_second\": 0,\n"
      "  \"max_upload_bytes_per_second\": 0,\n"
      "  \"max_parallel_downloads\": 1,\n"
      "  \"max_parallel_uploads\": 1,\n"
      "  \"allow_mobile_data\": false,\n"
      "  \"allow_storage_on_battery\": true,\n"
      "  \"storage_class\": \"a\\\"b\",\n"
      "  \"max_repair_bandwidth_fraction\": 0.25,\n"
      "  \"allowed_gateways\": [\n"
      "    \"https://g1\",\n"
      "    \"https://g2\"\n"
      "  ],\n"
      "  \"min_free_bytes_headroom\": 1073741824,\n"
      "  \"suspect_after_s\": 259200,\n"
      "  \"lost_after_s\": 1814400\n"
      "}";
  // The whole text is compared, so a change in key order, indentation or defaults shows up here.
  EXPECT_EQ(write_device_policy(p).value(), expected);
  EXPECT_EQ(read_device_policy(expected).value(), p);
  auto def = write_device_policy(default_device_policy()).value();
  // A whole-number fraction keeps its decimal point, and an empty list stays on one line despite
  // the indentation.
  EXPECT_NE(def.find("\"max_repair_bandwidth_fraction\": 0.0,"), std::string::npos);
  EXPECT_NE(def.find("\"allowed_gateways\": [],"), std::string::npos);
  DevicePolicy bad;
  bad.max_repair_bandwidth_fraction = HUGE_VAL;
  EXPECT_FALSE(write_device_policy(bad));
}

}  // namespace
}  // namespace quelvo::store_holder
