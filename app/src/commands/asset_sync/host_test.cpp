// The autostart sweep with the real launcher and quelvo-bundle-host in its
// fence, on the real clock: the crash guard watching real exits, the breaker
// restoring a backup, and an envelope that expires after its install.
#include <quelvo/node_runner/node_runner.h>

#include <stdlib.h>

#include "commands/asset_sync/sched_test_app.h"
#include "commands/node_runner.h"

namespace quelvo::app::testing_support {
namespace {

namespace nr = node_runner;

class RealHosts : public SchedAppTest {
 public:
  void SetUp() override {
    ::setenv("QUELVO_BUNDLE_HOST_EXE", REAL_BUNDLE_HOST, 1);
    SchedAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    runner_ = commands::assemble_node_runner(app());
  }
  void TearDown() override {
    // Guards still asleep hold the application; then no host outlives the test.
    while (guards_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (runner_) {
      nr::halt_all_hosts(*runner_);
      while (runner_->watches.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    SchedAppTest::TearDown();
    ::unsetenv("QUELVO_BUNDLE_HOST_EXE");
  }
  Clock& test_clock() override { return system_clock(); }
  // The real launcher and threads; compute control's answers stay scripted.
  void script_seams(commands::SchedulingSeams& s) override {
    SchedAppTest::script_seams(s);
    auto real = commands::default_scheduling_seams();
    s.start_script_by_id = real.start_script_by_id;
    s.stop_script_by_id = real.stop_script_by_id;
    s.list_running_scripts = real.list_running_scripts;
    s.stops_asked = real.stops_asked;
    s.compute_state_get = [](App&) -> Result<json::Value, std::string> { return fail(std::string("unread")); };
    s.spawn = [this](std::function<void()> task) {
      guards_++;
      std::thread([this, task = std::move(task)] {
        task();
        guards_--;
      }).detach();
    };
  }
  std::uint32_t crashes(const std::string& id) { return *state()->manifest_store->count_recent_crashes(id, 0); }
  bool running(const std::string& id) {
    for (const auto& h : nr::list_running_scripts(*runner_).running)
      if (h.script_id == id) return true;
    return false;
  }
  template <class P>
  void until(P pred) {
    while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::shared_ptr<nr::NodeRunner> runner_;
  std::atomic<int> guards_{0};
};

TEST_F(RealHosts, ExitsAtOnceTripTheBreakerAndTheBackupRunsOn) {
  stage("v1", "b", R"(,"auto_start":true)", "setInterval(() => {}, 1000);\n", "1.0.0");
  ASSERT_TRUE(commands::install_pending_bundles(app()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later install second for the new version
  stage("v2", "b", R"(,"auto_start":true)", "process.exit(3);\n", "2.0.0");
  auto second = commands::install_pending_bundles(app());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  ASSERT_TRUE((*second)[0].installed) << (*second)[0].error.value_or("");
  // One crash row per start of the version that exits at once.
  for (std::uint32_t n = 1; n <= 3; ++n) {
    until([&] { return !running("b"); });
    auto r = commands::autostart_sweep(app());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::vector<std::string>{"b"});
    until([&] { return crashes("b") == n; });
  }
  until([&] { return guards_.load() == 0; });
  until([&] { return !running("b"); });
  const auto from = mark();
  auto r = commands::autostart_sweep(app());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"b"});
  EXPECT_TRUE(logged_since(from, "autostart: 'b' crashed 3 times in 60s — rolled back to previous version 1.0.0"));
  // The restored version keeps running: its guard records nothing.
  until([&] { return guards_.load() == 0; });
  EXPECT_TRUE(running("b"));
  EXPECT_EQ(crashes("b"), 0u);
}

// Stopped soon after each start, by each of the launcher's stops (the
// network's or a newer bundle's, the person's Stop, the exit's): no crash
// rows, and the next sweep starts it.
TEST_F(RealHosts, StopsSoonAfterStartsAreNoCrashes) {
  stage("v1", "b", R"(,"auto_start":true)", "setInterval(() => {}, 1000);\n", "1.0.0");
  ASSERT_TRUE(commands::install_pending_bundles(app()));
  const std::vector<std::pair<const char*, std::function<void()>>> stops = {
      {"stop_script_by_id", [&] { (void)nr::stop_script_by_id(*runner_, "b"); }},
      {"stop_script_by_id_and_wait", [&] { (void)nr::stop_script_by_id_and_wait(*runner_, "b", std::chrono::seconds(5)); }},
      {"stop_nodejs", [&] { (void)nr::stop_nodejs(*runner_); }},
  };
  for (const auto& [name, stop] : stops) {
    until([&] { return !running("b"); });
    auto r = commands::autostart_sweep(app());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, std::vector<std::string>{"b"}) << name;
    stop();
  }
  until([&] { return guards_.load() == 0; });
  EXPECT_EQ(crashes("b"), 0u);
  until([&] { return !running("b"); });
  const auto from = mark();
  auto r = commands::autostart_sweep(app());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"b"});
  EXPECT_FALSE(logged_since(from, "autostart: skipping 'b' — circuit-broken (crashed 3 times in last 60s, no backup)"));
}

TEST_F(RealHosts, AnEnvelopeThatExpiredAfterItsInstallIsRemoved) {
  stage("short", "b", R"(,"auto_start":true)", "setInterval(() => {}, 1000);\n", "1.0.0", std::chrono::seconds(3));
  ASSERT_TRUE(commands::install_pending_bundles(app()));
  ASSERT_TRUE(*state()->manifest_store->get_installed_bundle("b"));
  // Valid for 3 s more after its staging.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const auto from = mark();
  auto r = commands::autostart_sweep(app());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto lines = lines_since(from);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("autostart: failed to start 'b': ") && l.find("envelope expired") != std::string::npos;
  }));
  EXPECT_TRUE(logged_since(from, "autostart: removed 'b' from the local store — its envelope has expired and it can "
                                 "never start again (removed=true)"));
  EXPECT_FALSE(*state()->manifest_store->get_installed_bundle("b"));
}

}  // namespace
}  // namespace quelvo::app::testing_support
