// The person's start and stop, shared by every path that brings the node up.
#include "commands/compute_lifecycle.h"

#include <quelvo/base/log.h>

#include <exception>
#include <utility>

#include "core/broker_stop.h"
#include "lib/runtime.h"

namespace quelvo::app::commands {

namespace {

using namespace std::chrono_literals;
using core::Hold;
using core::HoldKind;
constexpr auto kTarget = kComputeLifecycleTarget;

// Best effort: a missing path is passed over and a failed write is only logged, so neither turns a
// start into a failure. The suffix ends the warning.
void persist_start_intent(Compute& c, std::string_view suffix) {
  auto p = compute_user_intent_path(c);
  if (!p) return;
  if (auto ok = write_flag_file(*p, true); !ok)
    log::warn(kTarget, "compute_user_start: intent persist failed: {}{}", ok.error().message, suffix);
}

}  // namespace

// Success does not always mean that a script runs. It is also returned when a hold defers the
// start and when a pool worker has no bundle yet; in both cases the intent is stored so that the
// start can follow later. The error returns leave the stored intent as it was.
Result<void, std::string> compute_user_start(Compute& c, StartCause cause) {
  const auto cause_name = core::start_cause_name(cause);
  // 1. Removal.
  if (pairing_removed(c)) {
    log::warn(kTarget, "compute_user_start: refused — this device was removed from the account");
    return fail(std::string("compute_user_start: this device was removed from the account; pair it again"));
  }
  // 2. Remote stop.
  if (is_remote_stop_pending(c)) {
    if (cause == StartCause::BootResume) {
      log::info(kTarget,
                "compute_user_start ({}): refused — the node was stopped remotely (`remote_stop_pending`); waiting "
                "for the user's Start",
                cause_name);
      return fail(std::string("compute_user_start: remote stop pending — waiting for the user's Start"));
    }
    // If the file can't be removed, the start goes on for now, but step 9 finds the flag still set
    // and refuses.
    if (auto removed = remove_flag_file(*remote_stop_pending_path(c)); !removed)
      log::warn(kTarget, "compute_user_start: clearing remote_stop_pending failed: {}", removed.error().message);
    else
      log::info(kTarget, "compute_user_start: remote_stop_pending cleared by the user's Start");
  }
  // 3. Take the worker back from the browser runtime.
  if (cause == StartCause::Gesture) {
    core::note_user_gesture(c);
    // Test and reset share one update, and its result says whether a takeover was dropped. Another
    // kind of hold stays in place for the gate in step 4.
    const bool was_takeover = c.hold.update([](Hold& h) {
      if (h.kind != HoldKind::BrowserTakeover) return false;
      h = Hold{};
      return true;
    });
    if (was_takeover)
      log::info(kTarget, "compute_user_start: the user's Start takes the node back from the runtime it had yielded to");
  }
  // Read once, so that the hold gate, the missing bundle case and the claim all follow the same
  // mode even if the marker changes meanwhile.
  const bool pool = is_pool_worker_active(c);
  // 4. Hold gate.
  if (!pool && core::defer_start_for_hold(c)) {
    // With the intent stored, compute_user_is_running can report the deferred start as running
    // through held_with_start_intent.
    persist_start_intent(c, "");
    return {};
  }
  // 5. Device reading.
  c.deps.device_snapshot_for_start("node-manager");
  // 6. Request.
  auto request = build_start_request(c);
  if (!request) {
    // A pool worker may be started before its bundle arrives, so this is no error for it. For
    // other nodes it is.
    if (pool) {
      log::info(kTarget,
                "compute_user_start: pool worker active but no bundle installed yet ({}); persisting intent — will "
                "autostart when operator pushes a bundle",
                request.error());
      persist_start_intent(c, "");
      return {};
    }
    log::error(kTarget, "compute_user_start: cannot build start request: {}", request.error());
    return fail("compute_user_start: " + request.error());
  }
  // 7.
  const std::string script_id = request->script_id;
  // 8. A Stop notice in flight goes out before the node comes back.
  if (auto permit = c.gate.acquire_for(6s)) {
    // Given back at once: the permit is wanted only as proof that no Stop holds the gate, and is
    // not kept during the start.
    permit->release();
  } else {
    log::warn(core::kBrokerStopTarget, "[v88] start: a Stop still pending after {}; starting anyway", "6s");
  }
  // 9. Remote stop again: the waits above can take seconds.
  if (is_remote_stop_pending(c)) {
    // This applies to a Gesture as well. Step 2 removed the older flag, so one found now normally
    // came in during the waits, and the newer Stop wins.
    log::info(kTarget,
              "compute_user_start ({}): aborted — a remote stop arrived during this start (`remote_stop_pending`)",
              cause_name);
    return fail(std::string("compute_user_start: remote stop pending — waiting for the user's Start"));
  }
  // 10. Start.
  auto started = c.deps.launcher.start_script_by_id(*request);
  if (!started) {
    log::error(kTarget, "compute_user_start: start_script_by_id failed: {}", started.error());
    return fail("compute_user_start: " + started.error());
  }
  // What Start began, Stop ends: a fallback bundle is remembered beside the
  // node-manager rule.
  {
    // Starting a node manager clears the remembered id, so a fallback from an earlier start does
    // not linger. Another id replaces whatever was there; only the latest is kept.
    std::lock_guard lock(c.started_mu);
    if (is_node_manager_id(script_id))
      c.started_fallback.reset();
    else
      c.started_fallback = script_id;
  }
  // 11, 12.
  persist_start_intent(c, "; in-memory only");
  // An already running script is a success like a fresh one: the intent is stored and the claim
  // below is made in both cases.
  if (started->already_running)
    log::info(kTarget, "compute_user_start: '{}' was already running; intent persisted, nothing spawned", script_id);
  else
    log::info(kTarget, "compute_user_start: '{}' started", script_id);
  // 13. Claim.
  if (!pool) core::claim_runtime_in_background(c, script_id, cause);
  // The claim's outcome is not part of this result; the caller hears only that the launcher
  // accepted the start.
  return {};
}

void compute_user_stop(Compute& c) {
  // 1, 2.
  const bool pool = is_pool_worker_active(c);
  std::optional<core::StopPermit> permit = c.gate.acquire_for(6s);
  // 3. The stop itself runs on the blocking pool, so the host stops run
  // inline; a failure inside them counts as nothing stopped.
  auto self = c.shared_from_this();
  HaltOutcome halted{0, true};
  try {
    halted = halt_node_hosts(c, pool, 2s);
  } catch (const std::exception& e) {
    log::warn(kTarget, "compute_user_stop: halting the hosts failed: {}", e.what());
  } catch (...) {
    log::warn(kTarget, "compute_user_stop: halting the hosts failed");
  }
  // 4.
  if (halted.count > 0 && !halted.all_gone)
    log::warn(core::kBrokerStopTarget, "[v88] user_stop: a host outlived its wait; Stop sent anyway");
  // 5. A Stop ends every hold.
  const Hold was = c.hold.update([](Hold& h) { return std::exchange(h, Hold{}); });
  // 6. The notice keeps the permit until it is sent.
  if (was.kind != HoldKind::None || halted.count > 0) {
    auto handed = std::make_shared<std::optional<core::StopPermit>>(std::move(permit));
    c.runtime().spawn_blocking([self, handed] {
      core::user_stop_notice(*self, std::move(*handed), core::StopReason::user_stop);
    });
  } else if (permit) {
    permit->release();
  }
  // 7.
  if (auto p = compute_user_intent_path(c))
    if (auto ok = write_flag_file(*p, false); !ok)
      log::warn(kTarget, "compute_user_stop: intent persist failed: {}", ok.error().message);
  // 8.
  if (auto paused = c.deps.launcher.compute_user_pause(); !paused)
    log::warn(kTarget, "compute_user_stop: userPause failed (non-fatal): {}", paused.error());
  // 9, 10.
  core::note_user_gesture(c);
  core::release_after_stop(c);
  // 11.
  log::info(kTarget, "compute_user_stop: stopped {} bundle(s) (pool_mode={})", halted.count, pool);
}

}  // namespace quelvo::app::commands
