#include "commands/compute_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <quelvo/testing/task_broker.h>

#include <fstream>
#include <thread>

#include "commands/compute_lifecycle.h"
#include "commands/identity_test_app.h"
#include "core/broker_stop.h"
#include "core/compute_testing.h"
#include "core/runtime_claim.h"

namespace quelvo::app::commands {
namespace {

using namespace std::chrono_literals;
using core::Hold;
using core::HoldKind;
namespace fsys = std::filesystem;

// The application with compute control over a fixture's folders and the
// lease against an API stand-in; the compute commands bound.
class ComputeCommands : public testing_support::IdentityAppTest {
 protected:
  void SetUp() override {
    IdentityAppTest::SetUp();
    // The base class may have skipped the test; nothing below is then created, and TearDown only
    // resets empty pointers.
    if (IsSkipped()) return;
    api = *quelvo::testing::TaskBroker::start();
    fixture = std::make_unique<core::testing::ComputeFixture>(clock_, api->base_url());
    // The same directory is reported by the bundle list below, so the one installed bundle really
    // has a script on disk.
    const auto dir = fixture->root() / "bundles" / "scripts" / "node-manager";
    fsys::create_directories(dir / "content");
    std::ofstream(dir / "content" / "index.js") << "//";
    // The path is captured by value, so the callback does not depend on the fixture pointer.
    fixture->deps().bundles.bundles_root = [r = fixture->root() / "bundles"] { return std::optional<fsys::path>(r); };
    fixture->deps().bundles.list_installed_bundles = [dir]() -> Result<std::vector<core::InstalledBundle>, std::string> {
      return std::vector<core::InstalledBundle>{core::InstalledBundle{
          "node-manager", "node_script", dir,
          R"({"bundle_id":"node-manager","destination":"scripts","version":"1.0.0","bundle_size_max":1000})"}};
    };
    // The application and the lease get the same Compute that compute() returns, so a hold or
    // marker set by a test is what the commands see.
    app().compute.fill(fixture->shared());
    core::LeaseDeps l;
    l.compute = fixture->shared();
    l.base_url = [this] { return api->base_url(); };
    app().lease.fill(std::make_shared<core::LeaseState>(std::move(l)));
    bind_compute_commands(*dispatcher_);
  }
  void TearDown() override {
    dispatcher_.reset();
    fixture.reset();
    IdentityAppTest::TearDown();
  }
  core::Compute& compute() { return fixture->compute(); }
  // Parses with keep_all so that a repeated key survives into the payload and reaches the
  // dispatcher's record reader. The promise is shared because the responder may be called after
  // this function has handed it over; get() then waits for the answer.
  std::string call_keeping_repeats(const std::string& name, const std::string& args_json) {
    auto done = std::make_shared<std::promise<shell::Answer>>();
    auto answer = done->get_future();
    auto payload = json::parse(args_json, json::ReadOptions{json::kDefaultMaxDepth, json::Duplicates::keep_all});
    shell::Invocation inv{name, *payload, "main", std::string(shell::kOrigin)};
    shell::Responder responder([done](shell::Answer a) { done->set_value(std::move(a)); });
    EXPECT_TRUE(dispatcher_->invoke(std::move(inv), responder)) << name;
    return text_of(answer.get());
  }

  std::unique_ptr<quelvo::testing::TaskBroker> api;
  std::unique_ptr<core::testing::ComputeFixture> fixture;
};

TEST_F(ComputeCommands, AnswersOfTheQuestionsAndTheReports) {
  EXPECT_EQ(call_text("compute_yield_state"), "false");
  // A Yield hold is a hold too, but not a takeover by the browser, so the answer stays false.
  compute().hold.update([](Hold& h) { h = Hold{HoldKind::Yield, 3}; });
  EXPECT_EQ(call_text("compute_yield_state"), "false");
  compute().hold.update([](Hold& h) { h = Hold{HoldKind::BrowserTakeover, 0}; });
  EXPECT_EQ(call_text("compute_yield_state"), "true");
  // Emptied again because compute_user_is_running, asked further down, also looks at the hold.
  compute().hold.update([](Hold& h) { h = Hold{}; });

  EXPECT_EQ(call_text("compute_state_get"),
            R"({"supported":false,"active":false,"blockers":{"consentRevoked":true,"networkMismatch":false,)"
            R"("systemPermission":null,"manualStop":false},"networkPolicy":"wifi-only","networkType":"other"})");
  EXPECT_EQ(call_text("compute_pause_reason"), R"({"paused":false,"reason":null,"sampled":false})");
  // pairing_mark_removed stands before pairing_clear_removed, so the loop leaves no removal marker
  // for the steps that follow.
  for (const char* name : {"compute_consent_accept", "compute_consent_revoke", "compute_user_pause",
                           "compute_user_resume", "pairing_mark_removed", "pairing_clear_removed"})
    EXPECT_EQ(call_text(name), "null") << name;
  EXPECT_EQ(call_text("compute_network_policy_set", R"({"policy":"any"})"), "null");
  // Without the argument the command fails, though it never uses the value.
  EXPECT_THAT(call_text("compute_network_policy_set"), ::testing::StartsWith("error: "));

  fixture->write_marker("compute_user_intent", "1");
  EXPECT_EQ(call_text("compute_user_intent"), "true");
  // The content is 0 and the stop still counts as pending: the file's presence decides, unlike the
  // intent file, where 1 and 0 differ.
  fixture->write_marker("remote_stop_pending", "0");
  EXPECT_EQ(call_text("compute_user_intent"), "false");
  fsys::remove(fixture->data() / "remote_stop_pending");

  // Running: the node manager, or any host of a pool worker; a blocked pool worker's intent is cleared.
  EXPECT_EQ(call_text("compute_user_is_running"), "false");
  // The intent is still 1 from above, yet the answer before this line was false; outside pool mode
  // it takes a compute host.
  fixture->launcher.run("x__node-manager");
  EXPECT_EQ(call_text("compute_user_is_running"), "true");
  fixture->launcher.stop_all();
  fixture->launcher.run("other");
  EXPECT_EQ(call_text("compute_user_is_running"), "false");
  // `other` is still running. The same script that did not count a line ago counts now, since a
  // pool worker accepts any script.
  fixture->write_marker("pool_worker_active", "1");
  EXPECT_EQ(call_text("compute_user_is_running"), "true");
  // With no script left, the answer rests on the stored Start alone, which the pool branch accepts
  // while nothing blocks.
  fixture->launcher.stop_all();
  EXPECT_EQ(call_text("compute_user_is_running"), "true");  // nothing blocks on the desktop
}

TEST_F(ComputeCommands, StartStopAndTheRemovalMarker) {
  EXPECT_EQ(call_text("pairing_mark_removed"), "null");
  // Even a Gesture does not get past the removal marker; it has to be cleared first.
  EXPECT_THAT(call_text("compute_user_start"), ::testing::HasSubstr("this device was removed from the account"));
  EXPECT_EQ(call_text("pairing_clear_removed"), "null");
  EXPECT_FALSE(fsys::exists(fixture->data() / "pairing_removed"));
  EXPECT_EQ(call_text("compute_user_start"), "null");
  EXPECT_EQ(fixture->launcher.running(), std::vector<std::string>{"node-manager"});
  EXPECT_EQ(call_text("compute_user_stop"), "null");
  EXPECT_TRUE(fixture->launcher.running().empty());
  // The start above stored the intent as true, so false here shows that the stop overwrote it.
  EXPECT_EQ(call_text("compute_user_intent"), "false");
}

TEST_F(ComputeCommands, ConcurrentClearsAfterOneRefusalStartOnce) {
  fixture->write_marker("compute_user_intent", "1");
  app().lease.get()->refusal.refused.store(true);
  std::vector<std::thread> callers;
  // All four callers answer null, the one that resumes and the three that find the flag already
  // taken.
  for (int i = 0; i < 4; ++i) callers.emplace_back([this] { EXPECT_EQ(call_text("pairing_clear_removed"), "null"); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(fixture->launcher.started().size(), 1u);
  EXPECT_EQ(call_text("pairing_clear_removed"), "null");
  EXPECT_EQ(fixture->launcher.started().size(), 1u);

  // A refusal consumed while the intent is Stop does not resume later.
  fixture->launcher.stop_all();
  // The hosts were stopped first; otherwise the check for a running node manager would return
  // early and hide what the intent does.
  fixture->write_marker("compute_user_intent", "0");
  app().lease.get()->refusal.refused.store(true);
  (void)call_text("pairing_clear_removed");
  // The intent now allows a start, but the call before has already taken the flag, so the count of
  // starts stays at 1.
  fixture->write_marker("compute_user_intent", "1");
  (void)call_text("pairing_clear_removed");
  EXPECT_EQ(fixture->launcher.started().size(), 1u);
}

TEST_F(ComputeCommands, ObservationsReachTheWatchUnlessUnusable) {
  fixture->launcher.run("node-manager");
  // The time is one second ahead of the test clock, computed here so that it follows the clock and
  // not a fixed date.
  const std::string obs = R"({"observation":{"activeRuntime":"browser","activeRuntimeId":"b","callerRuntimeId":"d",)"
                          R"("askedAtMs":)" + std::to_string(clock_.unix_ms() + 1000) + "}}";
  // A pool worker and an unknown runtime touch nothing.
  fixture->write_marker("pool_worker_active", "1");
  EXPECT_EQ(call_text("runtime_watch_observe", obs), "null");
  // Removed so that the cases below get past the pool check and are judged on their payload.
  fsys::remove(fixture->data() / "pool_worker_active");
  // Runtime names are matched with their case: `Browser` is not `browser`. The command still
  // answers null.
  EXPECT_EQ(call_text("runtime_watch_observe", R"({"observation":{"activeRuntime":"Browser"}})"), "null");
  // A payload that kept a repeated member is refused before the command runs.
  EXPECT_THAT(call_keeping_repeats("runtime_watch_observe",
                                   R"({"observation":{"activeRuntime":"browser","askedAtMs":1,"activeRuntime":"browser"}})"),
              ::testing::HasSubstr("duplicate field `activeRuntime`"));
  // Checked before the usable observation is sent, so the value found at the end can't come from
  // the pool, unknown runtime or duplicate cases.
  EXPECT_FALSE(app().lease.get()->watch.last_answer.has_value());
  EXPECT_EQ(call_text("runtime_watch_observe", R"({"observation":["browser",null,null,null,null]})"), "null");

  // A usable one is evaluated: without a session its confirming read goes nowhere.
  EXPECT_EQ(call_text("runtime_watch_observe", obs), "null");
  {
    std::lock_guard lock(app().lease.get()->watch.mu);
    EXPECT_TRUE(app().lease.get()->watch.last_answer.has_value());
  }
}

}  // namespace
}  // namespace quelvo::app::commands
