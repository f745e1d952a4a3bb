// Install passes over the real installer and local source, the removals, the
// record's set-up and the asset commands' answers.
#include <quelvo/base/log.h>

#include <thread>

#include "commands/asset_sync/sched_test_app.h"
#include "context/config.h"
#include "lib/shell_state.h"

namespace quelvo::app::testing_support {
namespace {

using commands::install_pending_bundles;

// A source whose every poll fails, standing in for a deploy channel that breaks.
class FailingSource : public asset_sync::BundleSource {
 public:
  // Becomes "io error: channel gone" once the error is turned into text, which is what the pass
  // hands to its caller.
  Result<std::optional<asset_sync::StagedBundle>, asset_sync::InstallError> poll_pending() override {
    return fail(asset_sync::InstallError::io("channel gone"));
  }
  // Acknowledgements succeed, so a failure seen in a test can come only from the poll.
  Result<void, asset_sync::InstallError> ack(std::string_view) override { return {}; }
  Result<void, asset_sync::InstallError> nack(std::string_view, std::string_view) override { return {}; }
};

// Records emitted events and binds the asset and cron commands, so a test can compare the direct
// calls with the answers a page would get.
class Install : public SchedAppTest {
 public:
  void SetUp() override {
    SchedAppTest::SetUp();
    // The base set-up may have skipped or failed, and then there may be no application to hook
    // into.
    if (IsSkipped() || HasFatalFailure()) return;
    app().on_emit = [this](const std::string& event, const json::Value& payload) {
      // Events can come from a thread other than the test's, so the list is written and copied
      // under one mutex.
      std::lock_guard lock(emit_mu_);
      emitted_.push_back(event + " " + json::write(payload));
    };
    commands::bind_asset_sync(*dispatcher_);
    commands::bind_cron_runner(*dispatcher_);
  }
  std::vector<std::string> emitted() {
    std::lock_guard lock(emit_mu_);
    return emitted_;
  }
  // Matches severity, source and the whole message, so a changed wording fails the test.
  bool recent(const std::string& severity, const std::string& message) {
    for (const auto& e : state::recent_events_snapshot())
      if (e.severity == severity && e.source == "asset-sync" && e.message == message) return true;
    return false;
  }
  std::mutex emit_mu_;
  std::vector<std::string> emitted_;
};

// Leaves out the set-up that SchedAppTest adds, so the asset-sync record is still empty when the
// test starts.
class BareApp : public ShellAppTest {};

TEST_F(BareApp, AssetSyncNeedsTheSignedPayloadState) {
  auto r = commands::init_asset_sync(app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signed-payload state not initialised; init_signed_payload must run first");
  EXPECT_FALSE(app().asset_sync.filled());
  EXPECT_EQ(commands::asset_sync_state(app()).error(), "asset-sync state not initialised");
  EXPECT_EQ(commands::autostart_sweep(app()).error(), "asset-sync state not initialised");
  EXPECT_EQ(commands::cron_runner_reload(app()).error(), "asset-sync state not initialised");
  EXPECT_EQ(commands::install_pending_bundles(app()).error(), "asset-sync state not initialised");
  // This one has no error to give: without a record it answers that no source is up.
  EXPECT_FALSE(commands::ws_source_is_up(app()));
}

// The record must be the same object after the second call, and the probe list must still hold one
// entry: a repeated set-up would have added another.
TEST_F(Install, ASecondInitChangesNothing) {
  auto before = state();
  ASSERT_TRUE(commands::init_asset_sync(app()));
  EXPECT_EQ(state(), before);
  // No stored address and no marker: one probe, of the built-in address.
  EXPECT_EQ(scripted_.probes, std::vector<std::string>{std::string(config::deployment_backend())});
  EXPECT_TRUE(fsys::is_directory(state()->local_source->quarantine_dir()));
  EXPECT_TRUE(fsys::is_directory(data_ / "bundles"));
  EXPECT_FALSE(fsys::exists(data_ / ".staged-ws"));
}

class StoppedBackend : public SchedAppTest {
 public:
  // The address file holds only white space, which trims to no address. With the marker present
  // the built-in address is ruled out as well, so nothing is left to probe.
  void before_init() override {
    std::ofstream(data_ / "backend_url.stopped") << "2025-01-01T00:00:00Z";
    std::ofstream(data_ / "backend_url.txt") << " \n";
  }
};
TEST_F(StoppedBackend, AStopMarkerWithoutAnAddressStartsNoProbe) { EXPECT_TRUE(scripted_.probes.empty()); }

class StoredBackend : public SchedAppTest {
 public:
  // Marker and address are both there. The stored address wins over the marker, and it is probed
  // without the spaces and line end around it.
  void before_init() override {
    std::ofstream(data_ / "backend_url.stopped") << "2025-01-01T00:00:00Z";
    std::ofstream(data_ / "backend_url.txt") << "  https://backend.example \n";
  }
};
TEST_F(StoredBackend, TheStoredAddressIsProbed) {
  EXPECT_EQ(scripted_.probes, std::vector<std::string>{"https://backend.example"});
}

TEST_F(Install, NothingPendingAnswersEmptyAndReloadsNothing) {
  auto r = install_pending_bundles(app());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // The cron runner's slot is filled by its first reload, so an empty slot shows that the pass
  // made none. It has to be checked before the cron command below.
  EXPECT_FALSE(app().cron_runner.filled());
  EXPECT_EQ(call_text("asset_install_pending"), "[]");
  EXPECT_EQ(call_text("asset_list_installed"), "[]");
  EXPECT_EQ(call_text("asset_autostart_node_scripts"), "[]");
  EXPECT_EQ(call_text("cron_list_active"), "[]");
  EXPECT_TRUE(emitted().empty());
}

TEST_F(Install, InstalledAndRejectedOutcomes) {
  stage("good", "b", R"(,"auto_start":true)");
  stage("bad", "c");
  // Changes the content after it was signed, so the installer must reject this bundle while the
  // other one goes through.
  std::ofstream(data_ / ".staged/bad/content/index.js", std::ios::app) << "// changed after signing\n";
  auto r = install_pending_bundles(app());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  // The order in which the local source hands out the two bundles isn't fixed here, so the
  // outcomes are told apart by their result.
  const auto& ok = (*r)[0].installed ? (*r)[0] : (*r)[1];
  const auto& bad = (*r)[0].installed ? (*r)[1] : (*r)[0];
  ASSERT_TRUE(ok.installed);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.source_token, "bad");
  EXPECT_TRUE(app().cron_runner.filled());  // reloaded
  EXPECT_EQ(emitted(), std::vector<std::string>{R"(bundle-installed {"bundle_id":"b","kind":"NodeScript","version":"1.0.0"})"});
  EXPECT_TRUE(recent("info", "installed bundle 'b' v1.0.0"));
  EXPECT_TRUE(recent("error", "install rejected 'bad': " + *bad.error));
  // The listing answer is the records' writer over the store's rows.
  auto rows = state()->manifest_store->list_installed_bundles();
  EXPECT_EQ(call_text("asset_list_installed"), *records::write_installed_bundles(*rows));
}

TEST_F(Install, OnlyRejectionsStillReload) {
  stage("bad", "c");
  std::ofstream(data_ / ".staged/bad/content/index.js", std::ios::app) << "// changed\n";
  auto r = install_pending_bundles(app());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].error);
  // One rejection makes the outcome list non-empty, and that alone is enough for a reload; the
  // event is kept for real installs.
  EXPECT_TRUE(app().cron_runner.filled());
  EXPECT_TRUE(emitted().empty());
}

TEST_F(Install, AFailingWebsocketPassDropsTheLocalOutcomes) {
  stage("good", "b");
  {
    std::lock_guard lock(state()->ws_source->mu);
    // Both callbacks are null: the pass uses only `source`, and the slot counts as up even though
    // its source fails.
    state()->ws_source->source = std::make_shared<commands::WsBundleSource>(
        commands::WsBundleSource{std::make_shared<FailingSource>(), nullptr, nullptr});
  }
  EXPECT_TRUE(commands::ws_source_is_up(app()));
  auto r = install_pending_bundles(app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "io error: channel gone");
  EXPECT_TRUE(emitted().empty());
  EXPECT_FALSE(app().cron_runner.filled());
  EXPECT_TRUE(*state()->manifest_store->get_installed_bundle("b"));  // installed all the same
  {
    std::lock_guard lock(state()->ws_source->mu);
    state()->ws_source->source.reset();
  }
  // With the broken source gone the pass succeeds but finds nothing, because the first pass
  // already took "good" from the staging folder. Its install is therefore never reported as an
  // outcome.
  auto next = install_pending_bundles(app());
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->empty());
}

TEST_F(Install, WsStateAnswers) {
  EXPECT_EQ(call_text("asset_get_ws_state"), R"({"kind":"stopped"})");
  {
    std::lock_guard lock(state()->ws_source->mu);
    // The command must pass on what the callback returns; the "stopped" answer above is its own,
    // for an empty slot.
    state()->ws_source->source = std::make_shared<commands::WsBundleSource>(commands::WsBundleSource{
        std::make_shared<FailingSource>(), [] { return *json::parse(R"({"kind":"connected"})"); }, nullptr});
  }
  EXPECT_EQ(call_text("asset_get_ws_state"), R"({"kind":"connected"})");
}

TEST_F(Install, ABusySlotReadsAsNoSource) {
  std::thread holder;
  std::mutex& slot = state()->ws_source->mu;
  // Held by this very thread until the check is over, so a call that waited without limit would
  // never return.
  slot.lock();
  const auto from = mark();
  // The manual clock moves 5 ms per step: 250 ms pass without real waiting.
  EXPECT_FALSE(commands::ws_source_is_up(app()));
  slot.unlock();
  EXPECT_TRUE(logged_since(from, "asset-sync: ws_source busy for 250ms — reporting no source to re-dial"));
}

TEST_F(Install, CommandsByteForByte) {
  // Nothing is installed under this id, so the answer is `false` and not an error. The stop is
  // still asked for, which the list of stopped ids below shows.
  EXPECT_EQ(call_text("asset_uninstall", R"({"bundleId":"nothing"})"), "false");
  EXPECT_EQ(call_text("asset_dev_sideload", R"({"srcDir":"/tmp"})"),
            "error: asset_dev_sideload is disabled in release builds");
  add_row("b", 100);
  // The sweep starts the host here, so the uninstall below has a running one to stop.
  EXPECT_EQ(call_text("asset_autostart_node_scripts"), R"(["b"])");
  EXPECT_EQ(call_text("cron_reload"), "[]");
  // The uninstall stops the running host before it removes the bundle.
  EXPECT_EQ(call_text("asset_uninstall", R"({"bundleId":"b"})"), "true");
  EXPECT_EQ(scripted_.stop_ids(), (std::vector<std::string>{"nothing", "b"}));
  EXPECT_FALSE(fsys::exists(state()->bundles_dir / "scripts" / "b"));
  EXPECT_FALSE(*state()->manifest_store->get_installed_bundle("b"));
}

TEST_F(Install, UninstallWithTheFolderAlreadyGone) {
  // The last argument leaves the bundle's folder out, so only the row exists.
  add_row("b", 100, true, std::nullopt, "", false);
  auto r = commands::uninstall_bundle(app(), "b");
  ASSERT_TRUE(r);
  // True stands for the deleted row; the missing folder neither fails the uninstall nor changes
  // its answer.
  EXPECT_TRUE(*r);
  EXPECT_TRUE(app().cron_runner.filled());
}

TEST_F(Install, TheWipeKeepsDeviceBoundBundlesAndWaitsForAPass) {
  add_row("kept", 300, true, std::nullopt, R"(,"policy":"device-bound")");
  add_row("attested", 200, true, std::nullopt, R"(,"policy":"device-bound-attested")");
  // Differs from a surviving policy only in its capitals, and must be wiped like a bundle without
  // any policy.
  add_row("cased", 100, true, std::nullopt, R"(,"policy":"Device-Bound")");
  add_row("none", 50);
  const auto from = mark();
  // Stands in for a running install pass: the wipe needs the lock exclusively and has to wait for
  // this one.
  std::shared_lock pass(*state()->install_lock);
  std::optional<std::string> answer;
  std::thread wipe([&] { answer = call_text("asset_wipe_session_bundles"); });
  // Gives the other thread time to reach the lock. If the wipe ignored it, the row checked next
  // would probably be gone by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(*state()->manifest_store->get_installed_bundle("cased"));  // still waiting for the pass
  pass.unlock();
  // `answer` is written by the wipe's thread without a lock, so it may be read only after the
  // join.
  wipe.join();
  EXPECT_EQ(answer, R"(["cased","none"])");
  EXPECT_EQ(scripted_.stop_ids(), (std::vector<std::string>{"cased", "none"}));
  EXPECT_TRUE(logged_since(from, "asset-sync: keeping persistent bundle 'kept' (policy=Some(\"device-bound\"))"));
  EXPECT_TRUE(logged_since(from, "asset-sync: wiped user-bound bundle 'none' on logout"));
  EXPECT_TRUE(*state()->manifest_store->get_installed_bundle("attested"));
  // The diagnostics reach the same wipe through their view.
  auto view = app().seams().asset_sync_state(app());
  ASSERT_TRUE(view);
  auto again = view->wipe_user_bound_bundles();
  ASSERT_TRUE(again);
  // Only the two device-bound bundles are left, so a second wipe has nothing to remove and answers
  // with an empty list.
  EXPECT_TRUE(again->empty());
}

}  // namespace
}  // namespace quelvo::app::testing_support
