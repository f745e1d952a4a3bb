/*
 * The tests feed orders to the handlers and compare the exact sequence of calls that results. The
 * fixture replaces the scheduling links with functions that append a line to calls_, and run()
 * clears that list, executes one order on the test's thread and returns what was recorded. Flags
 * on the fixture make single links fail, while closing the manifest store produces real store
 * errors. Outcomes that leave no call behind are checked through the captured log. The last test
 * goes through the asynchronous hook instead and waits on cv_ for the pool thread.
 */
#include "commands/lifecycle_orders.h"

#include <condition_variable>

#include "commands/scheduling_links.h"
#include "commands/shell_test_app.h"

namespace quelvo::app::commands {
namespace {

using testing_support::ShellAppTest;
using Kind = LifecycleOp::Kind;

// The asset-sync state, the launcher and compute control as stand-ins that
// record each call in order; the manifest store is a real one.
class LifecycleOrders : public ShellAppTest {
 protected:
  void SetUp() override {
    ShellAppTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it touches an app that may not have been built.
    if (IsSkipped()) return;
    store_ = std::shared_ptr<asset_sync::ManifestStore>(
        asset_sync::open_manifest_database(root_ / "tavro_runtime.db").value());
    auto& l = app().scheduling_links;
    // The flags are read through this at call time, so a test can flip them after SetUp.
    l.manifest_store = [this](App&) { return state_missing_ ? nullptr : store_; };
    l.uninstall_bundle = [this](App&, const std::string& id) -> Result<bool, std::string> {
      // Noted before the error check, so a failing uninstall still appears in the sequence. The
      // other failing links do the same.
      note("uninstall " + id);
      if (uninstall_error_) return fail(std::string("disk on fire"));
      auto removed = store_->delete_installed_bundle(id);
      return removed ? *removed : false;
    };
    l.autostart_sweep = [this](App&) -> Result<void, std::string> {
      note("sweep");
      if (sweep_error_) return fail(std::string("sweep broke"));
      return {};
    };
    // The channel rule as the first half states it: after the first "__".
    l.bundle_channel = [](std::string_view id) {
      // "old__node-manager" gives "node-manager" and an id without "__" is its own channel. Only
      // the first "__" counts, so "a__b__node-manager" gives "b__node-manager".
      auto at = id.find("__");
      return std::string(at == std::string_view::npos ? id : id.substr(at + 2));
    };
    // The capture copies the whole links object as it is now. bundle_channel must therefore be
    // assigned above, and replacing it later would not change this function.
    l.channel_winners = [l](const std::vector<records::InstalledBundle>& rows) {
      std::map<std::string, std::pair<std::string, std::int64_t>> best;
      for (const auto& r : rows) {
        // Other kinds are passed over, so a channel that holds none of these bundles has no entry
        // in the result.
        if (r.kind != records::BundleKind::node_script) continue;
        auto ch = l.bundle_channel(r.id);
        auto it = best.find(ch);
        // The latest install time wins its channel, and on a tie the row seen first stays.
        if (it == best.end() || r.installed_at.seconds > it->second.second) best[ch] = {r.id, r.installed_at.seconds};
      }
      std::map<std::string, std::string> out;
      for (auto& [ch, w] : best) out[ch] = w.first;
      return out;
    };
    l.stop_script_by_id = [this](App&, const std::string& id) -> Result<void, std::string> {
      note("stop " + id);
      // The id leaves the list even when the stop is set to fail. Code that asked whether the
      // script was running only after stopping it would get the wrong answer here.
      running_.erase(std::remove(running_.begin(), running_.end(), id), running_.end());
      if (stop_error_) return fail(std::string("host would not stop"));
      return {};
    };
    // Recorded under a label of its own, so the tests can tell this stop from stop_script_by_id.
    l.stop_script_for_bundle = [this](App&, const std::string& id) -> Result<void, std::string> {
      note("stop-for-bundle " + id);
      return {};
    };
    l.list_running_scripts = [this](App&) -> Result<std::vector<std::string>, std::string> {
      note("list");
      if (list_error_) return fail(std::string("registry poisoned"));
      return running_;
    };
    l.note_remote_stop = [this](App&, const std::string& id) { note("remote-stop " + id); };
    // The payload is written as JSON, so a string id shows up in the recorded line with its
    // quotes.
    app().on_emit = [this](const std::string& event, const json::Value& payload) {
      note("emit " + event + " " + json::write(payload));
    };
  }

  // The second argument is an offset in seconds: 3 stores an install time of 1'700'000'003. Larger
  // offsets therefore win a channel.
  void install(const std::string& id, std::int64_t at, records::BundleKind kind = records::BundleKind::node_script) {
    records::InstalledBundle b;
    b.id = id;
    b.kind = kind;
    b.version = "1.0.0";
    b.payload_hash = "sha256:00";
    b.installed_path = root_ / "bundles" / id;
    b.envelope_nonce = "n-" + id;
    b.capabilities_json = "{}";
    b.installed_at = records::Timestamp{1'700'000'000 + at, 0};
    b.auto_start = true;
    ASSERT_TRUE(store_->upsert_installed_bundle(b));
  }
  // Locked and signalled because the hook test records from a pool thread while the test's own
  // thread waits.
  void note(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
    cv_.notify_all();
  }
  // Calls handle_lifecycle_op directly, so the order has finished when the list is returned.
  // Clearing first keeps each expectation to one order.
  std::vector<std::string> run(Kind kind, const std::string& script_id, bool enabled = false) {
    calls_.clear();
    handle_lifecycle_op(app(), LifecycleOp{kind, "6f1c-uuid", script_id, "nonce-1", enabled});
    return calls_;
  }
  bool logged(log::Level level, const std::string& text) { return capture_->has(level, text); }

  std::shared_ptr<asset_sync::ManifestStore> store_;
  // What list_running_scripts reports; each stop_script_by_id removes its id, so tests set it
  // again when they need it.
  std::vector<std::string> running_;
  bool state_missing_ = false, uninstall_error_ = false, sweep_error_ = false, stop_error_ = false,
       list_error_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ when it is filled, with cv_ signalled after each addition.
  std::vector<std::string> calls_;
};

using Calls = std::vector<std::string>;

// Three bundles share the channel "node-manager", and new__node-manager wins it with offset 3.
// web-app is newer still but sits in a channel of its own, so it does not compete.
TEST_F(LifecycleOrders, ScriptStopOfTheNodesMainBundle) {
  install("node-manager", 1);
  install("old__node-manager", 2);
  install("new__node-manager", 3);
  install("web-app", 4);
  // In the first case node-manager is running but is not the winner, which shows that running
  // alone is enough to note the stop. The second case shows the same for the winner alone.
  struct Case {
    std::string name, id;
    std::vector<std::string> running;
    bool list_fails, store_closed;
    Calls calls;
  } cases[] = {
      {"running", "node-manager", {"node-manager"}, false, false,
       {"list", "stop node-manager", "remote-stop node-manager",
        "emit compute_stopped_remotely \"node-manager\""}},
      {"not running but its channel's winner", "new__node-manager", {}, false, false,
       {"list", "stop new__node-manager", "remote-stop new__node-manager",
        "emit compute_stopped_remotely \"new__node-manager\""}},
      {"an old version, neither running nor the winner", "old__node-manager", {}, false, false,
       {"list", "stop old__node-manager", "emit compute_stopped_remotely \"old__node-manager\""}},
      {"the host list cannot be read", "old__node-manager", {}, true, false,
       {"list", "stop old__node-manager", "remote-stop old__node-manager",
        "emit compute_stopped_remotely \"old__node-manager\""}},
      {"the manifest cannot be listed", "old__node-manager", {}, false, true,
       {"list", "stop old__node-manager", "remote-stop old__node-manager",
        "emit compute_stopped_remotely \"old__node-manager\""}},
      {"an ordinary bundle", "web-app", {"web-app"}, false, false,
       {"list", "stop web-app", "emit compute_stopped_remotely \"web-app\""}},
      {"a node-manager id nothing is installed for", "a__b__node-manager", {}, false, false,
       {"list", "stop a__b__node-manager", "emit compute_stopped_remotely \"a__b__node-manager\""}},
  };
  for (const auto& c : cases) {
    // Set afresh for each case, because the stop in the case before may have removed the id.
    running_ = c.running;
    list_error_ = c.list_fails;
    // A closed store is still handed out but cannot list its bundles. That reaches the
    // unreadable-manifest branch, not the one for missing asset state.
    if (c.store_closed) store_->close();
    EXPECT_EQ(run(Kind::script_stop, c.id), c.calls) << c.name;
    if (c.store_closed) {
      // Later cases need the installed rows again, so the store is reopened before they run.
      ASSERT_TRUE(store_->reopen());
    }
  }
  list_error_ = false;
  EXPECT_TRUE(logged(log::Level::info, "lifecycle: SCRIPT_STOP uuid=6f1c-uuid script_id=node-manager nonce=nonce-1"));
  EXPECT_TRUE(logged(log::Level::info,
                     "lifecycle: SCRIPT_STOP 'old__node-manager' stopped an old version — not running and not its "
                     "channel's winner (new__node-manager); no remote_stop_pending, the node keeps its state"));
  EXPECT_TRUE(logged(log::Level::info,
                     "lifecycle: SCRIPT_STOP 'a__b__node-manager' stopped an old version — not running and not its "
                     "channel's winner (none installed); no remote_stop_pending, the node keeps its state"));
  // The text in the brackets comes from the store, so only the fixed start and end of the message
  // are compared.
  bool unreadable = false;
  for (const auto& r : capture_->all())
    unreadable |= r.level == log::Level::warn &&
                  r.message.starts_with("lifecycle: SCRIPT_STOP 'old__node-manager' — manifest unreadable (") &&
                  r.message.ends_with("); treating the stop as the node's");
  EXPECT_TRUE(unreadable);
}

TEST_F(LifecycleOrders, AFailedStopStillRecordsAndAnnounces) {
  install("node-manager", 1);
  running_ = {"node-manager"};
  // The host fails to stop, yet the sequence must be the same as for a stop that worked; only the
  // warning differs.
  stop_error_ = true;
  EXPECT_EQ(run(Kind::script_stop, "node-manager"),
            (Calls{"list", "stop node-manager", "remote-stop node-manager",
                   "emit compute_stopped_remotely \"node-manager\""}));
  EXPECT_TRUE(logged(log::Level::warn, "lifecycle: SCRIPT_STOP 'node-manager' failed: host would not stop"));
}

TEST_F(LifecycleOrders, UndeployStopsThenRemoves) {
  install("web-app", 1);
  EXPECT_EQ(run(Kind::undeploy, "web-app"), (Calls{"stop web-app", "uninstall web-app"}));
  EXPECT_TRUE(logged(log::Level::info, "lifecycle: UNDEPLOY uuid=6f1c-uuid script_id=web-app nonce=nonce-1"));
  EXPECT_TRUE(logged(log::Level::info, "lifecycle: UNDEPLOY removed bundle 'web-app'"));
  EXPECT_FALSE(store_->get_installed_bundle("web-app").value());

  // Stays set for the rest of the test, so both orders below also show that removal goes ahead
  // after a failed stop. No row exists for "ghost", so the uninstall answers false and the handler
  // warns.
  stop_error_ = true;
  EXPECT_EQ(run(Kind::undeploy, "ghost"), (Calls{"stop ghost", "uninstall ghost"}));
  EXPECT_TRUE(logged(log::Level::warn, "lifecycle: UNDEPLOY received for unknown bundle 'ghost'"));
  // The uninstall now fails before it reaches the store, so it does not matter that web-app was
  // already removed above.
  uninstall_error_ = true;
  EXPECT_EQ(run(Kind::undeploy, "web-app"), (Calls{"stop web-app", "uninstall web-app"}));
  EXPECT_TRUE(logged(log::Level::error, "lifecycle: UNDEPLOY 'web-app' failed: disk on fire"));
}

TEST_F(LifecycleOrders, RestartStopsThenSweepsWithoutARemoteStop) {
  install("node-manager", 1);
  running_ = {"node-manager"};
  // There is no "list", "remote-stop" or "emit" here: a restart neither asks what is running nor
  // announces a stop.
  EXPECT_EQ(run(Kind::script_restart, "node-manager"), (Calls{"stop node-manager", "sweep"}));
  // With both steps failing the calls are unchanged, so the sweep does not depend on the stop.
  stop_error_ = sweep_error_ = true;
  EXPECT_EQ(run(Kind::script_restart, "node-manager"), (Calls{"stop node-manager", "sweep"}));
  EXPECT_TRUE(logged(log::Level::warn, "lifecycle: SCRIPT_RESTART pre-stop for 'node-manager' failed: host would not stop"));
  EXPECT_TRUE(logged(log::Level::warn, "lifecycle: SCRIPT_RESTART start sweep failed: sweep broke"));
}

TEST_F(LifecycleOrders, SetAutostart) {
  install("web-app", 1);
  ASSERT_TRUE(store_->record_bundle_crash("web-app", 1'700'000'100, 1));
  // A second id with a crash of its own shows later that switching web-app off clears only
  // web-app's rows.
  ASSERT_TRUE(store_->record_bundle_crash("other", 1'700'000'100, 1));

  // On: stored, nothing started before the next sweep.
  EXPECT_EQ(run(Kind::set_autostart, "web-app", true), Calls{});
  EXPECT_EQ(store_->get_installed_bundle("web-app").value()->auto_start_remote_override, true);
  // Switching autostart on leaves the crash rows alone; only the off path clears them.
  EXPECT_EQ(store_->count_recent_crashes("web-app", 0).value(), 1u);
  EXPECT_TRUE(logged(log::Level::info, "lifecycle: SET_AUTOSTART uuid=6f1c-uuid script_id=web-app enabled=true nonce=nonce-1"));
  EXPECT_TRUE(logged(log::Level::info, "lifecycle: SET_AUTOSTART persisted for 'web-app' (enabled=true)"));

  // Off: stored, the host stopped, its crash rows (only its) gone.
  EXPECT_EQ(run(Kind::set_autostart, "web-app", false), Calls{"stop-for-bundle web-app"});
  EXPECT_EQ(store_->get_installed_bundle("web-app").value()->auto_start_remote_override, false);
  EXPECT_EQ(store_->count_recent_crashes("web-app", 0).value(), 0u);
  EXPECT_EQ(store_->count_recent_crashes("other", 0).value(), 1u);

  // Unknown: nothing.
  EXPECT_EQ(run(Kind::set_autostart, "ghost", false), Calls{});
  EXPECT_TRUE(logged(log::Level::warn, "lifecycle: SET_AUTOSTART for unknown bundle 'ghost' (no manifest row)"));
  // A store that cannot be written: nothing stopped.
  store_->close();
  // web-app still has its row, so it is the failed write, not an unknown bundle, that keeps the
  // stop from being called.
  EXPECT_EQ(run(Kind::set_autostart, "web-app", false), Calls{});
  bool write_failed = false;
  for (const auto& r : capture_->all())
    write_failed |= r.level == log::Level::error &&
                    r.message.starts_with("lifecycle: SET_AUTOSTART 'web-app' write failed: manifest store error: ");
  EXPECT_TRUE(write_failed);
}

TEST_F(LifecycleOrders, WithoutTheAssetStateNothingHappens) {
  // The manifest_store link now returns null, so handle_lifecycle_op logs and returns before it
  // picks a handler.
  state_missing_ = true;
  struct Case {
    Kind kind;
    std::string line;
  } cases[] = {
      {Kind::undeploy, "lifecycle: BUNDLE_UNDEPLOY 'web-app' — asset state unavailable: asset-sync state not initialised"},
      {Kind::script_stop, "lifecycle: SCRIPT_STOP 'web-app' — asset state unavailable: asset-sync state not initialised"},
      {Kind::script_restart,
       "lifecycle: SCRIPT_RESTART 'web-app' — asset state unavailable: asset-sync state not initialised"},
      {Kind::set_autostart,
       "lifecycle: SET_AUTOSTART 'web-app' — asset state unavailable: asset-sync state not initialised"},
  };
  for (const auto& c : cases) {
    // The empty list also rules out the stop event, which a stop order otherwise sends even after
    // a failure.
    EXPECT_EQ(run(c.kind, "web-app"), Calls{}) << c.line;
    EXPECT_TRUE(logged(log::Level::error, c.line)) << c.line;
  }
}

TEST_F(LifecycleOrders, TheHookHandsTheOrderToTheBlockingPool) {
  install("web-app", 1);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  // Replaces the fixture's sweep to capture the thread it runs on. It refers to locals of this
  // test, so the test must not leave before the sweep has run.
  app().scheduling_links.autostart_sweep = [&](App&) -> Result<void, std::string> {
    std::lock_guard lock(mu_);
    ran_on = std::this_thread::get_id();
    calls_.push_back("sweep");
    cv_.notify_all();
    return {};
  };
  calls_.clear();
  // Called directly because run() would execute the order on this thread.
  on_lifecycle_op(app(), LifecycleOp{Kind::script_restart, "u", "web-app", "n", false});
  std::unique_lock lock(mu_);
  // The predicate is checked before sleeping, so a sweep that finished before this wait is not
  // missed. The lock is held again afterwards, which covers the read of ran_on.
  cv_.wait(lock, [&] { return std::find(calls_.begin(), calls_.end(), "sweep") != calls_.end(); });
  EXPECT_NE(ran_on, caller);
}

}  // namespace
}  // namespace quelvo::app::commands
