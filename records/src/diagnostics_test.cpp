/*
 * Pins the exact JSON text written for a diagnostics snapshot and for an autostart status. Each
 * test fills a value in memory, hands it to the writer and compares the whole string, so a changed
 * member name, member order, null rule or time format fails here. Nothing is read back.
 */
#include "quelvo/records/diagnostics.h"

#include <gtest/gtest.h>

namespace quelvo::records {
namespace {

// Only two strings are set, yet every member appears: unset optional values become null, empty
// lists become [], and the attempt counter starts at 0.
TEST(DiagnosticsSnapshot, EmptySnapshotKeepsEveryKeyWithNulls) {
  DiagnosticsSnapshot s;
  s.ws_state.state = "stopped";
  s.app_version = "2.1.8";
  EXPECT_EQ(write_diagnostics_snapshot(s),
            R"({"installed_bundles":[],"ws_state":{"state":"stopped","last_error":null,"reconnect_attempts":0},)"
            R"("backend_url":null,"last_successful_request":null,"recent_events":[],"session":null,"app_version":"2.1.8"})");
}

// The fraction follows the nanoseconds: 250 ms prints as .250, zero prints no fraction, and a
// single nanosecond prints all nine digits, .000000001.
TEST(DiagnosticsSnapshot, FullSnapshotWritesTimesWithTheNumericOffset) {
  DiagnosticsSnapshot s;
  Timestamp t = *parse_rfc3339("2025-01-02T03:04:05.250Z");
  // The first bundle has never run, so its last_run_at must be null, while the second carries both
  // times.
  s.installed_bundles = {{"b", "1", 42, t, std::nullopt, false}, {"c", "2", 7, t, t, true}};
  s.ws_state = {"disconnected", "connection reset", 3};
  s.backend_url = "https://backend.example";
  s.last_successful_request = Timestamp{t.seconds, 0};
  s.recent_events = {{t, "error", "asset-sync", "install failed: \"x\""}};
  // An empty bundle id is written as "" and not as null; null would mean that the whole session is
  // absent.
  s.session = SessionSummary{"", true, Timestamp{t.seconds, 1}};
  s.app_version = "2.1.8";
  EXPECT_EQ(write_diagnostics_snapshot(s),
            R"({"installed_bundles":[{"bundle_id":"b","version":"1","size_bytes":42,"installed_at":"2025-01-02T03:04:05.250+00:00",)"
            R"("last_run_at":null,"running":false},{"bundle_id":"c","version":"2","size_bytes":7,)"
            R"("installed_at":"2025-01-02T03:04:05.250+00:00","last_run_at":"2025-01-02T03:04:05.250+00:00","running":true}],)"
            R"("ws_state":{"state":"disconnected","last_error":"connection reset","reconnect_attempts":3},)"
            R"("backend_url":"https://backend.example","last_successful_request":"2025-01-02T03:04:05+00:00",)"
            R"("recent_events":[{"timestamp":"2025-01-02T03:04:05.250+00:00","severity":"error","source":"asset-sync",)"
            R"("message":"install failed: \"x\""}],"session":{"bundle_id":"","privileged":true,)"
            R"("started_at":"2025-01-02T03:04:05.000000001+00:00"},"app_version":"2.1.8"})");
}

// Only enabled gives willLaunchAtLogin, and only notRegistered and notFound give canRegister.
// canOpenSystemSettings is false in all five states, including requiresApproval.
TEST(AutostartStatus, FlagsFollowTheState) {
  struct Case {
    AutostartState state;
    const char* text;
  };
  const Case cases[] = {
      {AutostartState::enabled,
       R"({"status":"enabled","willLaunchAtLogin":true,"canRegister":false,"canOpenSystemSettings":false})"},
      {AutostartState::notRegistered,
       R"({"status":"notRegistered","willLaunchAtLogin":false,"canRegister":true,"canOpenSystemSettings":false})"},
      {AutostartState::requiresApproval,
       R"({"status":"requiresApproval","willLaunchAtLogin":false,"canRegister":false,"canOpenSystemSettings":false})"},
      {AutostartState::notFound,
       R"({"status":"notFound","willLaunchAtLogin":false,"canRegister":true,"canOpenSystemSettings":false})"},
      {AutostartState::unsupported,
       R"({"status":"unsupported","willLaunchAtLogin":false,"canRegister":false,"canOpenSystemSettings":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_autostart_status(c.state), c.text);
}

}  // namespace
}  // namespace quelvo::records
