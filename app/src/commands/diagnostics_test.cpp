/*
 * Checks the diagnostics commands against exact JSON text and against the event list they write
 * to. The fixture builds a delivery state out of callbacks over real temporary files, and each
 * test swaps the app's seams to make one source succeed, fail or stay empty. Some tests call the
 * snapshot function directly to fix the current time, others go through the dispatcher to check
 * the answers as text. Assertions on event index 0 rely on the snapshot listing the newest event
 * first.
 */
#include "commands/diagnostics.h"

#include <quelvo/base/atomic_file.h>

#include <gtest/gtest.h>

#include "commands/asset_sync/asset_sync.h"
#include "commands/bundle_session.h"
#include "commands/shell_test_app.h"
#include "lib/paths.h"
#include "lib/shell_state.h"

namespace quelvo::app {
namespace {

using namespace std::chrono_literals;

// 2025-03-01T10:00:00Z
constexpr std::int64_t kT = 1'740'823'200;
// Builds clock values from Unix seconds, so expected times can be written as offsets from kT.
std::chrono::system_clock::time_point at(std::int64_t s) { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); }

class DiagnosticsTest : public testing_support::ShellAppTest {
 protected:
  void SetUp() override {
    ShellAppTest::SetUp();
    // A skip raised in the base SetUp only leaves that function, so this one has to stop by itself
    // before using the fixture's members.
    if (IsSkipped()) return;
    commands::bind_diagnostics(*dispatcher_);
    data_ = paths::resolve_data_dir().value();
    // The tests write their health and address files straight into this directory, so it has to
    // exist first.
    std::filesystem::create_directories(data_);
  }
  // A delivery state with two installed bundles, one running.
  std::shared_ptr<AssetSyncView> present_state(AssetSyncView::WsReading ws, std::uint32_t counter) {
    auto v = std::make_shared<AssetSyncView>();
    const auto a = root_ / "bundles/a", b = root_ / "bundles/b";
    std::filesystem::create_directories(a / "content");
    std::filesystem::create_directories(b);
    // These two files hold 5 and 2 bytes, the source of the size 7 expected for bundle a. Bundle b
    // stays an empty directory and must report 0.
    EXPECT_TRUE(fs::write_atomic(a / "content/index.js", "12345"));
    EXPECT_TRUE(fs::write_atomic(a / "manifest.json", "{}"));
    // The paths are captured by copy because the callback runs after this function has returned.
    // Bundle a is installed 250 ms after kT, which exercises fractional seconds, and b 60 seconds
    // before it, which gives 09:59:00.
    v->list_installed = [a, b]() -> Result<std::vector<AssetSyncView::Installed>, std::string> {
      return std::vector<AssetSyncView::Installed>{{"a", "1.2.0", a, at(kT) + 250ms}, {"b", "0.1.0", b, at(kT - 60)}};
    };
    v->ws_state_snapshot = [ws] { return std::optional<AssetSyncView::WsReading>(ws); };
    v->ws_reconnect_attempts = [counter] { return counter; };
    // The address in use as the record reads it at start.
    v->backend_address = [file = data_ / "backend_url.txt"] { return commands::BackendAddress::read(file)->address(); };
    // The seam hands out the same object that is returned here, so a test can replace a callback
    // later and the next command sees it. The address callback reads its file on every call, which
    // lets tests write or change that file after this setup.
    app().seams().asset_sync_state = [v](App&) { return std::shared_ptr<const AssetSyncView>(v); };
    return v;
  }
  // Events carry the time they were recorded, which differs from run to run, so they are cleared
  // before the text is compared.
  std::string snapshot_without_events(std::chrono::system_clock::time_point now) {
    auto s = commands::diagnostics_snapshot(app(), now);
    s.recent_events.clear();
    return records::write_diagnostics_snapshot(s);
  }
  std::filesystem::path data_;
};

// No delivery state is installed here, so the snapshot falls back to its empty values while the
// two commands that need the state answer with an error.
TEST_F(DiagnosticsTest, WithoutDeliveryTheAbsentRowsApply) {
  EXPECT_EQ(snapshot_without_events(at(kT)),
            R"({"installed_bundles":[],"ws_state":{"state":"stopped","last_error":null,"reconnect_attempts":0},)"
            R"("backend_url":null,"last_successful_request":null,"recent_events":[],"session":null,"app_version":"2.1.8"})");
  EXPECT_EQ(call_text("diagnostics_reconnect_ws"), "error: asset-sync state not initialised");
  // The reconnect failed, yet its event is there, because it is recorded before the state is
  // looked up.
  auto events = state::recent_events_snapshot();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].message, "manual WSS reconnect requested");
  EXPECT_EQ(events[0].severity, "info");
  EXPECT_EQ(call_text("diagnostics_force_wipe"), "error: asset-sync state not initialised");
  // The command answers the whole record, events included.
  EXPECT_TRUE(call_text("diagnostics_snapshot").find("\"message\":\"manual WSS reconnect requested\"") != std::string::npos);
}

// Every source answers. The script named other matches no bundle and must leave no trace, and b
// has no script, so its last run is null.
TEST_F(DiagnosticsTest, PresentStatesFillEveryField) {
  present_state({AssetSyncView::WsState::disconnected, "socket closed by peer"}, 7);
  // The surrounding spaces and the newline are trimmed from the address, but its trailing slash is
  // kept.
  ASSERT_TRUE(fs::write_atomic(data_ / "backend_url.txt", "  https://deploy.test/  \n"));
  // The check time is converted to UTC: 12:00:05.5 at +02:00 becomes 10:00:05.500.
  ASSERT_TRUE(fs::write_atomic(data_ / "health_last_check.txt", "2025-03-01T12:00:05.5+02:00\t200\n"));
  app().seams().list_running_scripts_started = [](App&) -> Result<std::vector<RunningScript>, std::string> {
    // Thirty seconds and 120 ms after kT, expected as 10:00:30.120.
    return std::vector<RunningScript>{{"a", (kT + 30) * 1000 + 120}, {"other", kT * 1000}};
  };
  // Without a filled session slot the snapshot would not ask for the blob and the session would be
  // null.
  app().bundle_session.fill(std::make_shared<commands::BundleSessionState>());
  // The numeric bundleId hides the valid bundle_id, so the expected session has an empty id.
  app().seams().current_session_blob = [](App&) { return std::optional<std::string>(R"({"bundleId":7,"bundle_id":"x"})"); };
  EXPECT_EQ(
      snapshot_without_events(at(kT + 100)),
      R"({"installed_bundles":[)"
      R"({"bundle_id":"a","version":"1.2.0","size_bytes":7,"installed_at":"2025-03-01T10:00:00.250+00:00","last_run_at":"2025-03-01T10:00:30.120+00:00","running":true},)"
      R"({"bundle_id":"b","version":"0.1.0","size_bytes":0,"installed_at":"2025-03-01T09:59:00+00:00","last_run_at":null,"running":false}],)"
      R"("ws_state":{"state":"disconnected","last_error":"socket closed by peer","reconnect_attempts":7},)"
      R"("backend_url":"https://deploy.test/","last_successful_request":"2025-03-01T10:00:05.500+00:00","recent_events":[],)"
      R"("session":{"bundle_id":"","privileged":true,"started_at":"2025-03-01T10:01:40+00:00"},"app_version":"2.1.8"})");
}

// The whole record as the page gets it, events included: a stopped source
// whose counter is high, a host started on a whole second, a check time
// written at +02:00 on a whole second.
TEST_F(DiagnosticsTest, AStoppedSourceAndWholeSecondsAgainstTheRecord) {
  // The reason and the counter are both set, to show that a stopped channel reports neither. The
  // counter fits 32 unsigned bits but not 32 signed ones.
  present_state({AssetSyncView::WsState::stopped, "socket closed by peer"}, 4'000'000'000u);
  ASSERT_TRUE(fs::write_atomic(data_ / "health_last_check.txt", "2025-03-01T12:00:05+02:00\t200\n"));
  app().seams().list_running_scripts_started = [](App&) -> Result<std::vector<RunningScript>, std::string> {
    // A whole second, so the expected text has no fractional part, unlike the .120 case in the
    // previous test.
    return std::vector<RunningScript>{{"a", (kT + 30) * 1000}};
  };
  app().bundle_session.fill(std::make_shared<commands::BundleSessionState>());
  app().seams().current_session_blob = [](App&) { return std::optional<std::string>(R"({"bundle_id":"x"})"); };
  // The quote and the tab have to come out escaped in the JSON text.
  state::record_recent_event("warn", "diagnostics-golden", "quote \" and tab \t kept");
  auto s = commands::diagnostics_snapshot(app(), at(kT + 100));
  // Keeps only the event recorded above, told apart by its source, since the list may hold entries
  // from other work.
  std::erase_if(s.recent_events, [](const records::RecentEvent& e) { return e.source != "diagnostics-golden"; });
  // Fatal on mismatch, because the next line indexes the first element.
  ASSERT_EQ(s.recent_events.size(), 1u);
  s.recent_events[0].timestamp = records::Timestamp{kT, 0};  // the time it was recorded varies
  EXPECT_EQ(
      records::write_diagnostics_snapshot(s),
      R"({"installed_bundles":[)"
      R"({"bundle_id":"a","version":"1.2.0","size_bytes":7,"installed_at":"2025-03-01T10:00:00.250+00:00","last_run_at":"2025-03-01T10:00:30+00:00","running":true},)"
      R"({"bundle_id":"b","version":"0.1.0","size_bytes":0,"installed_at":"2025-03-01T09:59:00+00:00","last_run_at":null,"running":false}],)"
      R"("ws_state":{"state":"stopped","last_error":null,"reconnect_attempts":0},)"
      R"("backend_url":null,"last_successful_request":"2025-03-01T10:00:05+00:00",)"
      R"("recent_events":[{"timestamp":"2025-03-01T10:00:00+00:00","severity":"warn","source":"diagnostics-golden","message":"quote \" and tab \t kept"}],)"
      R"("session":{"bundle_id":"x","privileged":true,"started_at":"2025-03-01T10:01:40+00:00"},"app_version":"2.1.8"})");
}

// Breaks several sources at once: the script list fails, the check time is not a date, the address
// is blank and the blob is not JSON. Each one must empty its own field only.
TEST_F(DiagnosticsTest, FieldsDegradeOneByOne) {
  present_state({AssetSyncView::WsState::stopped, ""}, 42);
  app().seams().list_running_scripts_started = [](App&) -> Result<std::vector<RunningScript>, std::string> {
    return fail(std::string("registry poisoned"));
  };
  ASSERT_TRUE(fs::write_atomic(data_ / "health_last_check.txt", "yesterday\tunreachable\n"));
  ASSERT_TRUE(fs::write_atomic(data_ / "backend_url.txt", " \n"));
  app().bundle_session.fill(std::make_shared<commands::BundleSessionState>());
  app().seams().current_session_blob = [](App&) { return std::optional<std::string>("not json"); };
  auto s = commands::diagnostics_snapshot(app(), at(kT));
  EXPECT_EQ(s.ws_state.state, "stopped");
  EXPECT_EQ(s.ws_state.reconnect_attempts, 0u);  // a stopped source shows 0 whatever its counter
  // Both bundles survive the failed script list and merely show as not running.
  ASSERT_EQ(s.installed_bundles.size(), 2u);
  EXPECT_FALSE(s.installed_bundles[0].running);
  EXPECT_FALSE(s.backend_url);
  EXPECT_FALSE(s.last_successful_request);
  // The session slot is filled, so it is the unparsable blob alone that removes the session.
  EXPECT_FALSE(s.session);
}

// Needs no app, as both readers depend only on their arguments. Valid JSON without a string id,
// even an array, gives an empty id; only text that does not parse gives none.
TEST(DiagnosticsReaders, SessionBundleIdAndStartTimes) {
  struct Case {
    const char* blob;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"bundleId":"s"})", "s"},        {R"({"bundleId":7,"bundle_id":"x"})", ""},
      {R"({"bundle_id":"x"})", "x"},       {R"({"other":1})", ""},
      {"[1]", ""},                         {"{", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::session_bundle_id(c.blob), c.id) << c.blob;
  EXPECT_EQ(commands::timestamp_from_unix_ms(kT * 1000)->nanos, 0u);
  // One millisecond before the epoch is second -1 plus 999 ms, not second 0 with a negative part.
  EXPECT_EQ(commands::timestamp_from_unix_ms(-1)->seconds, -1);
  EXPECT_EQ(commands::timestamp_from_unix_ms(-1)->nanos, 999'000'000u);
  // The largest 64-bit value lies far beyond the last millisecond of year 9999.
  EXPECT_FALSE(commands::timestamp_from_unix_ms(std::numeric_limits<std::int64_t>::max()));
}

// Follows the event list through all three actions. Each step checks the newest entry, so the
// order of the calls matters.
TEST_F(DiagnosticsTest, WipeTelemetryAndReconnectRecordAsTheyShould) {
  auto v = present_state({AssetSyncView::WsState::connected, ""}, 1);
  v->wipe_user_bound_bundles = []() -> Result<std::vector<std::string>, std::string> {
    return std::vector<std::string>{"u1", "u2"};
  };
  EXPECT_EQ(call_text("diagnostics_force_wipe"), R"(["u1","u2"])");
  EXPECT_EQ(state::recent_events_snapshot()[0].message, "force-wipe removed 2 bundle(s)");
  EXPECT_EQ(state::recent_events_snapshot()[0].severity, "warn");
  // Replaces the callback on the state already in use; the failing wipe must leave the earlier
  // success as the newest event.
  v->wipe_user_bound_bundles = []() -> Result<std::vector<std::string>, std::string> { return fail(std::string("busy")); };
  EXPECT_EQ(call_text("diagnostics_force_wipe"), "error: busy");
  EXPECT_EQ(state::recent_events_snapshot()[0].message, "force-wipe removed 2 bundle(s)");  // nothing recorded

  EXPECT_EQ(call_text("diagnostics_send_test_telemetry"), "null");
  // The test event is logged as a warning, while the event list gets the same message.
  EXPECT_TRUE(capture_->has(log::Level::warn, "diagnostics-test: synthetic telemetry event"));
  EXPECT_EQ(state::recent_events_snapshot()[0].message, "diagnostics-test: synthetic telemetry event");

  std::vector<std::string> configured;
  // Records each address it is given and fails for one of them, so both the calls made and the
  // error passed back can be checked.
  app().seams().configure_backend = [&](App&, const std::string& url) -> Result<void, std::string> {
    configured.push_back(url);
    return url == "https://bad.test" ? Result<void, std::string>(fail(std::string("register failed"))) : Result<void, std::string>{};
  };
  EXPECT_EQ(call_text("diagnostics_reconnect_ws"), "null");  // no backend_url.txt
  ASSERT_TRUE(fs::write_atomic(data_ / "backend_url.txt", "\n"));
  EXPECT_EQ(call_text("diagnostics_reconnect_ws"), "null");
  // Neither the missing file nor the blank one may reach the backend configuration, although both
  // commands answered null.
  EXPECT_TRUE(configured.empty());
  ASSERT_TRUE(fs::write_atomic(data_ / "backend_url.txt", " https://deploy.test \n"));
  EXPECT_EQ(call_text("diagnostics_reconnect_ws"), "null");
  ASSERT_TRUE(fs::write_atomic(data_ / "backend_url.txt", "https://bad.test"));
  // The backend's own error text comes back as the command's answer.
  EXPECT_EQ(call_text("diagnostics_reconnect_ws"), "error: register failed");
  // The first address arrives trimmed, and the failing one is still passed on, in call order.
  EXPECT_EQ(configured, (std::vector<std::string>{"https://deploy.test", "https://bad.test"}));
  // The failure adds no event of its own, so the request stays the newest entry.
  EXPECT_EQ(state::recent_events_snapshot()[0].message, "manual WSS reconnect requested");
}

}  // namespace
}  // namespace quelvo::app
