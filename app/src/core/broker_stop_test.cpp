#include "core/broker_stop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <quelvo/base/log.h>
#include <quelvo/testing/task_broker.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "commands/compute_lifecycle.h"
#include "core/compute_testing.h"

namespace quelvo::app::core {
namespace {

using namespace std::chrono_literals;
using testing::ComputeFixture;

// Waits (for real, up to 20 s) for something another thread does.
template <class F>
bool eventually(F f) {
  // 2000 rounds of 10 ms make the 20 s. A condition that comes true early ends the wait within one
  // round, so only a failing test takes the full time.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class BrokerStop : public ::testing::Test {
 protected:
  // A test broker that cannot start has no value to take here, so no test body runs without one.
  // The fixture gets the broker's address as its default base, since the session's blob need not
  // name one.
  BrokerStop() : broker(*quelvo::testing::TaskBroker::start()), f(clock, broker->base_url()) {
    f.set_session("tok-1");
  }
  // Fetches the list anew at each call, so a test can compare counts before and after a step.
  std::vector<quelvo::testing::RecordedRequest> stops() { return broker->requests("/v1/me/stop"); }

  // The order of these members matters: the fixture is built from the clock and the broker, so it
  // comes last and is destroyed first.
  ManualClock clock;
  std::unique_ptr<quelvo::testing::TaskBroker> broker;
  ComputeFixture f;
};

// No reply is queued, and the broker then answers 200. The body is compared as text, so an extra
// key or a space would fail the test.
TEST_F(BrokerStop, TheRequest) {
  log::Capture logs;
  broker_stop_request(f.compute(), StopReason::gpu, 5s, 1);
  auto got = stops();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].body, R"({"reason":"gpu"})");
  EXPECT_TRUE(logs.contains("[v88] stop reason=gpu status=200 accepted"));
}

// One retry is allowed in every call, so a single request per status shows that an HTTP answer,
// even a 5xx, is final.
TEST_F(BrokerStop, EachStatusHasItsWordAndNoneIsRetried) {
  struct Case {
    int status;
    const char* line;
  };
  // The rows cover the edges of the mapping: another 2xx than 200, a 3xx and a 4xx without a word
  // of their own (both refused), each status with its own word, and two 5xx.
  const Case cases[] = {
      {204, "[v88] stop reason=sleep status=204 accepted"},
      {302, "[v88] stop reason=sleep status=302 refused; dropped"},
      {404, "[v88] stop reason=sleep status=404 refused; dropped"},
      {401, "[v88] stop reason=sleep status=401 unauthorized; dropped"},
      {410, "[v88] stop reason=sleep status=410 not_attached; dropped"},
      {413, "[v88] stop reason=sleep status=413 too_large; dropped"},
      {415, "[v88] stop reason=sleep status=415 unsupported_media_type; dropped"},
      {421, "[v88] stop reason=sleep status=421 wrong_shard; dropped"},
      {429, "[v88] stop reason=sleep status=429 rate_limited; dropped"},
      {500, "[v88] stop reason=sleep status=500 server_error; dropped"},
      {503, "[v88] stop reason=sleep status=503 server_error; dropped"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // The queued reply serves one request. A wrong retry would be answered too, but would raise
    // the count above the expected one.
    broker->enqueue("/v1/me/stop", quelvo::testing::Reply{.status = c.status});
    log::Capture logs;
    broker_stop_request(f.compute(), StopReason::sleep, 5s, 1);
    EXPECT_TRUE(logs.contains(c.line)) << c.status;
    EXPECT_EQ(stops().size(), ++sent) << c.status;
  }
}

TEST_F(BrokerStop, ATimeOutIsRetriedOnce300msLater) {
  // The head comes after 3 s of real time, far beyond the 200 ms limit, so the first attempt times
  // out. Nothing is queued for the second, which gets the usual 200.
  broker->enqueue("/v1/me/stop", quelvo::testing::Reply{.delay_before_head = 3s});
  log::Capture logs;
  const auto before = clock.monotonic();
  broker_stop_request(f.compute(), StopReason::user_stop, 200ms, 1);
  EXPECT_EQ(clock.monotonic() - before, 300ms);  // the fake clock moves only by the retry's wait
  // The broker records a request whose answer came too late as well, hence two.
  EXPECT_EQ(stops().size(), 2u);
  EXPECT_THAT(logs.messages(kBrokerStopTarget),
              ::testing::ElementsAre("[v88] stop reason=user_stop network error (timeout); one retry",
                                     "[v88] stop reason=user_stop status=200 accepted"));
}

// Needs no broker, so it builds its own fixture. With one retry there are two log lines; with
// none, the first failure is already the final one.
TEST(BrokerStopNetwork, ConnectFailuresAndNoRetry) {
  ManualClock clock;
  ComputeFixture f(clock, "http://127.0.0.1:1");  // nothing listens there
  f.set_session("tok");
  log::Capture logs;
  broker_stop_request(f.compute(), StopReason::battery, 2s, 1);
  EXPECT_THAT(logs.messages(kBrokerStopTarget),
              ::testing::ElementsAre("[v88] stop reason=battery network error (connect); one retry",
                                     "[v88] stop reason=battery not delivered: network error (connect)"));
  // Drops the lines of the first call, so that the exact list below holds only those of the
  // second.
  logs.clear();
  broker_stop_request(f.compute(), StopReason::sleep, 2s, 0);
  EXPECT_THAT(logs.messages(kBrokerStopTarget),
              ::testing::ElementsAre("[v88] stop reason=sleep not delivered: network error (connect)"));
}

TEST_F(BrokerStop, ARecentlyClearedSessionStillAuthorises) {
  // Removes the live token, which leaves the recently cleared one as the only source.
  f.set_session(std::nullopt);
  f.session.cleared = "cleared-tok";  // the identity answers it for 60 s after a clear
  broker_stop_request(f.compute(), StopReason::user_stop, 5s, 0);
  ASSERT_EQ(stops().size(), 1u);
  EXPECT_EQ(stops()[0].header("Authorization"), "Bearer cleared-tok");
  f.session.cleared.reset();  // later than 60 s
  log::Capture logs;
  broker_stop_request(f.compute(), StopReason::user_stop, 5s, 0);
  // The count stays at 1: without any token the call returns before it builds a request.
  EXPECT_EQ(stops().size(), 1u);
  EXPECT_TRUE(logs.contains("[v88] stop reason=user_stop not sent: no entity token"));
}

TEST(BrokerBaseUrl, TheSessionsAddressOrTheDefault) {
  const std::string def = "https://tb.example";
  struct Case {
    std::optional<std::string> blob;
    std::string base;
  };
  const Case cases[] = {
      {R"({"taskbrokerUrl":"https://a.example///"})", "https://a.example"},
      {R"({"taskbrokerUrl":"https://a.example/base/"})", "https://a.example/base"},
      {R"({"taskbrokerUrl":"HTTPS://a.example"})", def},
      {R"({"taskbrokerUrl":"ftp://a.example"})", def},
      {R"({"taskbrokerUrl":5})", def},
      {R"(not json)", def},
      {std::nullopt, def},
      // Plain http only to this machine: the bearer rides along.
      {R"({"taskbrokerUrl":"http://127.0.0.1:8080/"})", "http://127.0.0.1:8080"},
      {R"({"taskbrokerUrl":"http://localhost:8080"})", "http://localhost:8080"},
      {R"({"taskbrokerUrl":"http://[::1]:8080"})", "http://[::1]:8080"},
      {R"({"taskbrokerUrl":"http://broker.example"})", def},
      {R"({"taskbrokerUrl":"http://10.1.2.3"})", def},
      {R"({"taskbrokerUrl":"https:///"})", "https:"},
  };
  for (const auto& c : cases) EXPECT_EQ(broker_base_url(c.blob, def), c.base) << c.blob.value_or("(none)");
  // The default is trimmed by the same loop, which must stop at an empty string.
  EXPECT_EQ(broker_base_url(std::nullopt, "///"), "");
}

// --- holds ---------------------------------------------------------------------

TEST(Holds, NamesReasonsAndCodes) {
  struct NameCase {
    Hold hold;
    const char* name;
  };
  // Only a Yield hold takes its name from the detail (3 game, 5 gpu, 6 browser_takeover). The
  // takeover row has the detail 9 to show that other kinds ignore it.
  for (auto c : {NameCase{{HoldKind::None, 0}, "none"}, NameCase{{HoldKind::Sleep, 1}, "sleep"},
                 NameCase{{HoldKind::BrowserTakeover, 9}, "browser_takeover"}, NameCase{{HoldKind::Yield, 3}, "game"},
                 NameCase{{HoldKind::Yield, 5}, "gpu"}, NameCase{{HoldKind::Yield, 6}, "browser_takeover"}})
    EXPECT_EQ(hold_name(c.hold), c.name);

  struct PauseCase {
    records::PauseState pause;
    std::optional<StopReason> reason;
  };
  // Reasons match by exact spelling: "browser-takeover" with a hyphen counts, with an underscore
  // it does not, and neither does "Battery". A known reason without an active pause gives none
  // either.
  const PauseCase pauses[] = {
      {{true, "fullscreen", true}, StopReason::game},   {{true, "battery", true}, StopReason::battery},
      {{true, "vram", true}, StopReason::gpu},          {{true, "browser-takeover", true}, StopReason::browser_takeover},
      {{true, "browser_takeover", true}, std::nullopt}, {{true, "Battery", true}, std::nullopt},
      {{false, "battery", true}, std::nullopt},         {{true, std::nullopt, true}, std::nullopt},
  };
  for (const auto& c : pauses) EXPECT_EQ(yield_reason_of_pause(c.pause), c.reason) << c.pause.reason.value_or("-");
}

TEST(Holds, StatusCodeAndTheQuestions) {
  ManualClock clock;
  struct Case {
    Hold hold;
    bool node;
    bool intent_start;
    int code;
    bool machine;
    bool with_intent;
  };
  // The two questions differ on purpose. Yield 4 without intent is a machine reason but has code
  // 0; Yield 6 with intent has code 2 but is no machine reason. The first takeover row has a node
  // and the intent, and code 3 still wins.
  const Case cases[] = {
      {{HoldKind::None, 0}, false, true, 0, false, false},
      {{HoldKind::None, 0}, true, false, 1, false, false},
      {{HoldKind::Sleep, 0}, false, true, 2, true, true},
      {{HoldKind::Yield, 4}, false, false, 0, true, false},
      {{HoldKind::Yield, 6}, false, true, 2, false, true},
      {{HoldKind::BrowserTakeover, 0}, true, true, 3, false, false},
      {{HoldKind::BrowserTakeover, 0}, false, false, 3, false, false},
  };
  for (const auto& c : cases) {
    ComputeFixture f(clock);
    // Both settings are made before the compute object is asked for, so it finds the node and the
    // marker in place.
    if (c.node) f.launcher.run("node-manager");
    if (c.intent_start) f.write_marker("compute_user_intent", "1");
    auto& compute = f.compute();
    compute.hold.update([&](Hold& h) { h = c.hold; });
    EXPECT_EQ(compute_status_code(compute), c.code) << hold_name(c.hold);
    EXPECT_EQ(held_for_machine_reason(compute), c.machine) << hold_name(c.hold);
    EXPECT_EQ(held_with_start_intent(compute), c.with_intent) << hold_name(c.hold);
    emit_compute_yield_changed(compute);
    // The event carries the flag as JSON text, and it is true for the takeover kind alone, not for
    // Yield with detail 6.
    EXPECT_EQ(f.recorded.events.back().second, c.hold.kind == HoldKind::BrowserTakeover ? "true" : "false");
  }
}

TEST_F(BrokerStop, TheStartGateOverHoldsSleepAgeAndPauses) {
  struct Case {
    const char* name;
    Hold hold;
    std::optional<std::chrono::seconds> slept_ago;
    records::PauseState pause;
    bool defers;
    Hold after;
  };
  // The limit for a stale sleep lies above 60 s: at exactly 60 s the start is still held, at 61 s
  // it is free. A stale sleep during a pause turns into a Yield instead of a free start. A woken
  // sleep is free after 1 s, as its age no longer matters.
  const Case cases[] = {
      {"free", {}, std::nullopt, {}, false, {}},
      {"yielding for vram", {}, std::nullopt, {true, "vram", true}, true, {HoldKind::Yield, 5}},
      {"asleep 30 s", {HoldKind::Sleep, 0}, 30s, {}, true, {HoldKind::Sleep, 0}},
      {"asleep 60 s", {HoldKind::Sleep, 0}, 60s, {}, true, {HoldKind::Sleep, 0}},
      {"asleep 61 s", {HoldKind::Sleep, 0}, 61s, {}, false, {}},
      {"asleep 61 s, yielding", {HoldKind::Sleep, 0}, 61s, {true, "battery", true}, true, {HoldKind::Yield, 4}},
      {"woke", {HoldKind::Sleep, 1}, 1s, {}, false, {}},
      {"browser takeover", {HoldKind::BrowserTakeover, 0}, std::nullopt, {}, true, {HoldKind::BrowserTakeover, 0}},
      {"already yielding", {HoldKind::Yield, 3}, std::nullopt, {}, true, {HoldKind::Yield, 3}},
  };
  for (const auto& c : cases) {
    // Each case has its own compute object, but the broker and the clock are shared, so requests
    // are counted from the number taken just before the call.
    ComputeFixture g(clock, broker->base_url());
    g.set_session("tok");
    g.launcher.set_pause(c.pause);
    auto& compute = g.compute();
    compute.hold.update([&](Hold& h) { h = c.hold; });
    if (c.slept_ago) {
      // Marking first and then advancing gives the sleep exactly the age of the case.
      compute.sleep_start.mark(clock.monotonic());
      clock.advance(*c.slept_ago);
    }
    const auto sent = stops().size();
    log::Capture logs;
    EXPECT_EQ(defer_start_for_hold(compute), c.defers) << c.name;
    EXPECT_EQ(read_hold(compute), c.after) << c.name;
    // True only for cases that become a Yield in this call. The one that was yielding before
    // belongs to the branch below and sends no Stop.
    if (c.after.kind == HoldKind::Yield && c.hold.kind != HoldKind::Yield) {
      // Yielding: a Stop instead of the start, in the background.
      EXPECT_TRUE(logs.contains(std::string("[v88] start deferred: the machine is yielding (") +
                                hold_name(c.after) + "); Stop instead of a start"));
      // The Stop is sent from the blocking pool, so it may arrive after the call has returned.
      EXPECT_TRUE(eventually([&] { return stops().size() == sent + 1; })) << c.name;
      EXPECT_EQ(stops().back().body, R"({"reason":")" + hold_name(c.after) + R"("})");
    } else if (c.defers) {
      // A held start leaves the hold unchanged, so the name before the call is also the one
      // logged.
      EXPECT_TRUE(logs.contains("[v88] start deferred: the node is held (" + hold_name(c.hold) + ")")) << c.name;
    }
  }
}

// --- the gate ---------------------------------------------------------------------

TEST_F(BrokerStop, AStopWhoseGateWaitRanOutLeavesExactlyOnePermit) {
  // The stop needs a running node here, and the gate is taken beforehand so that its wait has to
  // run out.
  f.launcher.run("node-manager");
  auto& c = f.compute();
  auto other = c.gate.try_acquire();  // another notice, still on the wire
  ASSERT_TRUE(other);
  commands::compute_user_stop(c);     // gives up waiting after 6 s (fake clock)
  ASSERT_TRUE(eventually([&] { return stops().size() == 1; }));  // its notice went without the permit
  EXPECT_EQ(stops()[0].body, R"({"reason":"user_stop"})");
  // Would succeed if the notice released a permit it never had.
  EXPECT_FALSE(c.gate.try_acquire());  // the other notice still holds the one permit
  other->release();
  auto next = c.gate.try_acquire();
  EXPECT_TRUE(next);
  // One permit is out again, so a second must not be available; together with the check above this
  // fixes the total at exactly one.
  EXPECT_FALSE(c.gate.try_acquire());  // and no second one appeared
}

TEST_F(BrokerStop, AStopHandsItsPermitToItsNotice) {
  // With false as the second argument the clock moves only when told to. On the fixture's clock
  // the 250 ms would pass at once, and the notice could be finished before the permit is looked
  // at.
  ManualClock real_time_steps(ManualClock::WallTime(std::chrono::seconds(1'700'000'000)), false);
  ComputeFixture g(real_time_steps, broker->base_url());
  g.set_session("tok");
  g.launcher.run("node-manager");
  auto& c = g.compute();
  commands::compute_user_stop(c);
  // The notice waits 250 ms on the clock, holding the permit meanwhile.
  EXPECT_FALSE(c.gate.try_acquire());
  // Time moves in steps until the notice has slept its 250 ms (it may start
  // its wait after any one step).
  ASSERT_TRUE(eventually([&] {
    // Five steps of 50 ms cover the 250 ms; the loop goes on for as long as the notice needs to
    // begin its wait.
    real_time_steps.advance(50ms);
    return broker->requests("/v1/me/stop").size() == 1;
  }));
  // The broker sees the request before the sender has its answer, and the permit is released only
  // after that, so this has to be polled as well.
  EXPECT_TRUE(eventually([&] { return c.gate.try_acquire().has_value(); }));
}

// --- take-downs, restarts, the pause watcher ---------------------------------------------

TEST_F(BrokerStop, PauseWatcherPasses) {
  // Calls the passes directly, without the thread or its 2 s wait, and follows one pause from its
  // beginning through a change of reason and a manual start to its end.
  auto& c = f.compute();
  f.launcher.run("node-manager");
  f.launcher.set_pause({true, "battery", true});
  log::Capture logs;
  pause_watch_step(c);  // None → Yield(battery): down, notice
  EXPECT_EQ(read_hold(c), (Hold{HoldKind::Yield, 4}));
  EXPECT_TRUE(f.launcher.running().empty());
  EXPECT_TRUE(logs.contains("[v88] pause battery: the machine is yielding; node down first, then Stop"));
  ASSERT_EQ(stops().size(), 1u);
  EXPECT_EQ(stops()[0].body, R"({"reason":"battery"})");

  f.launcher.set_pause({true, "vram", true});
  pause_watch_step(c);  // another reason, no node: no notice
  EXPECT_EQ(read_hold(c), (Hold{HoldKind::Yield, 5}));
  EXPECT_TRUE(logs.contains("[v88] pause goes on, now for gpu"));
  // The node is already down, so the changed reason is only stored.
  EXPECT_EQ(stops().size(), 1u);

  f.launcher.run("node-manager");  // started by hand during the pause
  pause_watch_step(c);
  EXPECT_TRUE(f.launcher.running().empty());
  EXPECT_TRUE(logs.contains("[v88] gpu: a node came up while held; down again, Stop again"));
  // Here the node ran again, so the take-down is repeated and the broker gets a second notice, now
  // with the reason gpu.
  EXPECT_EQ(stops().size(), 2u);

  f.launcher.set_pause({});  // over, intent Stop: no start, no notice
  pause_watch_step(c);
  EXPECT_EQ(read_hold(c).kind, HoldKind::None);
  EXPECT_TRUE(logs.contains("[v88] pause over: starting the node again"));
  EXPECT_TRUE(logs.contains("[v88] pause over: not starting (intent is Stop, device removed, or stopped remotely)"));
  // The intent was never written as Start, so the end of the pause lifts the hold but starts
  // nothing.
  EXPECT_TRUE(f.launcher.started().empty());
  EXPECT_EQ(stops().size(), 2u);
}

TEST_F(BrokerStop, APassThatThrowsAnythingLeavesTheWatcherToGoOn) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* line;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("no reading"); },
       "[v88] pause watcher: a pass failed: no reading"},
      {"anything else", [] { throw 42; }, "[v88] pause watcher: a pass failed"},
  };
  for (const auto& k : cases) {
    ComputeFixture g(clock, broker->base_url());
    g.set_session("tok");
    int reads = 0;
    g.deps().launcher.compute_pause_reason = [&]() -> records::PauseState {
      if (reads++ == 0) k.fail();
      return {true, "battery", true};
    };
    auto& c = g.compute();
    g.launcher.run("node-manager");
    log::Capture logs;
    EXPECT_NO_THROW(pause_watch_pass(c)) << k.name;
    EXPECT_TRUE(logs.contains(k.line)) << k.name;
    EXPECT_EQ(read_hold(c).kind, HoldKind::None) << k.name;
    // The next pass reads the pause and takes the node down.
    pause_watch_pass(c);
    EXPECT_EQ(read_hold(c), (Hold{HoldKind::Yield, 4})) << k.name;
    EXPECT_TRUE(g.launcher.running().empty()) << k.name;
  }
}

TEST_F(BrokerStop, SleepAndWake) {
  auto& c = f.compute();
  log::Capture logs;
  will_sleep(c);  // no node
  EXPECT_TRUE(logs.contains("[v88] will-sleep: node not running; nothing to stop"));
  EXPECT_EQ(read_hold(c).kind, HoldKind::None);
  // The sleep set no hold, so there is nothing for the wake to resume.
  wake_after_sleep(c);
  EXPECT_TRUE(stops().empty());

  f.launcher.run("node-manager");
  // Without the Start intent the wake would lift the hold and then decline to start.
  f.write_marker("compute_user_intent", "1");
  will_sleep(c);
  ASSERT_TRUE(eventually([&] { return stops().size() == 1; }));
  EXPECT_EQ(stops()[0].body, R"({"reason":"sleep"})");
  EXPECT_EQ(read_hold(c), (Hold{HoldKind::Sleep, 0}));
  // The node has to run again for this step: will_sleep checks for a node first and would
  // otherwise return before it looks at the hold.
  f.launcher.run("node-manager");
  will_sleep(c);  // held already: no second notice
  EXPECT_TRUE(logs.contains("[v88] will-sleep: already held; nothing more to do"));
  EXPECT_EQ(stops().size(), 1u);
  f.launcher.stop_all();

  // The wake: 3 s later (fake clock) the hold goes and the node starts again;
  // a second resume report for the same wake changes nothing.
  wake_after_sleep(c);
  // The first call has set the detail to 1, so this one finds no unwoken Sleep hold and schedules
  // nothing.
  wake_after_sleep(c);
  EXPECT_TRUE(logs.contains("[v88] wake: the node ran before sleep; starting it in 3s"));
  // No bundles are set up: the restart fails, but it was tried once.
  EXPECT_TRUE(eventually([&] { return logs.contains("[v88] wake: start failed: compute_user_start: asset-sync not initialised"); }));
  // The hold is lifted before the start is tried, so it is gone even though the start failed.
  EXPECT_EQ(read_hold(c).kind, HoldKind::None);
}

TEST_F(BrokerStop, WillSleepStopsWaitingAfter1800ms) {
  auto& c = f.compute();
  f.launcher.run("node-manager");
  // The worker takes the node down and then blocks on the gate, so it cannot signal in time.
  auto other = c.gate.try_acquire();
  log::Capture logs;
  will_sleep(c);  // the fake clock lets the 1.8 s pass at once
  EXPECT_TRUE(logs.contains("[v88] sleep: not finished within 1.8s; not waiting longer"));
  // The abandoned worker is still waiting for the gate; the release lets it finish and send its
  // notice.
  other->release();
  EXPECT_TRUE(eventually([&] { return stops().size() == 1; }));  // the worker went on
}

TEST_F(BrokerStop, YieldToAnotherRuntime) {
  auto& c = f.compute();
  f.launcher.run("node-manager");
  // Take-down and notice run on the caller's thread, so the results can be checked at once,
  // without polling.
  EXPECT_EQ(yield_to_other_runtime(c), YieldOutcome::TookDown);
  EXPECT_TRUE(f.launcher.running().empty());
  ASSERT_EQ(stops().size(), 1u);
  EXPECT_EQ(stops()[0].body, R"({"reason":"browser_takeover"})");
  EXPECT_EQ(yield_to_other_runtime(c), YieldOutcome::AlreadyYielded);
  // A repeated takeover returns before the take-down, so the broker hears of it once.
  EXPECT_EQ(stops().size(), 1u);
}

// --- the exit ----------------------------------------------------------------------

TEST_F(BrokerStop, ExitForAnUpdateSendsNothing) {
  f.launcher.draining = true;
  // A running node would normally cause a notice, so the empty list shows that draining is checked
  // first.
  f.launcher.run("node-manager");
  log::Capture logs;
  broker_stop_on_exit(f.compute());
  EXPECT_TRUE(logs.contains("[v88] app exit for an update: no Stop, lease kept"));
  EXPECT_TRUE(stops().empty());
  EXPECT_TRUE(f.recorded.lease_calls().empty());
}

TEST_F(BrokerStop, ExitWithARunningNodeTakesItDown) {
  f.launcher.run("node-manager");
  broker_stop_on_exit(f.compute());
  // On the fake clock the 3 s can be over before the worker is done, so its effects are polled
  // even though the exit has returned.
  EXPECT_TRUE(eventually([&] { return stops().size() == 1; }));
  EXPECT_EQ(stops()[0].body, R"({"reason":"app_close"})");
  EXPECT_TRUE(f.launcher.running().empty());
  // The list must hold exactly this one call, with the 1500 ms limit passed on.
  EXPECT_TRUE(eventually([&] { return f.recorded.lease_calls() == std::vector<std::string>{"release_within 1500"}; }));
}

TEST_F(BrokerStop, ExitWithNothingHeldSendsNothingButReleases) {
  log::Capture logs;
  broker_stop_on_exit(f.compute());
  EXPECT_TRUE(logs.contains("[v88] app close: node not running; no Stop"));
  // The release does not depend on a node or a hold; only an update skips it.
  EXPECT_TRUE(eventually([&] { return f.recorded.lease_calls() == std::vector<std::string>{"release_within 1500"}; }));
  EXPECT_TRUE(stops().empty());
}

TEST_F(BrokerStop, ExitDuringAHoldWithTheGateTakenStopsWaitingAfter3s) {
  auto& c = f.compute();
  // A Yield hold without a node selects the path that sends the notice alone.
  c.hold.update([](Hold& h) { h = Hold{HoldKind::Yield, 4}; });
  auto other = c.gate.try_acquire();  // a notice to a silent broker
  log::Capture logs;
  broker_stop_on_exit(c);
  // The worker is blocked on the gate, which it waits for without a limit; the 3 s of the exit are
  // what ends the wait.
  EXPECT_TRUE(logs.contains("[v88] app-close: not finished within 3s; not waiting longer"));
  EXPECT_TRUE(eventually([&] { return logs.contains("[v88] app close during a hold: app_close without a take-down"); }));
  other->release();  // the worker goes on and sends its notice
  EXPECT_TRUE(eventually([&] { return stops().size() == 1; }));
  EXPECT_EQ(stops()[0].body, R"({"reason":"app_close"})");
}

}  // namespace
}  // namespace quelvo::app::core
