// The sleep observer against python3-dbusmock's logind on a private bus
// standing in for the system bus.
#include "core/system_sleep.h"

#include <gtest/gtest.h>
#include <quelvo/base/log.h>
#include <quelvo/testing/mock_system_bus.h>
#include <quelvo/testing/task_broker.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/broker_stop.h"
#include "core/compute_testing.h"

namespace quelvo::app::core {
namespace {

using namespace std::chrono_literals;

// Polls instead of waiting on an event, because what the tests look for happens on other threads
// or in the mock's process. The condition is checked once more after each pause and may run many
// times, so it must be free of side effects.
template <class F>
bool eventually(F f) {
  // 2000 rounds of 10 ms allow at least 20 s, more when the condition itself is slow; that covers
  // the 1.8 s limit and the 3 s resume delay tested below.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A bus of our own with dbusmock's logind on it, as DBUS_SYSTEM_BUS_ADDRESS.
class MockLogind {
 public:
  MockLogind() {
    auto b = quelvo::testing::MockSystemBus::start();
    if (!b) return;
    bus_ = std::move(*b);
    // A started template may not answer yet, so up_ also waits for a first reply. A failed call
    // gives an empty string, while an empty inhibitor list still prints as text, so non-empty
    // means that logind answers.
    up_ = bus_->start_template("logind", "org.freedesktop.login1").has_value() &&
          eventually([&] { return !inhibitors().empty(); });
  }
  bool up() const { return up_; }
  // ListInhibitors as gdbus prints it ("(@a(ssssuu) [],)" when empty).
  std::string inhibitors() {
    auto r = bus_->call("org.freedesktop.login1", "/org/freedesktop/login1",
                        "org.freedesktop.login1.Manager.ListInhibitors");
    return r ? *r : std::string();
  }
  // Follows logind's meaning: true announces a suspend, false a resume. That is the reverse of the
  // `resumed` flag the observer's callback gets. For true the argument text is "[<true>]", an
  // array holding one boolean variant.
  void prepare_for_sleep(bool start) {
    (void)bus_->call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.EmitSignal",
                     {"org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                      std::string("[<") + (start ? "true" : "false") + ">]"});
  }

 private:
  std::unique_ptr<quelvo::testing::MockSystemBus> bus_;
  bool up_ = false;
};

class SleepObserver : public ::testing::Test {
 protected:
  // A skip or a failed assertion returns early with the later members still null. TearDown runs
  // all the same, and resetting an empty pointer does nothing.
  void SetUp() override {
    if (!quelvo::testing::MockSystemBus::dbusmock_available()) GTEST_SKIP() << "python3-dbusmock is not installed";
    logind = std::make_unique<MockLogind>();
    ASSERT_TRUE(logind->up()) << "dbusmock's logind did not come up";
    broker = *quelvo::testing::TaskBroker::start();
    f = std::make_unique<testing::ComputeFixture>(system_clock(), broker->base_url());
    f->set_session("tok-sleep");
  }
  void TearDown() override {
    // The fixture goes first, while the bus its observer listens on is still up.
    f.reset();
    logind.reset();
  }
  std::size_t stops() { return broker->requests("/v1/me/stop").size(); }

  std::unique_ptr<MockLogind> logind;
  std::unique_ptr<quelvo::testing::TaskBroker> broker;
  std::unique_ptr<testing::ComputeFixture> f;
};

// Walks one full cycle: registration takes a delay lock, the suspend signal sends the stop notice
// and then frees the lock, and the resume takes a new lock and tries a start.
TEST_F(SleepObserver, SuspendTakesTheNodeDownBeforeTheLockGoesAndResumeStartsItAgain) {
  auto& c = f->compute();
  log::Capture logs;
  register_sleep_observer(c);
  EXPECT_TRUE(logs.contains("[v88] sleep observer: logind PrepareForSleep"));
  ASSERT_NE(logind->inhibitors().find("Quelvo Desktop"), std::string::npos) << logind->inhibitors();
  EXPECT_NE(logind->inhibitors().find("'delay'"), std::string::npos);

  f->launcher.run("node-manager");
  f->write_marker("compute_user_intent", "1");
  // Each notice is recorded by the broker before it answers; the lock goes
  // only after the handler has returned.
  std::atomic<bool> lock_seen_after_notice{false};
  std::atomic<bool> handled{false};
  // Installed before the signal is sent, so the first notice already meets it. It looks at the
  // lock from inside the broker's answer, while the sender is still waiting for its reply.
  broker->server().set_handler([&](const quelvo::testing::RecordedRequest&) {
    lock_seen_after_notice = logind->inhibitors().find("Quelvo Desktop") != std::string::npos;
    // Set last: once the test sees handled as true, lock_seen_after_notice already has its final
    // value.
    handled = true;
    return quelvo::testing::Reply{};
  });
  logind->prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return handled.load(); }));
  auto req = broker->requests("/v1/me/stop")[0];
  EXPECT_EQ(req.body, R"({"reason":"sleep"})");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-sleep");
  EXPECT_TRUE(lock_seen_after_notice);
  // Polled, since the broker's answer comes before the handler returns and the lock is freed.
  EXPECT_TRUE(eventually([&] { return logind->inhibitors().find("Quelvo Desktop") == std::string::npos; }));
  EXPECT_TRUE(f->launcher.running().empty());

  // The resume: a new lock, and 3 s later the start (which finds no bundle here).
  logind->prepare_for_sleep(false);
  EXPECT_TRUE(eventually([&] { return logind->inhibitors().find("Quelvo Desktop") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return logs.contains("[v88] wake: start failed: compute_user_start: asset-sync not initialised"); }));
  EXPECT_EQ(read_hold(c).kind, HoldKind::None);

  // A second registration keeps the first.
  register_sleep_observer(c);
  // The first and the last match at the same position mean one lock only. The resume above has
  // already shown that there is at least one, so both being npos is not the expected way to pass.
  EXPECT_EQ(logind->inhibitors().find("Quelvo Desktop"), logind->inhibitors().rfind("Quelvo Desktop"));
}

// No node-manager is launched here, so will_sleep has nothing to stop, yet the lock must still be
// freed or the suspend would be delayed for nothing.
TEST_F(SleepObserver, NoNodeOneLineNoNotice) {
  auto& c = f->compute();
  register_sleep_observer(c);
  log::Capture logs;
  logind->prepare_for_sleep(true);
  EXPECT_TRUE(eventually([&] { return logs.contains("[v88] will-sleep: node not running; nothing to stop"); }));
  EXPECT_TRUE(eventually([&] { return logind->inhibitors().find("Quelvo Desktop") == std::string::npos; }));
  // Checked only after the lock is gone, when the handler is done, so a late notice cannot slip
  // past the zero.
  EXPECT_EQ(stops(), 0u);
}

TEST_F(SleepObserver, ANoticeHoldingTheGateDoesNotHoldTheSuspend) {
  auto& c = f->compute();
  register_sleep_observer(c);
  f->launcher.run("node-manager");
  // Holding the gate from the test keeps the stop from going ahead until the release below.
  auto other = c.gate.try_acquire();
  log::Capture logs;
  logind->prepare_for_sleep(true);
  EXPECT_TRUE(eventually([&] { return logs.contains("[v88] sleep: not finished within 1.8s; not waiting longer"); }));
  // The gate is still held at this point, so the lock can only have gone because the handler
  // stopped waiting.
  EXPECT_TRUE(eventually([&] { return logind->inhibitors().find("Quelvo Desktop") == std::string::npos; }));
  other->release();
  // The notice is late, not dropped: with the gate free, exactly one request reaches the broker.
  EXPECT_TRUE(eventually([&] { return stops() == 1; }));
}

// Stands outside the fixture because it needs no dbusmock: the address names a socket that does
// not exist, so connecting fails.
TEST(SleepObserverWithoutLogind, Warns) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quelvo-no-bus", 1);
  ManualClock clock;
  testing::ComputeFixture f(clock);
  log::Capture logs;
  register_sleep_observer(f.compute());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  auto lines = logs.messages(kSystemSleepTarget);
  // One line in all: the warning must not be followed by the line that reports success.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[v88] sleep observer: registration failed (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); sleep sends no Stop")) << lines[0];
}

}  // namespace
}  // namespace quelvo::app::core
