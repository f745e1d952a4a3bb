// The autostart sweep over real rows and files, with a scripted launcher
// and compute control: the gates in order with their lines, supersede and
// deferral, the crash breaker, the start outcomes and the crash guard.
#include "commands/asset_sync/sched_test_app.h"

namespace quelvo::app::testing_support {
namespace {

using commands::autostart_sweep;

class Sweep : public SchedAppTest {};

// Supported but not active is the pair that makes the sweep defer. The blockers only show up in
// the log line, where the null permission prints as None.
json::Value blocked_report() {
  return *json::parse(R"({"supported":true,"active":false,"blockers":{"consent_revoked":true,
      "network_mismatch":false,"system_permission":null,"manual_stop":false}})");
}

TEST_F(Sweep, GatesInOrderWithTheirLines) {
  const fsys::path bundles = state()->bundles_dir;
  struct Case {
    const char* name;
    std::function<void(SchedAppTest&, Scripted&)> setup;
    std::vector<std::string> started;
    std::vector<std::string> lines;  // each logged during the run
  };
  const std::vector<Case> cases = {
      {"not a node script", [](SchedAppTest& t, Scripted&) {
         t.add_row("site", 100, true, std::nullopt, "", true, records::BundleKind::asset_bundle);
       }, {}, {}},
      {"remote override off", [](SchedAppTest& t, Scripted&) { t.add_row("b", 100, true, false); }, {},
       {"autostart: skipping 'b' — remote override = disabled"}},
      {"remote override on beats autostart off", [](SchedAppTest& t, Scripted&) { t.add_row("b", 100, false, true); },
       {"b"}, {"autostart: started 'b' from " + (bundles / "scripts/b/content/index.js").string()}},
      {"autostart off, no override", [](SchedAppTest& t, Scripted&) { t.add_row("b", 100, false); }, {}, {}},
      {"already running", [](SchedAppTest& t, Scripted& s) {
         t.add_row("b", 100);
         s.running = {"b"};
       }, {}, {"autostart: script 'b' already running; skipping"}},
      {"removed comes first", [](SchedAppTest& t, Scripted& s) {
         t.add_row("acme__node-manager", 100);
         s.removed = true;
         s.intent_start = false;
       }, {}, {"autostart: skipping 'node-manager' — device was removed from the account"}},
      {"intent Stop", [](SchedAppTest& t, Scripted& s) {
         t.add_row("node-manager", 100);
         s.intent_start = false;
         s.remote_stop = true;
       }, {}, {"autostart: skipping 'node-manager' — user intent is Stop"}},
      {"remote stop pending", [](SchedAppTest& t, Scripted& s) {
         t.add_row("node-manager", 100);
         s.remote_stop = true;
         s.hold = "sleep";
       }, {}, {"autostart: skipping 'node-manager' — remote stop pending, waiting for the user's Start"}},
      {"a hold", [](SchedAppTest& t, Scripted& s) {
         t.add_row("node-manager", 100);
         s.hold = "sleep";
         s.claim_ok = false;
       }, {}, {"[v88] autostart: skipping 'node-manager' — held for sleep"}},
      {"claim refused", [](SchedAppTest& t, Scripted& s) {
         t.add_row("node-manager", 100);
         s.claim_ok = false;
       }, {}, {"autostart: skipping 'node-manager' — server refused this session's claim"}},
      {"not a node-manager passes those tests", [](SchedAppTest& t, Scripted& s) {
         t.add_row("xnode-manager", 100);
         s.removed = true;
         s.intent_start = false;
       }, {"xnode-manager"}, {}},
      {"capabilities unreadable", [](SchedAppTest& t, Scripted&) { t.add_row("b", 100, true, std::nullopt, R"(,"entry":5)"); },
       {}, {}},
      {"no entry file", [](SchedAppTest& t, Scripted&) { t.add_row("b", 100, true, std::nullopt, "", false); }, {},
       {"autostart: bundle 'b' entry not found at " + (bundles / "scripts/b/content/index.js").string() +
        "; skipping"}},
      {"an entry that leaves the bundle", [](SchedAppTest& t, Scripted&) {
         t.add_row("other", 50, false);
         t.add_row("b", 100, true, std::nullopt, R"(,"entry":"../../other/content/index.js")");
       }, {}, {"autostart: bundle 'b' entry not found at " +
               (bundles / "scripts/b/content/../../other/content/index.js").string() + "; skipping"}},
      {"already registered by the launcher", [](SchedAppTest& t, Scripted& s) {
         t.add_row("b", 100);
         s.answer = [](const std::string&) { return Result<bool, std::string>(true); };
       }, {}, {"autostart: 'b' was already running (or a start was in flight); not started again"}},
      {"another start error leaves the bundle", [](SchedAppTest& t, Scripted& s) {
         t.add_row("b", 100);
         s.answer = [](const std::string&) { return Result<bool, std::string>(fail(std::string("Envelope expired"))); };
       }, {}, {"autostart: failed to start 'b': Envelope expired"}},
      {"a folder of another deploy than its row", [](SchedAppTest& t, Scripted&) {
         t.add_row("b", 100);
         auto other = **t.state()->manifest_store->get_installed_bundle("b");
         other.envelope_nonce = "n-other";
         t.write_deploy_files(other);
       }, {}, {"autostart: bundle 'b' at " + (bundles / "scripts/b").string() +
               " is not the deploy its row names (its manifest.json is the deploy of nonce n-other, the row's is "
               "n-b); skipping"}},
      {"a folder without its manifest", [](SchedAppTest& t, Scripted&) {
         t.add_row("b", 100);
         fsys::remove(t.state()->bundles_dir / "scripts/b/manifest.json");
       }, {}, {"autostart: bundle 'b' at " + (bundles / "scripts/b").string() +
               " is not the deploy its row names (its manifest.json cannot be read: cannot open " +
               (bundles / "scripts/b/manifest.json").string() + ": No such file or directory); skipping"}},
      {"listing order is start order", [](SchedAppTest& t, Scripted&) {
         t.add_row("old", 100);
         t.add_row("new", 200);
       }, {"new", "old"}, {}},
  };
  for (const auto& c : cases) {
    clear_rows();
    {
      std::lock_guard lock(scripted_.mu);
      scripted_.running.clear();
      scripted_.starts.clear();
    }
    scripted_.removed = scripted_.remote_stop = false;
    scripted_.intent_start = scripted_.claim_ok = true;
    scripted_.hold.reset();
    scripted_.answer = [](const std::string&) { return Result<bool, std::string>(false); };
    c.setup(*this, scripted_);
    const auto from = mark();
    auto r = autostart_sweep(app());
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.started) << c.name;
    for (const auto& line : c.lines) EXPECT_TRUE(logged_since(from, line)) << c.name << ": " << line;
    if (std::string(c.name) == "capabilities unreadable") {
      auto l = lines_since(from);
      EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& s) {
        return s.starts_with("autostart: bundle 'b' caps deserialize failed: ") && s.ends_with("; skipping");
      })) << c.name;
    }
    if (std::string(c.name) == "another start error leaves the bundle") {
      EXPECT_TRUE(*state()->manifest_store->get_installed_bundle("b")) << c.name;
    }
  }
}

// The phrase stands in the middle of a longer message, which is enough to match. Removal takes
// both the row and the folder on disk, and the sweep itself still succeeds with nothing started.
TEST_F(Sweep, AnExpiredEnvelopeRemovesTheBundle) {
  add_row("b", 100);
  scripted_.answer = [](const std::string&) {
    return Result<bool, std::string>(fail(std::string("signature verification failed: envelope expired at 2025")));
  };
  const auto from = mark();
  auto r = autostart_sweep(app());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // The star opens the store's result; what must be false is the optional row inside it.
  EXPECT_FALSE(*state()->manifest_store->get_installed_bundle("b"));
  EXPECT_FALSE(fsys::exists(state()->bundles_dir / "scripts" / "b"));
  EXPECT_TRUE(logged_since(from,
                           "autostart: removed 'b' from the local store — its envelope has expired and it can never "
                           "start again (removed=true)"));
}

TEST_F(Sweep, StartRequestClaimAndCrashGuard) {
  add_row("plain", 200);
  // The older install time puts this bundle second, so starts[0] below is "plain" and starts[1] is
  // "priv".
  add_row("priv", 100, true, std::nullopt, R"(,"privileged":true)");
  auto r = autostart_sweep(app());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"plain", "priv"}));
  std::lock_guard lock(scripted_.mu);
  ASSERT_EQ(scripted_.starts.size(), 2u);
  EXPECT_EQ(scripted_.starts[0].caller, "autostart-sweep");
  // No script grant is given, so the text holds nothing but the flag, false when the bundle does
  // not state it.
  EXPECT_EQ(scripted_.starts[0].caps, R"({"privileged":false})");
  EXPECT_EQ(scripted_.starts[0].session, std::nullopt);
  EXPECT_EQ(scripted_.starts[1].caps, R"({"privileged":true})");
  EXPECT_EQ(scripted_.starts[0].path, (state()->bundles_dir / "scripts/plain/content/index.js").string());
  EXPECT_EQ(scripted_.announced.load(), 2);
  // One guard per fresh start, still waiting to be run.
  EXPECT_EQ(spawned_.size(), 2u);
  // The mutex is given up while the guards run, so that code they reach can take it, and is taken
  // back afterwards because the lock_guard still unlocks it at the end of the scope.
  scripted_.mu.unlock();
  run_spawned();
  scripted_.mu.lock();
  // Both still run when their guards look: no crash rows.
  EXPECT_EQ(*state()->manifest_store->count_recent_crashes("plain", 0), 0u);
}

TEST_F(Sweep, AHostGoneWhenTheGuardLooksGivesOneCrashRow) {
  add_row("b", 100);
  // The launcher accepts the start, but the script is missing from the running list when the guard
  // looks.
  scripted_.keep_running = false;
  const auto from = mark();
  ASSERT_TRUE(autostart_sweep(app()));
  // The start alone records nothing; the row must come from the guard.
  EXPECT_EQ(*state()->manifest_store->count_recent_crashes("b", 0), 0u);
  run_spawned();
  EXPECT_EQ(*state()->manifest_store->count_recent_crashes("b", 0), 1u);
  EXPECT_TRUE(logged_since(from, "crash-guard: 'b' exited within 4s of autostart — crash event recorded"));
  // An already-registered answer has no guard.
  scripted_.answer = [](const std::string&) { return Result<bool, std::string>(true); };
  // One crash is below the threshold, so the bundle reaches the launcher again. The answer is now
  // "already registered", and the count staying at 1 shows that no second guard was set.
  ASSERT_TRUE(autostart_sweep(app()));
  run_spawned();
  EXPECT_EQ(*state()->manifest_store->count_recent_crashes("b", 0), 1u);
}

// A host gone when its guard looks is a crash only when no stop was asked
// for after its start: three stops soon after three starts leave no row and
// no breaker; three ends of its own trip it, also after a stop of the host
// before.
TEST_F(Sweep, OnlyAnEndNobodyAskedForIsACrash) {
  auto stop = [](Scripted& s) {
    std::lock_guard lock(s.mu);
    s.stops.push_back("b");
    std::erase(s.running, "b");
  };
  auto ends = [](Scripted& s) {
    std::lock_guard lock(s.mu);
    std::erase(s.running, "b");
  };
  auto nothing = [](Scripted&) {};
  struct Case {
    const char* name;
    std::function<void(Scripted&)> before_start, after_start;
    std::uint32_t rows;
  };
  const std::vector<Case> cases = {
      {"stopped after its start", nothing, stop, 0},
      {"ended on its own", nothing, ends, 3},
      {"ended on its own after the host before it was stopped", stop, ends, 3},
  };
  const std::string broken = "autostart: skipping 'b' — circuit-broken (crashed 3 times in last 60s, no backup)";
  for (const auto& c : cases) {
    clear_rows();
    {
      std::lock_guard lock(scripted_.mu);
      scripted_.stops.clear();
      scripted_.running.clear();
    }
    add_row("b", 100);
    for (int i = 0; i < 3; ++i) {
      c.before_start(scripted_);
      auto r = autostart_sweep(app());
      ASSERT_TRUE(r) << c.name;
      ASSERT_EQ(*r, std::vector<std::string>{"b"}) << c.name << ", start " << i;
      c.after_start(scripted_);
      run_spawned();
    }
    EXPECT_EQ(*state()->manifest_store->count_recent_crashes("b", 0), c.rows) << c.name;
    const auto from = mark();
    auto r = autostart_sweep(app());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(logged_since(from, broken), c.rows == 3) << c.name;
    EXPECT_EQ(*r == std::vector<std::string>{"b"}, c.rows == 0) << c.name;
    run_spawned();
  }
}

// Tests both limits of the breaker in one sweep: the number of crashes, two against three, and the
// age of the oldest, 60 seconds against 61.
TEST_F(Sweep, CrashBreaker) {
  auto& store = *state()->manifest_store;
  const std::int64_t now = clock_.unix_seconds();
  // Two rows: it starts.
  add_row("two", 100);
  (void)store.record_bundle_crash("two", now - 10, std::nullopt);
  (void)store.record_bundle_crash("two", now - 20, std::nullopt);
  // Three, one of them exactly at now - 60, and no backup: skipped.
  add_row("three", 90);
  // The crash at now - 60 is needed to reach three, so the skip proves that the edge of the window
  // counts.
  for (auto at : {now - 60, now - 30, now - 1}) (void)store.record_bundle_crash("three", at, std::nullopt);
  // Three, one just outside the window: starts.
  add_row("aged", 80);
  // The crash at now - 61 falls out and leaves two, one short of the threshold.
  for (auto at : {now - 61, now - 30, now - 1}) (void)store.record_bundle_crash("aged", at, std::nullopt);
  const auto from = mark();
  auto r = autostart_sweep(app());
  ASSERT_TRUE(r);
  // Newest install first, 100 and then 80; the skipped bundle at 90 does not end the loop for
  // those behind it.
  EXPECT_EQ(*r, (std::vector<std::string>{"two", "aged"}));
  EXPECT_TRUE(logged_since(from, "autostart: skipping 'three' — circuit-broken (crashed 3 times in last 60s, no backup)"));
}

// Crashes recorded while the clock was 3 days ahead hold the bundle for one
// window once the clock is right again, not for the 3 days.
TEST_F(Sweep, CrashesStampedWhileTheClockWasAheadAgeOutAfterOneWindow) {
  // Kept as the base for the later times, since the clock is moved away and back.
  const auto right = clock_.now();
  add_row("b", 100);
  scripted_.keep_running = false;
  clock_.set_now(right + std::chrono::days(3));
  // The sweeps see 0, 1 and 2 earlier crashes, so each still starts the bundle, and the third
  // guard brings the count to three.
  for (int i = 0; i < 3; ++i) {
    auto r = autostart_sweep(app());
    ASSERT_TRUE(r);
    ASSERT_EQ(*r, std::vector<std::string>{"b"}) << "start " << i;
    run_spawned();  // the guard finds it gone and records the crash
  }
  const std::string broken = "autostart: skipping 'b' — circuit-broken (crashed 3 times in last 60s, no backup)";
  auto from = mark();
  ASSERT_TRUE(autostart_sweep(app()));
  EXPECT_TRUE(logged_since(from, broken)) << "three crashes while ahead";

  // The clock is right again, so the recorded crashes now lie almost three days ahead. This sweep
  // moves them to its own now, the base time plus 86 s.
  clock_.set_now(right + std::chrono::seconds(86));
  from = mark();
  auto r = autostart_sweep(app());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty()) << "the crashes count as crashes of now";
  EXPECT_TRUE(logged_since(from, broken));
  // Now is base + 145, so the window reaches back to base + 85 and still holds the crashes at base
  // + 86.
  clock_.advance(std::chrono::seconds(59));
  r = autostart_sweep(app());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty()) << "59 s on: still within the window";
  // Now is base + 147 and the window begins at base + 87, one second past the crashes. They were
  // not moved a second time, since they no longer lay in the future.
  clock_.advance(std::chrono::seconds(2));
  r = autostart_sweep(app());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"b"}) << "one window on, the breaker lets go";
}

// Goes through the real installer instead of add_row, because installing 2.0.0 over 1.0.0 is what
// leaves a backup to roll back to.
TEST_F(Sweep, ThreeCrashesWithABackupRestoreAndStartInTheSameRun) {
  stage("v1", "b", R"(,"auto_start":true)", "setInterval(() => {}, 1000);\n", "1.0.0");
  ASSERT_TRUE(commands::install_pending_bundles(app()));
  clock_.advance(std::chrono::seconds(5));
  stage("v2", "b", R"(,"auto_start":true)", "setInterval(() => {}, 2000);\n", "2.0.0");
  auto second = commands::install_pending_bundles(app());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  ASSERT_TRUE((*second)[0].installed) << (*second)[0].error.value_or("");
  const std::int64_t now = clock_.unix_seconds();
  // Stamped now, now - 1 and now - 2, all inside the window and none in the future.
  for (int i = 0; i < 3; ++i) (void)state()->manifest_store->record_bundle_crash("b", now - i, std::nullopt);
  const auto from = mark();
  auto r = autostart_sweep(app());
  ASSERT_TRUE(r);
  // The restored version does not wait for another sweep.
  EXPECT_EQ(*r, std::vector<std::string>{"b"});
  EXPECT_TRUE(logged_since(from, "autostart: 'b' crashed 3 times in 60s — rolled back to previous version 1.0.0"));
  EXPECT_EQ((*state()->manifest_store->get_installed_bundle("b"))->version, "1.0.0");
  // No crash rows are left after the rollback, so the restored version begins with a full
  // allowance instead of tripping the breaker at once.
  EXPECT_EQ(*state()->manifest_store->count_recent_crashes("b", 0), 0u);
}

// Three sweeps: a supersede with compute free, a block with nothing to supersede, and a block in
// which the supersede pass opens one channel.
TEST_F(Sweep, SupersedeAndDeferral) {
  add_row("old__ch", 100);
  add_row("new__ch", 200, false);  // the newest wins its channel even with autostart off
  add_row("lone", 150);
  {
    std::lock_guard lock(scripted_.mu);
    // The second id has no installed row, so its channel has no winner and nothing can replace it.
    scripted_.running = {"old__ch", "stray__nochannel"};
  }
  auto from = mark();
  auto r = autostart_sweep(app());
  ASSERT_TRUE(r);
  // Channel "ch" ends with nothing running: the old script lost to the new one, whose own
  // autostart is off.
  EXPECT_EQ(*r, std::vector<std::string>{"lone"});
  EXPECT_EQ(scripted_.stop_ids(), std::vector<std::string>{"old__ch"});  // the stray is left alone
  EXPECT_TRUE(logged_since(from, "autostart: superseding 'old__ch' on channel 'ch' — winner is 'new__ch'"));
  EXPECT_TRUE(logged_since(from, "autostart: skipping 'old__ch' — superseded on channel 'ch'"));

  // Blocked, nothing to supersede: an empty run after the supersede pass.
  clear_rows();
  add_row("b", 100);
  // The row would start on a free device, so the empty result below is due to the block alone.
  scripted_.compute_report = blocked_report();
  from = mark();
  r = autostart_sweep(app());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(logged_since(from,
                           "autostart: starts deferred — compute blocked (consent=true netMismatch=false sysPerm=None "
                           "manualStop=false); supersede pass still runs"));

  // Blocked, and the pass stopped one of a channel: only that channel starts.
  clear_rows();
  add_row("old__ch", 100);
  add_row("new__ch", 200);
  // Would also start if compute were free; its absence from the result shows that the exception is
  // per channel.
  add_row("other", 150);
  {
    std::lock_guard lock(scripted_.mu);
    scripted_.running = {"old__ch"};
  }
  scripted_.compute_report = *json::parse(R"({"supported":true,"active":false,"blockers":{"consent_revoked":false,
      "network_mismatch":true,"system_permission":"denied","manual_stop":true}})");
  from = mark();
  r = autostart_sweep(app());
  ASSERT_TRUE(r);
  // The new script starts even though the report says manual_stop, because this sweep, not the
  // user, stopped the channel's work.
  EXPECT_EQ(*r, std::vector<std::string>{"new__ch"});
  EXPECT_TRUE(logged_since(from,
                           "autostart: starts deferred — compute blocked (consent=false netMismatch=true "
                           "sysPerm=Some(\"denied\") manualStop=true); supersede pass still runs"));
  EXPECT_TRUE(logged_since(from,
                           "autostart: compute blocked, but resuming 1 channel(s) after supersede — this sweep stopped "
                           "that work, the user did not"));
}

// What kills left in the bundles folder is settled when the record is set up,
// before any install or sweep.
class SweepAfterAKill : public SchedAppTest {
  void before_init() override {
    fsys::create_directories(data_ / "bundles" / ".removing" / "gone" / "content");
    fsys::create_directories(data_ / "bundles" / "scripts" / "ghost" / "content");
    std::ofstream(data_ / "bundles" / "scripts" / "ghost" / "content" / "index.js") << "never acknowledged";
  }
};

TEST_F(SweepAfterAKill, TheStartRemovesWhatNoRowNames) {
  EXPECT_FALSE(fsys::exists(data_ / "bundles" / ".removing" / "gone"));
  EXPECT_FALSE(fsys::exists(data_ / "bundles" / "scripts" / "ghost"));
}

}  // namespace
}  // namespace quelvo::app::testing_support
