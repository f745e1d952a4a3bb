/*
 * Checks the pause decision first as a plain function and then through whole ticks of a runner.
 * The decision tests pass in the time and the previous result by hand, so each boundary is hit to
 * the millisecond. The tick test drives a manual clock and a shared, mutable sample, and records
 * what reaches the sidecar bridge. Its steps build on one another: each tick starts from the pause
 * start and stage left by the one before, so their order matters.
 */
#include <quelvo/node_runner/node_runner.h>

#include <gtest/gtest.h>

namespace quelvo::node_runner {
namespace {

using bundle_spec::MachineState;

MachineState none() { return {}; }
MachineState battery(std::optional<std::uint8_t> pct) {
  MachineState s;
  s.on_battery = true;
  s.battery_percent = pct;
  return s;
}

TEST(DecidePauseReason, TriggersInTheirOrder) {
  struct Case {
    std::string name;
    MachineState s;
    std::optional<std::string> reason;
  };
  // on_battery stays unset, which shows that low power mode pauses by itself.
  MachineState saver;
  saver.low_power_mode = true;
  MachineState full;
  full.fullscreen = true;
  MachineState full_draining = full;
  full_draining.update_draining = true;
  // Four triggers at once; the one tested first must give the reason.
  MachineState all = full_draining;
  all.supervisor_gone = true;
  all.browser_takeover = true;
  MachineState vram;
  vram.vram_pressure = true;
  // Critical heat beside VRAM pressure must not alter the reason, and the next state shows that
  // heat alone does not pause.
  vram.thermal = bundle_spec::Thermal::critical;
  MachineState hot;
  hot.thermal = bundle_spec::Thermal::critical;
  const std::vector<Case> cases = {
      {"nothing", none(), std::nullopt},
      {"battery at 20", battery(20), "battery"},
      {"battery at 21", battery(21), std::nullopt},
      {"battery unknown", battery(std::nullopt), "battery"},
      {"saver on AC", saver, "battery"},
      {"full screen", full, "fullscreen"},
      {"drain beats full screen", full_draining, "update-drain"},
      {"supervisor first", all, "supervisor-gone"},
      {"vram", vram, "vram"},
      {"thermal is no trigger", hot, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh decision, so no earlier pause can turn a missing trigger into
    // settling.
    auto d = decide_pause_reason(PauseDecision{}, c.s, 1000, kResidentReleaseMs, kResumeQuietMs);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.paused, c.reason.has_value());
  }
}

TEST(DecidePauseReason, WorkedTimings) {
  const std::uint64_t n0 = 1'000'000;
  MachineState full;
  full.fullscreen = true;
  auto step = [](const PauseDecision& p, const MachineState& s, std::uint64_t t) {
    return decide_pause_reason(p, s, t, kResidentReleaseMs, kResumeQuietMs);
  };
  PauseDecision d = step({}, full, n0);
  EXPECT_EQ(d.stage, ReleaseStage::Agent);
  EXPECT_EQ(d.paused_since, n0);
  d = step(d, full, n0 + 59999);
  EXPECT_EQ(d.stage, ReleaseStage::Agent);
  // The trigger leaves at +50 s: settling, the pause clock keeps running.
  d = step(d, none(), n0 + 50000);
  // The earlier step at +59999 left only the pause start behind, so going back to +50000 is fine:
  // the result depends on the time passed in.
  EXPECT_EQ(d.reason, "settling");
  EXPECT_EQ(d.quiet_since, n0 + 50000);
  d = step(d, none(), n0 + 60000);
  // Only 10 s quiet, but 60 s since the pause began, so the stage advances while still settling.
  EXPECT_EQ(d.stage, ReleaseStage::All);
  EXPECT_TRUE(d.paused);
  // A trigger at +60 s clears the quiet clock; it starts again after.
  d = step(d, full, n0 + 60000);
  EXPECT_EQ(d.reason, "fullscreen");
  EXPECT_FALSE(d.quiet_since);
  EXPECT_EQ(d.paused_since, n0);
  d = step(d, none(), n0 + 70000);
  EXPECT_EQ(d.quiet_since, n0 + 70000);
  // Quiet since +70000 makes 29999 ms here, one short of resuming; the next step reaches 30000.
  d = step(d, none(), n0 + 99999);
  EXPECT_TRUE(d.paused);
  EXPECT_EQ(d.reason, "settling");
  d = step(d, none(), n0 + 100000);
  // Compares the whole decision, so both clocks, the reason and the stage must be cleared as well.
  EXPECT_EQ(d, PauseDecision{});
  // Not paused and no trigger: unchanged.
  EXPECT_EQ(step(d, none(), n0 + 200000), d);
}

// Holds the operations as JSON text in sending order; shared with the bridge callback, since the
// deps are moved into the runner.
struct Ops {
  std::vector<std::string> sent;
};

TEST(CoexistenceTick, StagesMoveOnceAndDrainingHoldsThemStill) {
  auto ops = std::make_shared<Ops>();
  auto clock = std::make_shared<ManualClock>();
  auto sample = std::make_shared<MachineState>();
  NodeRunnerDeps d;
  // A bare pointer, so the clock has to outlive its use by the runner; the local declared above
  // keeps it alive through the test.
  d.clock = clock.get();
  d.sample_machine_state = [sample] { return *sample; };
  d.channels.llm_sidecar_bridge = [ops](NodeRunner&) {
    return std::function<void(const json::Value&)>([ops](const json::Value& op) { ops->sent.push_back(json::write(op)); });
  };
  auto r = NodeRunner::create(std::move(d));

  EXPECT_EQ(compute_pause_reason(*r).sampled, false);
  // No trigger and no stage change, yet this tick marks the state as sampled.
  EXPECT_FALSE(coexistence_tick(*r));
  EXPECT_TRUE(compute_pause_reason(*r).sampled);
  sample->fullscreen = true;
  EXPECT_EQ(coexistence_tick(*r), ReleaseStage::Agent);
  EXPECT_EQ(ops->sent, (std::vector<std::string>{R"({"kind":"cancel","request_id":"*"})",
                                                  R"({"kind":"unload","model_id":"agent"})"}));
  // The clock has not moved, so the stage is still Agent and nothing is sent twice.
  EXPECT_FALSE(coexistence_tick(*r));
  clock->advance(std::chrono::milliseconds(60000));
  EXPECT_EQ(coexistence_tick(*r), ReleaseStage::All);
  EXPECT_EQ(ops->sent.back(), R"({"kind":"unload"})");
  EXPECT_EQ(ops->sent.size(), 3u);
  auto p = compute_pause_reason(*r);
  EXPECT_TRUE(p.paused);
  EXPECT_EQ(p.reason, "fullscreen");

  // The update drains: paused for it, the stage stays where it was.
  sample->fullscreen = false;
  set_update_draining(*r, true);
  // The pause start carries over from full screen, so through these 120 s the decision stays at
  // All and no operation is added.
  for (int i = 0; i < 3; ++i) {
    clock->advance(std::chrono::seconds(40));
    EXPECT_FALSE(coexistence_tick(*r));
  }
  EXPECT_EQ(compute_pause_reason(*r).reason, "update-drain");
  EXPECT_EQ(ops->sent.size(), 3u);
  set_update_draining(*r, false);
  EXPECT_FALSE(coexistence_tick(*r));  // settling, still All
  // The tick just before started the quiet clock, so 30 s later the pause ends. Going back to None
  // is reported but sends nothing to the sidecar.
  clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(coexistence_tick(*r), ReleaseStage::None);
  EXPECT_EQ(ops->sent.size(), 3u);
  EXPECT_FALSE(compute_pause_reason(*r).paused);
}

}  // namespace
}  // namespace quelvo::node_runner
