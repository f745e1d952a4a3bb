// Scheduled bundles on a manual clock that moves only when the test says:
// fire instants, run windows, cancels, kept and replaced loops and the
// listing, with a scripted launcher.
#include <quelvo/records/time.h>

#include <thread>

#include "commands/asset_sync/sched_test_app.h"

namespace quelvo::app::testing_support {
namespace {

using commands::cron_list_active;
using commands::cron_runner_reload;

// The parse result is dereferenced unchecked, so callers must pass a valid timestamp.
Clock::WallTime at(const char* rfc3339) {
  return records::parse_rfc3339(rfc3339)->to_time_point();
}

// Loops run on real threads while their time stands still. A test therefore waits for the log line
// that shows how far a loop has got, advances the clock, and waits again; the recorded stop
// instants are exact because they come from the same clock.
class Cron : public SchedAppTest {
 public:
  void SetUp() override {
    SchedAppTest::SetUp();
    // When the base set-up skipped or failed, the app and its scheduling seams may not be there to
    // change.
    if (IsSkipped() || HasFatalFailure()) return;
    app().clock = &manual_;
    saved_threshold_ = log::threshold();
    log::set_threshold(log::Level::debug);  // the loops' fire lines are debug lines
    auto& s = *app().scheduling.get();
    // Each loop gets a thread of its own, so a reload returns while the loop sleeps on the manual
    // clock.
    s.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    // Copied before the replacement so that the wrapper can note the time and still pass the stop
    // on to the scripted launcher.
    auto stops = s.stop_script_by_id;
    s.stop_script_by_id = [this, stops](App& a, const std::string& id) {
      {
        // Stops are recorded on loop threads and read on the test thread. The lock ends before the
        // scripted stop is called.
        std::lock_guard lock(times_mu_);
        stop_times_.push_back(manual_.now());
      }
      stops(a, id);
    };
    commands::bind_cron_runner(*dispatcher_);
  }

  void TearDown() override {
    SchedAppTest::TearDown();
    log::set_threshold(saved_threshold_);
  }

  // Waits (without a deadline of its own: the test's time-out ends a hang)
  // until `pred` holds.
  template <class P>
  void until(P pred) {
    while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Only lines logged after the mark `from` count, so take the mark before the action whose line
  // is awaited.
  void until_logged(std::size_t from, const std::string& line) {
    until([&] { return logged_since(from, line); });
  }
  // Returns a copy, so the caller can inspect it without the lock while loops go on recording.
  std::vector<Clock::WallTime> stop_times() {
    std::lock_guard lock(times_mu_);
    return stop_times_;
  }

  // The odd 2 ms make the wait to midnight 59.998 s, which exercises the fractional wait text.
  ManualClock manual_{at("2025-05-31T23:59:00.002Z"), false};
  std::mutex times_mu_;
  std::vector<Clock::WallTime> stop_times_;
  log::Level saved_threshold_ = log::Level::info;
};

TEST_F(Cron, DailyFiresAtMidnightAndStopsAfterTheDefaultWindow) {
  add_row("b", 100, false, std::nullopt, "", true, records::BundleKind::node_script, "@daily");
  const auto from = mark();
  auto r = cron_runner_reload(app());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::vector<std::string>{"b"});
  EXPECT_EQ(call_text("cron_list_active"),
            R"([{"bundleId":"b","schedule":"@daily","nextFire":"2025-06-01T00:00:00+00:00"}])");
  // Waiting for this line before moving the clock makes sure the loop worked out its fire from the
  // starting time.
  until_logged(from, "cron-runner: 'b' next fire at 2025-06-01 00:00:00 UTC (59.998s from now)");
  EXPECT_TRUE(logged_since(from, "cron-runner: 'b' loop started (schedule=\"@daily\", max_runtime=60s)"));
  manual_.advance(std::chrono::milliseconds(59'998));
  until_logged(from, "cron-runner: 'b' fired (max_runtime=60s)");
  {
    std::lock_guard lock(scripted_.mu);
    ASSERT_EQ(scripted_.starts.size(), 1u);
    EXPECT_EQ(scripted_.starts[0].caller, "cron-runner");
    EXPECT_EQ(scripted_.starts[0].caps, R"({"privileged":false})");
  }
  // One second short of the 60 s window, followed by a short real pause that gives a premature
  // stop time to be recorded. Such a stop would carry 00:00:59 and fail the comparison below.
  manual_.advance(std::chrono::seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  manual_.advance(std::chrono::seconds(1));
  until([&] { return !stop_times().empty(); });
  // The window has used up one minute of the day, so the wait logged next is 86400 - 60 = 86340 s.
  EXPECT_EQ(stop_times()[0], at("2025-06-01T00:01:00Z"));
  // Then the next day's fire.
  until_logged(from, "cron-runner: 'b' next fire at 2025-06-02 00:00:00 UTC (86340s from now)");
}

// Checks the fire instant and the run window together: no limit gives 60 s, a limit of 0 gives 1
// s, and 5000 is cut to 3600 s.
TEST_F(Cron, WindowsAndFiveFieldSchedules) {
  struct Case {
    const char* schedule;
    std::string caps;
    const char* now;
    const char* fire;
    // The limit as configured and logged; `window` is the time the script is really left running
    // after clamping.
    std::uint64_t max;
    std::int64_t window;
  } cases[] = {
      {"*/15 * * * *", "", "2025-06-01T10:07:30Z", "2025-06-01T10:15:00Z", 60, 60},
      {"0 * * * * *", R"(,"script":{"runtime":{"max_runtime_seconds":0}})", "2025-06-01T10:07:30Z",
       "2025-06-01T10:08:00Z", 0, 1},
      {"@hourly", R"(,"script":{"runtime":{"max_runtime_seconds":5000}})", "2025-06-01T10:07:30Z",
       "2025-06-01T11:00:00Z", 5000, 3600},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id per case ties the awaited "fired" line to this case's loop. With the rows cleared,
    // the reload also cancels the loop of the case before.
    const std::string id = "b" + std::to_string(n++);
    // Sets the clock back as well as forward: the first case ends at 10:16:00 and the second
    // starts again at 10:07:30.
    manual_.set_now(at(c.now));
    clear_rows();
    add_row(id, 100, false, std::nullopt, c.caps, true, records::BundleKind::node_script, c.schedule);
    const auto from = mark();
    ASSERT_TRUE(cron_runner_reload(app()));
    // For the first case this is 10:07:30 to 10:15:00, or 450 s.
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(at(c.fire) - at(c.now));
    until([&] {
      auto l = lines_since(from);
      return std::any_of(l.begin(), l.end(), [&](const std::string& s) { return s.find("next fire at") != s.npos; });
    });
    manual_.advance(wait);
    until_logged(from, "cron-runner: '" + id + "' fired (max_runtime=" + std::to_string(c.max) + "s)");
    // Stops of earlier cases stay in the same list, so a new one is recognised by the growing
    // count.
    const auto stops_before = stop_times().size();
    // For the one-second window this advances by nothing, and the whole window passes in the step
    // below.
    manual_.advance(std::chrono::seconds(c.window - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    manual_.advance(std::chrono::seconds(1));
    until([&] { return stop_times().size() > stops_before; });
    EXPECT_EQ(stop_times().back(), at(c.fire) + std::chrono::seconds(c.window)) << c.schedule;
  }
}

TEST_F(Cron, ACancelDuringTheWindowStopsAtOnce) {
  add_row("b", 100, false, std::nullopt, "", true, records::BundleKind::node_script, "@daily");
  const auto from = mark();
  ASSERT_TRUE(cron_runner_reload(app()));
  until_logged(from, "cron-runner: 'b' next fire at 2025-06-01 00:00:00 UTC (59.998s from now)");
  manual_.advance(std::chrono::milliseconds(59'998));
  until_logged(from, "cron-runner: 'b' fired (max_runtime=60s)");
  // With no rows left the reload wants no loops, so it cancels the one that is in its window.
  clear_rows();
  EXPECT_EQ(*cron_runner_reload(app()), std::vector<std::string>{});
  EXPECT_TRUE(logged_since(from, "cron-runner: cancelled task for 'b'"));
  until([&] { return !stop_times().empty(); });
  // The clock has not moved since the fire, so a stop at that very instant can only come from the
  // cancel, not from the window running out.
  EXPECT_EQ(stop_times()[0], at("2025-06-01T00:00:00Z"));
  EXPECT_EQ(call_text("cron_list_active"), "[]");
}

// Both answers must send the loop straight to its next fire, because it may stop only a script
// that it started itself.
TEST_F(Cron, AFailedOrForeignStartIsNotStopped) {
  struct Case {
    const char* name;
    // What the scripted launcher returns: an error for a failed start, true for a script that was
    // already running.
    Result<bool, std::string> answer;
    std::string line;
  } cases[] = {
      {"failed", fail(std::string("no host")), "cron-runner: 'b' start failed: no host"},
      {"already running", true, "cron-runner: 'b' already running; fire skipped, left running"},
  };
  for (const auto& c : cases) {
    manual_.set_now(at("2025-05-31T23:59:00Z"));
    clear_rows();
    ASSERT_TRUE(cron_runner_reload(app()));  // ends the previous case's loop
    add_row("b", 100, false, std::nullopt, "", true, records::BundleKind::node_script, "@daily");
    scripted_.answer = [a = c.answer](const std::string&) { return a; };
    const auto from = mark();
    ASSERT_TRUE(cron_runner_reload(app()));
    until_logged(from, "cron-runner: 'b' next fire at 2025-06-01 00:00:00 UTC (60s from now)");
    manual_.advance(std::chrono::seconds(60));
    until_logged(from, c.line);
    // Straight back to the next fire, with no window and no stop.
    until_logged(from, "cron-runner: 'b' next fire at 2025-06-02 00:00:00 UTC (86400s from now)");
    // The next fire has been logged by now, so the point where a window and a stop would have come
    // is already past. Neither case stops anything, so the list stays empty across both.
    EXPECT_TRUE(stop_times().empty()) << c.name;
    EXPECT_FALSE(logged_since(from, "cron-runner: 'b' fired (max_runtime=60s)")) << c.name;
  }
}

TEST_F(Cron, ReloadKeepsByteEqualSchedulesAndListsEndedLoops) {
  add_row("b", 100, false, std::nullopt, "", true, records::BundleKind::node_script, "@daily");
  add_row("gone", 90, false, std::nullopt, "", true, records::BundleKind::node_script, "0 0 0 1 1 * 2020");
  add_row("bad", 80, false, std::nullopt, "", true, records::BundleKind::node_script, "not a schedule");
  add_row("blank", 70, false, std::nullopt, "", true, records::BundleKind::node_script, "  ");
  add_row("site", 60, false, std::nullopt, "", true, records::BundleKind::asset_bundle, "@daily");
  add_row("nofile", 50, false, std::nullopt, "", false, records::BundleKind::node_script, "@daily");
  add_row("other", 40, false, std::nullopt, "", true, records::BundleKind::node_script, "@daily");
  auto other = **state()->manifest_store->get_installed_bundle("other");
  other.envelope_nonce = "n-cut-short";
  write_deploy_files(other);
  auto from = mark();
  auto r = cron_runner_reload(app());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"b", "gone"}));
  EXPECT_TRUE(logged_since(from, "cron-runner: bundle 'bad' has malformed schedule \"not a schedule\": "
                                 "malformed bundle layout: bad cron expression 'not a schedule': " +
                                     asset_sync::parse_cron_schedule("not a schedule").error().detail.substr(
                                         std::string("bad cron expression 'not a schedule': ").size()) +
                                     "; skipping"));
  EXPECT_TRUE(logged_since(from, "cron-runner: bundle 'nofile' entry not found at " +
                                     (state()->bundles_dir / "scripts/nofile/content/index.js").string() +
                                     "; skipping"));
  EXPECT_TRUE(logged_since(from, "cron-runner: bundle 'other' at " + (state()->bundles_dir / "scripts/other").string() +
                                     " is not the deploy its row names (its manifest.json is the deploy of nonce "
                                     "n-cut-short, the row's is n-other); skipping"));
  until_logged(from, "cron-runner: 'gone' schedule has no future fire; loop exiting");
  EXPECT_EQ(call_text("cron_list_active"),
            R"([{"bundleId":"b","schedule":"@daily","nextFire":"2025-06-01T00:00:00+00:00"},)"
            R"({"bundleId":"gone","schedule":"0 0 0 1 1 * 2020","nextFire":null}])");
  // A new version with the same text keeps its loop; one differing in blanks gets a new one.
  add_row("b", 200, false, std::nullopt, "", true, records::BundleKind::node_script, "@daily");
  EXPECT_EQ(*cron_runner_reload(app()), std::vector<std::string>{});
  add_row("b", 300, false, std::nullopt, "", true, records::BundleKind::node_script, "@daily ");
  from = mark();
  EXPECT_EQ(call_text("cron_reload"), R"(["b"])");
  EXPECT_TRUE(logged_since(from, "cron-runner: cancelled task for 'b'"));
  until_logged(from, "cron-runner: 'b' shutdown during sleep");
}

TEST_F(Cron, TheNodeManagersTestsSkipTheFire) {
  // The id has to count as a node manager's, because the loop runs these tests for such ids only.
  add_row("acme__node-manager", 100, false, std::nullopt, "", true, records::BundleKind::node_script, "@daily");
  // Two reasons to skip are set at once, so the log shows which test comes first: the remote stop
  // is named and the user intent is not reached.
  scripted_.remote_stop = true;
  scripted_.intent_start = false;
  const auto from = mark();
  ASSERT_TRUE(cron_runner_reload(app()));
  until_logged(from, "cron-runner: 'acme__node-manager' next fire at 2025-06-01 00:00:00 UTC (59.998s from now)");
  manual_.advance(std::chrono::milliseconds(59'998));
  until_logged(from, "cron-runner: 'acme__node-manager' fire skipped — remote stop pending");
  EXPECT_FALSE(logged_since(from, "cron-runner: 'acme__node-manager' fire skipped — user intent is Stop"));
  EXPECT_TRUE(scripted_.start_ids().empty());
}

}  // namespace
}  // namespace quelvo::app::testing_support
