// Keeping the node out of the person's way: the machine state sampled every
// 2 s, sent to every host, and the one pause decision of the process.
#include <quelvo/base/log.h>
#include <quelvo/base/threads.h>
#include <quelvo/bundle_spec/control_frame.h>
#include <quelvo/node_runner/node_runner.h>

#include <thread>

#include "internal.h"

namespace quelvo::node_runner {

namespace sh = sandbox_host;
using namespace std::chrono_literals;

std::string_view release_stage_name(ReleaseStage s) {
  switch (s) {
    case ReleaseStage::None: return "None";
    case ReleaseStage::Agent: return "Agent";
    case ReleaseStage::All: return "All";
  }
  // Reached only for a value outside the enumerators.
  return "None";
}

namespace {

// The first match wins and becomes the reason shown, so the order of the tests is a priority. On
// battery, an unknown charge counts as low: 20 percent or no reading pauses, 21 does not.
std::optional<std::string_view> first_trigger(const bundle_spec::MachineState& s) {
  if (s.supervisor_gone) return "supervisor-gone";
  if (s.update_draining) return "update-drain";
  if (s.browser_takeover) return "browser-takeover";
  if (s.fullscreen) return "fullscreen";
  if (s.vram_pressure) return "vram";
  if (s.low_power_mode || (s.on_battery && (!s.battery_percent || *s.battery_percent <= 20))) return "battery";
  return std::nullopt;
}

// A clock that steps back gives 0 here; plain unsigned subtraction would wrap to a huge age and
// release or resume at once.
std::uint64_t since(std::uint64_t now, std::uint64_t start) { return now > start ? now - start : 0; }

}  // namespace

// Depends on its arguments alone; the caller feeds each result back in as the next p, which is how
// both clocks survive between samples.
PauseDecision decide_pause_reason(const PauseDecision& p, const bundle_spec::MachineState& s, std::uint64_t now,
                                  std::uint64_t resident_release_ms, std::uint64_t resume_quiet_ms) {
  auto stage_for = [&](std::uint64_t start) {
    return since(now, start) < resident_release_ms ? ReleaseStage::Agent : ReleaseStage::All;
  };
  if (auto trigger = first_trigger(s)) {
    // A running pause, settling included, keeps its start, so swapping one trigger for another
    // does not restart the release timer.
    std::uint64_t start = p.paused && p.paused_since ? *p.paused_since : now;
    return PauseDecision{start, std::nullopt, std::string(*trigger), true, stage_for(start)};
  }
  if (!p.paused) return p;
  // The first sample without a trigger starts the quiet clock at now; later ones reuse the stored
  // start.
  std::uint64_t quiet_start = p.quiet_since.value_or(now);
  if (since(now, quiet_start) >= resume_quiet_ms) return PauseDecision{};
  std::uint64_t start = p.paused_since.value_or(now);
  // Settling still counts as paused, so the stage can go on from Agent to All during it.
  return PauseDecision{start, quiet_start, std::string("settling"), true, stage_for(start)};
}

bool update_draining(NodeRunner& r) { return r.draining.load(); }
// Takes effect at the next tick, which copies the flag into its sample.
void set_update_draining(NodeRunner& r, bool draining) { r.draining.store(draining); }

records::PauseState compute_pause_reason(NodeRunner& r) {
  std::lock_guard lock(r.coexistence_mu);
  return records::PauseState{r.paused, r.reason_text, r.sampled};
}

// The line is written once and shared by the hosts. registry_mu is held for the whole loop, and a
// failed send is logged without stopping the rest.
void broadcast_machine_state(NodeRunner& r, const bundle_spec::MachineState& state) {
  auto line = bundle_spec::write_control_frame(bundle_spec::StateFrame{state});
  if (!line) return;
  std::lock_guard reg(r.registry_mu);
  for (auto& [id, entry] : r.registry) {
    if (!entry.host.state_channel) continue;
    if (auto sent = sh::send_state_line(*entry.host.state_channel, *line); !sent)
      log::debug(kCoexistenceTarget, "{}: machine state not delivered to the bundle host: {}", id,
                 sent.error().message);
  }
}

// Returns a stage only when the acted-upon stage changed, so the sidecar gets its operations once
// per move and not on each sample.
std::optional<ReleaseStage> coexistence_tick(NodeRunner& r) {
  bundle_spec::MachineState sample = r.deps.sample_machine_state();
  // Read once, so the sample and the stage hold below agree even if the flag flips during the
  // tick.
  const bool draining = update_draining(r);
  sample.update_draining = draining;
  const std::uint64_t now = now_unix_ms(r.clock());
  ReleaseStage next;
  bool moved = false;
  {
    std::lock_guard lock(r.coexistence_mu);
    r.decision = decide_pause_reason(r.decision, sample, now, kResidentReleaseMs, kResumeQuietMs);
    r.reason_text = r.decision.reason;
    r.paused = r.decision.paused;
    r.sampled = true;
    next = r.decision.stage;
    // While an update drains, the stage acted upon stays where it was.
    if (!draining && next != r.stage) {
      // r.stage can lag behind the decision during a drain; the first tick after it compares again
      // and catches up.
      r.stage = next;
      moved = true;
    }
  }
  broadcast_machine_state(r, sample);
  if (!moved) return std::nullopt;
  // The stage is already stored, so with no bridge these operations are skipped and not retried on
  // later ticks.
  if (auto send = r.deps.channels.llm_sidecar_bridge(r)) {
    if (next == ReleaseStage::Agent) {
      send(json::Value::object().set("kind", json::Value::from_string("cancel")).set("request_id", json::Value::from_string("*")));
      send(json::Value::object().set("kind", json::Value::from_string("unload")).set("model_id", json::Value::from_string("agent")));
    } else if (next == ReleaseStage::All) {
      send(json::Value::object().set("kind", json::Value::from_string("unload")));
    }
  }
  return next;
}

void start_coexistence_sampler(std::shared_ptr<NodeRunner> r) {
  // The exchange lets one caller through, so repeated calls do not add a second loop.
  if (r->sampler_started.exchange(true)) return;
  // The captured shared_ptr keeps the runner alive for as long as the loop, which has no exit.
  auto started = threads::start_detached("coexistence-sampler", [r] {
    for (;;) {
      if (auto stage = coexistence_tick(*r))
        log::info(kCoexistenceTarget, "coexistence: release stage is now {}", release_stage_name(*stage));
      r->clock().sleep_for(2s);
    }
  });
  if (!started) {
    // Cleared so that a later call can try again.
    r->sampler_started.store(false);
    log::error(kCoexistenceTarget, "could not start the coexistence sampler: {}", started.error());
  }
}

}  // namespace quelvo::node_runner
