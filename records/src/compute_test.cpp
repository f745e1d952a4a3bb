/*
 * Compares the text of the compute, script, host and permission writers with exact strings. One
 * test follows the optional host failure through its three states, and the other pins the
 * remaining records with default and extreme values.
 */
#include "quelvo/records/compute.h"

#include <gtest/gtest.h>

#include "quelvo/records/dynamic.h"

namespace quelvo::records {
namespace {

TEST(ComputeState, HostFailureIsLeftOutWhenAbsentOrNullAndComesLastSorted) {
  // The fields are filled by position, so reordering them in the struct would change this record.
  // The inner braces are the blockers, with only the network mismatch set.
  ComputeState s{true, false, {false, true, std::nullopt, false}, "wifi-only", "other", std::nullopt};
  // The closing brace is left off so that each check can either close the object or append the
  // host failure first.
  const std::string base =
      R"({"supported":true,"active":false,"blockers":{"consentRevoked":false,"networkMismatch":true,)"
      R"("systemPermission":null,"manualStop":false},"networkPolicy":"wifi-only","networkType":"other")";
  EXPECT_EQ(write_compute_state(s), base + "}");
  // The optional now holds a value, but that value is JSON null. The output must be the same as
  // with an empty optional.
  s.host_failure = json::Value();
  EXPECT_EQ(write_compute_state(s), base + "}");
  // The keys are given out of order at two depths. After make_dynamic both levels come out sorted:
  // code, component, exit, kind, and inside exit a before b.
  s.host_failure = make_dynamic(*json::parse(R"({"component":"sidecar","code":3,"kind":"exit","exit":{"b":1,"a":2}})"));
  EXPECT_EQ(write_compute_state(s),
            base + R"(,"hostFailure":{"code":3,"component":"sidecar","exit":{"a":2,"b":1},"kind":"exit"}})");
}

TEST(ComputeRecords, GoldenStrings) {
  // An empty initializer shows the defaults of the record, with the missing reason as null.
  EXPECT_EQ(write_pause_state({}), R"({"paused":false,"reason":null,"sampled":false})");
  EXPECT_EQ(write_pause_state({true, "fullscreen", true}), R"({"paused":true,"reason":"fullscreen","sampled":true})");
  EXPECT_EQ(write_script_state({ScriptStartOutcome::AlreadyRunning, "b1"}),
            R"({"state":"AlreadyRunning","scriptId":"b1"})");
  EXPECT_EQ(write_script_state({ScriptStopOutcome::Stopped, "b2"}), R"({"state":"Stopped","scriptId":"b2"})");
  EXPECT_EQ(write_script_outcome(ScriptStartOutcome::Started), R"("Started")");
  EXPECT_EQ(write_script_outcome(ScriptStopOutcome::AlreadyStopped), R"("AlreadyStopped")");
  EXPECT_EQ(write_running_scripts({}), R"({"running":[],"count":0})");
  // The handle 4000000000 does not fit a signed 32-bit integer, and the start time 1700000000000
  // does not fit 32 bits at all. The -1 shows that start times are signed. The count of 2 comes
  // from the list.
  EXPECT_EQ(write_running_scripts({{{"a", 4000000000, "/x/index.js", 1700000000000}, {"b", 1, "p", -1}}}),
            R"({"running":[{"scriptId":"a","handle":4000000000,"scriptPath":"/x/index.js","startedAtMs":1700000000000},)"
            R"({"scriptId":"b","handle":1,"scriptPath":"p","startedAtMs":-1}],"count":2})");
  EXPECT_EQ(write_bundle_host_status({}), R"({"running":false,"pid":null,"last_exit":null})");
  EXPECT_EQ(write_bundle_host_status({false, std::nullopt, "state lock poisoned"}),
            R"({"running":false,"pid":null,"last_exit":"state lock poisoned"})");
  // 4294967295 is the largest unsigned 32-bit value and must not turn into -1.
  EXPECT_EQ(write_bundle_host_status({true, 4294967295u, std::nullopt}),
            R"({"running":true,"pid":4294967295,"last_exit":null})");
  // The default here comes from the record, not from the fallback in to_string, which is "prompt".
  EXPECT_EQ(write_permission_status({}), R"({"notification":"granted"})");
  EXPECT_EQ(write_permission_status({NotificationPermission::prompt_with_rationale}),
            R"({"notification":"prompt-with-rationale"})");
  EXPECT_EQ(write_permission_status({NotificationPermission::manual_action}), R"({"notification":"manual-action"})");
}

}  // namespace
}  // namespace quelvo::records
