/*
 * Runs launch, status and stop against real child processes, either the real host or a probe
 * executable chosen through the environment variable. The fixture supplies a Compute with a root
 * folder of its own, and the tests judge the outcome by status, captured log lines and files the
 * child leaves on disk. The child and its watch work on their own time, so their effects are
 * awaited by polling, while results of launch and stop are checked at once.
 */
#include "core/bundle_host.h"

#include <gtest/gtest.h>
#include <quelvo/sandbox_host/fence.h>
#include <quelvo/base/log.h>
#include <quelvo/node_runner/node_runner.h>

#include <sched.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/compute_testing.h"

namespace quelvo::app::core {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;


// Tries up to 2000 times with 10 ms between, so a condition that never holds fails after about 20
// s; one that holds early costs almost no time.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string slurp(const fsys::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Each test starts and ends without the two variables the tests set, because the environment is
// shared by the whole process and would leak into the next test.
class IdleHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The watch sleeps on this clock between its polls, so it has to be one that really advances.
    f = std::make_unique<testing::ComputeFixture>(system_clock());
    f->deps().host_read_only_dirs = node_runner::default_host_read_only_dirs();
    ::unsetenv("QUELVO_TEST_HOST_EXIT");
  }
  void TearDown() override {
    // Ends a host the test left running, also after a failed assertion; with an empty slot the
    // stop does nothing.
    if (f) (void)stop_bundle_host(f->compute());
    ::unsetenv("QUELVO_BUNDLE_HOST_EXE");
    ::unsetenv("QUELVO_TEST_HOST_EXIT");
  }
  void use(const char* exe) { ::setenv("QUELVO_BUNDLE_HOST_EXE", exe, 1); }
  // Must match the path bundle_host_launch builds under the local data folder.
  fsys::path folder() { return f->root() / "local" / "bundle-host" / ".no-bundle"; }

  std::unique_ptr<testing::ComputeFixture> f;
};

TEST_F(IdleHost, TheRealHostRunsConfinedUntilStopped) {
  use(REAL_BUNDLE_HOST);
  auto& c = f->compute();
  // The slot is still empty, so every field has its default.
  EXPECT_EQ(records::write_bundle_host_status(bundle_host_status(c)), R"({"running":false,"pid":null,"last_exit":null})");
  log::Capture logs;
  auto pid = bundle_host_launch(c);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_TRUE(logs.contains("bundle-host started, confined, pid=" + std::to_string(*pid)));
  // The second call finds the running child in the slot and answers its pid before any lookup or
  // launch.
  EXPECT_EQ(bundle_host_launch(c), *pid);  // no second instance
  auto s = bundle_host_status(c);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.pid, *pid);
  // It ran its probes inside the fence, libnode loaded.
  EXPECT_TRUE(eventually([&] { return fsys::exists(folder() / "selftest.txt"); }));
  // The host stays up after its self-test; it ends only when stopped.
  EXPECT_TRUE(bundle_host_status(c).running);

  ASSERT_TRUE(stop_bundle_host(c));
  EXPECT_TRUE(logs.contains("bundle-host: reaped (pid " + std::to_string(*pid) + ")"));
  // The watch notices the kill at its next poll, up to 200 ms later, so this line may come after
  // stop has returned.
  EXPECT_TRUE(eventually([&] { return logs.contains("bundle-host died: killed by signal 9"); }));
  // Stop emptied the slot, so the signal the watch recorded does not show up as last_exit.
  EXPECT_EQ(records::write_bundle_host_status(bundle_host_status(c)), R"({"running":false,"pid":null,"last_exit":null})");
  EXPECT_TRUE(stop_bundle_host(c));  // a second stop: nothing to do
}

TEST_F(IdleHost, WritesOnlyItsOwnFolder) {
  use(IDLE_HOST_PROBE);
  // A neighbour folder made beforehand, so that a missing file in it later shows a write that did
  // not arrive, not a missing folder.
  fsys::create_directories(f->root() / "local" / "bundle-host" / "other-bundle");
  ASSERT_TRUE(bundle_host_launch(f->compute()));
  ASSERT_TRUE(eventually([&] { return fsys::exists(folder() / "probe-report.txt"); }));
  // The first seven characters are the report's first line with its line break: the write to its
  // own folder succeeded.
  EXPECT_EQ(slurp(folder() / "probe-report.txt").substr(0, 7), "own=ok\n");
  // On the disk only its own folder changed: the folders above it are not in
  // its view (a write there lands in the fence's own scratch root at most).
  EXPECT_TRUE(fsys::exists(folder() / "written-by-probe"));
  EXPECT_FALSE(fsys::exists(f->root() / "local" / "bundle-host" / "written-by-probe"));
  EXPECT_FALSE(fsys::exists(f->root() / "local" / "bundle-host" / "other-bundle" / "written-by-probe"));
}

TEST_F(IdleHost, ACleanExitIsRecorded) {
  use(IDLE_HOST_PROBE);
  ::setenv("QUELVO_TEST_HOST_EXIT", "0", 1);
  log::Capture logs;
  auto pid = bundle_host_launch(f->compute());
  ASSERT_TRUE(pid) << pid.error();
  // The exit is recorded before this line is logged, so the status read next already has it.
  ASSERT_TRUE(eventually([&] { return logs.contains("bundle-host exited cleanly"); }));
  auto s = bundle_host_status(f->compute());
  EXPECT_FALSE(s.running);
  // Nobody called stop, so the ended child keeps its slot and its pid.
  EXPECT_EQ(s.pid, *pid);
  EXPECT_EQ(s.last_exit, "exit code 0");
  // A new start replaces the ended child.
  ::setenv("QUELVO_TEST_HOST_EXIT", "3", 1);
  auto again = bundle_host_launch(f->compute());
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *pid);
  EXPECT_TRUE(eventually([&] { return logs.contains("bundle-host died: exit code 3"); }));
}

TEST_F(IdleHost, ExecutableLookup) {
  // Beside the application, with the variable pointing nowhere: one warning.
  auto beside = f->root() / "bin";
  fsys::create_directories(beside);
  // The link carries the file name the lookup expects, while the probe is what runs.
  fsys::create_symlink(IDLE_HOST_PROBE, beside / "quelvo-bundle-host");
  f->deps().own_exe_dir = beside;
  use("/nonexistent/quelvo-bundle-host");
  log::Capture logs;
  ASSERT_TRUE(bundle_host_launch(f->compute()));
  EXPECT_TRUE(logs.contains(
      "bundle-host: QUELVO_BUNDLE_HOST_EXE points at /nonexistent/quelvo-bundle-host which does not exist"));

  // The variable still points nowhere and this folder holds no executable, so both places fail and
  // launch returns before it creates a folder or a process.
  testing::ComputeFixture g(system_clock());
  g.deps().own_exe_dir = f->root() / "empty";
  EXPECT_EQ(bundle_host_launch(g.compute()).error(),
            "bundle-host: no host executable (quelvo-bundle-host beside the app binary, or QUELVO_BUNDLE_HOST_EXE)");
}

TEST_F(IdleHost, AKillThatFailsKeepsTheChild) {
  use(IDLE_HOST_PROBE);
  auto& c = f->compute();
  auto pid = bundle_host_launch(c);
  ASSERT_TRUE(pid);
  // Fails without touching the process, so the host really is still running when the status is
  // read.
  c.bundle_host.kill = [](sandbox_host::LaunchedHost&) -> Result<void, sandbox_host::IoError> {
    return fail(sandbox_host::IoError{sandbox_host::IoError::Kind::os, EPERM, "Operation not permitted"});
  };
  EXPECT_EQ(stop_bundle_host(c).error(), "bundle-host kill (pid " + std::to_string(*pid) + "): Operation not permitted");
  auto s = bundle_host_status(c);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.pid, *pid);
  EXPECT_EQ(bundle_host_launch(c), *pid);  // still the one host, no second
  // The real kill has to be back before the stop here and the one in TearDown, or the process
  // would outlive the test.
  c.bundle_host.kill = sandbox_host::kill_host;
  EXPECT_TRUE(stop_bundle_host(c));
}

}  // namespace
}  // namespace quelvo::app::core
