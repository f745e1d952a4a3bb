/*
 * Drives the boot reading and the wait before a bundle start with collectors the tests control,
 * and compares the exact log lines, the recorded session extras and the summary. The fixture
 * replaces the hook that sets the extras with a recorder, and a gated collector holds the reading
 * back until the test lets it go. One clock that stands still and one that advances by itself
 * decide whether a start's wait can run out. The last test puts the real hooks back and follows
 * the snapshot into the session event.
 */
#include "core/device_snapshot.h"

#include <quelvo/base/log.h>

#include <future>
#include <thread>

#include "commands/bundle_session.h"
#include "commands/identity_test_app.h"

namespace quelvo::app::core {
namespace {

using testing_support::IdentityAppTest;
namespace dp = device_profile;

// Facts that make a valid snapshot, summarized as kind=desktop os=linux. Tests change single
// fields from here.
dp::DeviceFacts linux_facts() {
  dp::DeviceFacts f;
  f.hardware.cores = 8;
  f.binding.app_version = "2.1.8";
  f.binding.arch = "x86_64";
  return f;
}

// Records what would go into the session extras. The hook runs on the background task while the
// test thread reads, so both sides take mu_.
class DeviceSnapshot : public IdentityAppTest {
 protected:
  void SetUp() override {
    IdentityAppTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so this one has to stop by
    // itself before it uses the app.
    if (IsSkipped()) return;
    app().seams().set_session_extras = [this](App&, json::Value fields) {
      std::lock_guard lock(mu_);
      // Sorted keys give the same text on each run, which lets a test compare the beginning of it.
      extras_.push_back(json::write_sorted(fields));
    };
  }
  std::vector<std::string> extras() {
    std::lock_guard lock(mu_);
    return extras_;
  }
  // A collector that answers once `release` is set.
  DeviceFactsCollector gated(std::shared_future<void> release,
                             Result<dp::DeviceFacts, std::string> answer = linux_facts()) {
    // The future is a shared one because std::function needs a callable that can be copied, and a
    // plain std::future cannot be.
    return [release, answer](App&) {
      release.wait();
      return answer;
    };
  }
  void await_ready() {
    auto state = app().device_snapshot.get();
    ASSERT_TRUE(state);
    // Up to 2000 naps of 5 ms, about 10 s of real time, whatever the app's clock does. A failed
    // ASSERT leaves this helper alone, so the caller has to check for fatal failures.
    for (int i = 0; i < 2000 && !state->ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(state->ready());
  }
  std::mutex mu_;
  std::vector<std::string> extras_;
};

TEST_F(DeviceSnapshot, WithoutThePluginStartsDoNotWait) {
  log::Capture logs;
  EXPECT_EQ(device_snapshot_state(app()), "hasDevice=false kind=null os=null");
  device_snapshot_for_start(app(), "node-manager");
  EXPECT_TRUE(logs.messages(kDeviceSnapshotTarget).empty()) << "no state: nothing to say";
  // The collector would give good facts, so the empty extras at the end show that it was not used.
  // The state is made ready at once, so the start that follows logs without a wait.
  init_device_snapshot(app(), false, [](App&) -> Result<dp::DeviceFacts, std::string> { return linux_facts(); });
  device_snapshot_for_start(app(), "node-manager");
  auto lines = logs.messages(kDeviceSnapshotTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[device] the device-profile plugin is not registered; bundles start without the snapshot "
            "(hasDevice=false kind=null os=null)");
  EXPECT_EQ(lines[1], "[device] start 'node-manager': hasDevice=false kind=null os=null");
  EXPECT_TRUE(extras().empty());
}

TEST_F(DeviceSnapshot, AReadingWithinTheWaitReachesTheStart) {
  // 1,700,000,000 s after the epoch is 2023-11-14T22:13:20Z, the collected_at expected below: the
  // reading is stamped from the app's clock.
  ManualClock still(ManualClock::WallTime(std::chrono::seconds(1'700'000'000)), false);
  app().clock = &still;
  log::Capture logs;
  std::promise<void> release;
  init_device_snapshot(app(), true, gated(release.get_future().share()));
  // A second boot call changes nothing.
  init_device_snapshot(app(), true, [](App&) -> Result<dp::DeviceFacts, std::string> { return fail(std::string("x")); });
  // The start runs on its own thread because it may block until the promise is set. Whichever gets
  // there first, the log order holds, since the start logs after ready and ready follows the
  // publishing.
  auto start = std::async(std::launch::async, [this] { device_snapshot_for_start(app(), "node-manager"); });
  // The clock stands still, so the start's wait never runs out: it sees the reading.
  release.set_value();
  start.get();
  auto lines = logs.messages(kDeviceSnapshotTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[device] snapshot ready (native reading): hasDevice=true kind=desktop os=linux");
  EXPECT_EQ(lines[1], "[device] start 'node-manager': hasDevice=true kind=desktop os=linux");
  ASSERT_EQ(extras().size(), 1u);
  EXPECT_TRUE(extras()[0].starts_with(R"({"device":{"collected_at":"2023-11-14T22:13:20.000Z",)")) << extras()[0];
  EXPECT_EQ(device_snapshot_state(app()), "hasDevice=true kind=desktop os=linux");
  // The clock above is a local, so the app gets the fixture's clock back before that local is
  // destroyed.
  app().clock = &clock_;
}

TEST_F(DeviceSnapshot, ASlowReadingGivesTheWarningAndStillPublishes) {
  log::Capture logs;
  std::promise<void> release;
  init_device_snapshot(app(), true, gated(release.get_future().share()));
  // The auto-advancing clock runs the 2 s out at once.
  device_snapshot_for_start(app(), "node-manager");
  // The first start set ready after its timeout, so this one goes straight through, although the
  // collector is still held.
  device_snapshot_for_start(app(), "cron-job");
  auto lines = logs.messages(kDeviceSnapshotTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[device] start 'node-manager': no native reading within 2 s, starting with hasDevice=false kind=null os=null");
  EXPECT_EQ(lines[1], "[device] start 'cron-job': hasDevice=false kind=null os=null") << "no second wait";
  release.set_value();
  for (int i = 0; i < 2000 && extras().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(extras().size(), 1u) << "the late reading publishes";
  // Publishing sets the extras before the summary, so seeing the extras does not yet mean that the
  // summary has changed. The summary gets a poll of its own.
  for (int i = 0; i < 2000 && device_snapshot_state(app()) == "hasDevice=false kind=null os=null"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  device_snapshot_for_start(app(), "later");
  EXPECT_EQ(logs.messages(kDeviceSnapshotTarget).back(), "[device] start 'later': hasDevice=true kind=desktop os=linux");
}

// Goes through the ways a reading ends without a snapshot: an error returned, an exception thrown,
// and facts that contradict each other. Each must log its one warning, leave the summary as it was
// and still set ready, or starts would wait for nothing.
TEST_F(DeviceSnapshot, FailuresAndNoSnapshotLeaveTheExtrasAlone) {
  struct Case {
    const char* why;
    DeviceFactsCollector collect;
    const char* warning;
  } cases[] = {
      {"collector error", [](App&) -> Result<dp::DeviceFacts, std::string> { return fail(std::string("no facts")); },
       "[device] native reading failed: no facts; bundles start with hasDevice=false kind=null os=null"},
      {"task throws",
       [](App&) -> Result<dp::DeviceFacts, std::string> { throw std::runtime_error("collector crashed"); },
       "[device] native reading task failed: collector crashed; bundles start with hasDevice=false kind=null os=null"},
      {"kind and os disagree",
       [](App&) -> Result<dp::DeviceFacts, std::string> {
         dp::DeviceFacts f = linux_facts();
         // Mobile does not go with Linux, so the facts arrive without an error but no snapshot can
         // be made from them.
         f.binding.kind = dp::DeviceKind::mobile;
         return f;
       },
       "[device] the native reading makes no DEVICE-v1 snapshot (kind and os disagree, or over 1024 B); bundles "
       "start with hasDevice=false kind=null os=null"},
  };
  for (const auto& c : cases) {
    // The snapshot state is filled once per App, so each case needs a new one. It gets the same
    // recorder, so a wrong publication would show up in extras().
    App fresh(shell(), runtime_, store_, context_);
    fresh.clock = &clock_;
    fresh.seams().set_session_extras = app().seams().set_session_extras;
    log::Capture logs;
    init_device_snapshot(fresh, true, c.collect);
    auto state = fresh.device_snapshot.get();
    for (int i = 0; i < 2000 && !state->ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(state->ready()) << c.why;
    auto lines = logs.messages(kDeviceSnapshotTarget);
    ASSERT_EQ(lines.size(), 1u) << c.why;
    EXPECT_EQ(lines[0], c.warning) << c.why;
    EXPECT_TRUE(extras().empty()) << c.why;
    EXPECT_EQ(device_snapshot_state(fresh), "hasDevice=false kind=null os=null");
  }
}

// With the real session extras: a session set after the reading carries `device`.
TEST_F(DeviceSnapshot, TheSnapshotRidesInTheSessionAnnouncement) {
  // Replaces the recorder with the real hooks, so the snapshot takes the way it takes in the
  // application.
  app().seams() = default_seams();
  commands::rehydrate_bundle_session(app());
  init_device_snapshot(app(), true, [](App&) -> Result<dp::DeviceFacts, std::string> { return linux_facts(); });
  ASSERT_NO_FATAL_FAILURE(await_ready());
  // The session travels as a JSON text inside the JSON arguments, hence the escaped quotes. The
  // event payload is a text too and is parsed again below.
  ASSERT_EQ(call_text("bundle_session_set", R"({"sessionJson":"{\"workerId\":\"w\",\"accessToken\":\"a\"}"})"), "null");
  ASSERT_TRUE(await_events(std::string(commands::kSessionUpdatedEvent), 1));
  auto updated = events(std::string(commands::kSessionUpdatedEvent));
  auto blob = json::parse(updated.back().payload.as_string());
  ASSERT_TRUE(blob);
  const json::Value* device = blob->find("device");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->find("platform")->find("os")->as_string(), "linux");
}

}  // namespace
}  // namespace quelvo::app::core
