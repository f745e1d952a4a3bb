/*
 * Decides from readings of who holds the worker whether the node yields, claims the worker again
 * or starts again. Readings come from the loop's own pass and from the window, and both end in
 * runtime_watch_future. That function runs under the evaluation mutex and drops a reading asked
 * before last_change. A yield or a resume raises last_change, so answers still in flight from
 * before it cannot undo it. The small mutex watch.mu guards the recorded fields and is held just
 * for short reads and writes, not across a request or a yield.
 */
#include "core/runtime_watch.h"

#include <quelvo/base/log.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "commands/compute_lifecycle.h"
#include "lib/runtime.h"
#include "lib/threads.h"

namespace quelvo::app::core {

using namespace std::chrono_literals;
namespace cl = commands;

namespace {

constexpr std::string_view kTarget = kRuntimeWatchTarget;

std::uint64_t unix_ms(LeaseState& s) { return static_cast<std::uint64_t>(s.clock().unix_ms()); }

// Taking the maximum keeps the stamp from moving back when the wall clock is set back, or when two
// callers read the clock in one order and get the lock in the other.
void raise_last_change(LeaseState& s) {
  const std::uint64_t now = unix_ms(s);
  std::lock_guard lock(s.watch.mu);
  s.watch.last_change = std::max(s.watch.last_change, now);
}

std::string outcome_text(const std::optional<YieldOutcome>& o) {
  return o ? "Some(" + std::string(yield_outcome_name(*o)) + ")" : std::string("None");
}

bool ok_status(const std::optional<int>& s) { return s && *s >= 200 && *s <= 299; }

// A read that was not sent leaves the record alone: it counts neither as an attempt nor as a
// failure, so it does not lengthen the back-off.
ReadResult watch_read(LeaseState& s) {
  auto r = runtime_read(s);
  if (r.asked) record_read(s, r.posture, r.arbitration);
  return r;
}

}  // namespace

// --- state operations ------------------------------------------------------------

void note_user_gesture(LeaseState& s) { raise_last_change(s); }

void poke_runtime_watch(LeaseState& s) { s.deps.poke_runtime_watch(); }

// A read without an arbitration moves last_attempt but not last_answer: the next try waits its
// turn, while the silence measured by the pass keeps growing. Only an answered read stores the
// posture, since only then is it known to have arrived.
void record_read(LeaseState& s, const std::string& posture, const std::optional<RuntimeArbitration>& a) {
  const std::int64_t now = s.clock().monotonic_ms();
  std::lock_guard lock(s.watch.mu);
  s.watch.last_attempt = now;
  if (!a) {
    // Stops at the maximum, because wrapping to 0 would drop the back-off to its shortest step.
    if (s.watch.read_failures < std::numeric_limits<std::uint32_t>::max()) ++s.watch.read_failures;
    return;
  }
  s.watch.last_answer = now;
  s.watch.read_failures = 0;
  s.watch.posture_reported = posture == "paused" ? 1 : 0;
}

// Leaves posture_reported as it was, unlike record_read: callers use this for claims and window
// readings, which say nothing here about a reported posture.
void note_answer(LeaseState& s, std::int64_t now_ms) {
  std::lock_guard lock(s.watch.mu);
  s.watch.last_attempt = now_ms;
  s.watch.last_answer = now_ms;
  s.watch.read_failures = 0;
}

// A deadline, not a duration: called with 10'000 it stores 85'000, and from exactly 85'000 on the
// evaluation may claim again.
void start_giveback_cooldown(LeaseState& s, std::int64_t now_ms) {
  std::lock_guard lock(s.watch.mu);
  s.watch.giveback_cooldown_until = now_ms + 75'000;
}

// Equal stamps pass: with last_change at 1000, a reading asked at 1000 is used and one asked at
// 999 is dropped. A reading without a time carries 0 and passes only while last_change is still 0.
bool not_older_than_last_change(LeaseState& s, std::uint64_t asked_at_ms) {
  std::lock_guard lock(s.watch.mu);
  return asked_at_ms >= s.watch.last_change;
}

std::optional<WatchCredentials> credentials_unless_idle(LeaseState& s) {
  if (compute_status_code(s.compute()) == 0) return std::nullopt;
  return lease_credentials(s);
}

// --- lease operations --------------------------------------------------------------

ReclaimAnswer reclaim_worker_runtime(LeaseState& s) {
  auto creds = lease_credentials(s);
  if (!creds) return {};
  auto answer = claim_worker_runtime(s, creds->bearer, creds->worker_id, Via::Auto);
  if (!answer) return {};
  ReclaimAnswer out;
  out.status = answer->status;
  // A missing body leaves arbitration empty although status is set, so callers have to test both.
  if (answer->body) out.arbitration = parse_runtime_arbitration(*answer->body);
  return out;
}

std::optional<YieldOutcome> run_yield_thread(LeaseState& s) {
  // The thread holds the only promise: however it ends, the wait below gets
  // an answer (a promise dropped unkept answers too), and the evaluation lock
  // is given back.
  std::promise<YieldOutcome> promise;
  auto result = promise.get_future();
  // The captured shared_ptr keeps the Compute alive for as long as the thread's task exists;
  // shared_from_this needs the Compute to be owned by a shared_ptr already.
  auto started = start_detached("etap2-yield", [compute = s.compute().shared_from_this(),
                                                done = std::make_shared<std::promise<YieldOutcome>>(
                                                    std::move(promise))] {
    try {
      done->set_value(yield_to_other_runtime(*compute));
    } catch (...) {
      // The stored exception is thrown again by result.get() below, so a failed yield ends as a
      // warning and an empty result in the waiting thread.
      done->set_exception(std::current_exception());
    }
  });
  if (!started) {
    log::warn(kTarget, "[etap2] {}: could not start the thread: {}", "etap2-yield", started.error());
    return std::nullopt;
  }
  // Evaluations run on the blocking pool: waiting here keeps the workers free.
  try {
    return result.get();
  } catch (const std::exception& e) {
    log::warn(kTarget, "[etap2] {}: the yield failed: {}", "etap2-yield", e.what());
  } catch (...) {
    log::warn(kTarget, "[etap2] {}: the yield failed", "etap2-yield");
  }
  return std::nullopt;
}

// --- evaluation and resume ---------------------------------------------------------

void runtime_watch_resume(LeaseState& s, const std::string& reason) {
  Compute& c = s.compute();
  // Test and clear sit in one update. A hold of any other kind stays untouched and ends the resume
  // here, so a second call after a successful one does nothing.
  const bool was_takeover = c.hold.update([](Hold& h) {
    if (h.kind != HoldKind::BrowserTakeover) return false;
    h = Hold{HoldKind::None, 0};
    return true;
  });
  if (!was_takeover) return;
  // Raised before the start, so a reading asked while the node was still yielded cannot act on the
  // state that follows.
  raise_last_change(s);
  emit_compute_yield_changed(c);
  // The hold is gone by now whatever these tests say; they only decide whether the node also
  // starts.
  if (cl::user_intent_is_start(c) && !cl::is_pairing_removed(c) && !cl::is_remote_stop_pending(c)) {
    auto started = cl::compute_user_start(c, StartCause::BootResume);
    if (started) {
      log::info(kTarget, "[etap2] {}: node started again", reason);
    } else {
      log::warn(kTarget, "[etap2] {}: start failed: {}", reason, started.error());
    }
  } else {
    log::info(kTarget, "[etap2] {}: yield over; not starting (intent, removal or remote stop)", reason);
  }
}

// Chooses by holder and status code. Free with 1 claims the lease again, Elsewhere with 1 or 2
// confirms and then yields, Free or Ours with 3 tries to claim and resume. Other pairs change
// nothing. It blocks during its requests, so it belongs on a thread that may wait.
void runtime_watch_future(LeaseState& s, const RuntimeArbitration& a, const std::string& label,
                          std::uint64_t asked_at_ms) {
  // The lock comes before the age check: an evaluation that waited here then sees the change made
  // by the one before it and drops its outdated reading.
  std::lock_guard evaluating(s.watch.evaluation);
  if (!not_older_than_last_change(s, asked_at_ms)) {
    log::debug(kTarget, "[etap2] {} read older than the last change; ignored", label);
    return;
  }
  Compute& c = s.compute();
  const int status = compute_status_code(c);
  const WorkerHolder holder = worker_holder(a);

  if (holder == WorkerHolder::Free && status == 1) {
    auto r = reclaim_worker_runtime(s);
    if (!r.status) return;
    if (ok_status(r.status)) {
      // Ours together with draining means the claim pushed another runtime out. The lease goes
      // back first, then the node yields, and last_change is raised after that so readings asked
      // during the yield are dropped too.
      if (r.arbitration && worker_holder(*r.arbitration) == WorkerHolder::Ours && r.arbitration->draining) {
        log::info(kTarget,
                  "[etap2] reclaim displaced a runtime that took the worker a moment earlier; giving the lease back "
                  "and yielding");
        give_back_runtime(s);
        auto outcome = run_yield_thread(s);
        raise_last_change(s);
        log::info(kTarget, "[etap2] yielded after a reclaim race ({})", outcome_text(outcome));
        emit_compute_yield_changed(c);
      } else {
        log::info(kTarget, "[etap2] the lease had run out while working; claimed again");
      }
    } else if (*r.status == 401) {
      auth_refresh_needed_throttled(s);
    } else {
      log::info(kTarget, "[etap2] reclaim: HTTP {}", *r.status);
    }
    return;
  }

  if (holder == WorkerHolder::Elsewhere) {
    if (status != 1 && status != 2) return;
    // Taken before the request, so a change that happens while the read is under way makes the
    // confirmation too old.
    const std::uint64_t asked2 = unix_ms(s);
    auto confirm = watch_read(s);
    if (!confirm.arbitration) {
      log::info(kTarget, "[etap2] {} saw another holder; no confirming read, not yielding yet", label);
      std::lock_guard lock(s.watch.mu);
      // Makes the next pass read at once, even if its interval has not run out.
      s.watch.read_now = true;
      return;
    }
    if (worker_holder(*confirm.arbitration) != WorkerHolder::Elsewhere) {
      log::info(kTarget, "[etap2] {} saw another holder; our own read does not, staying", label);
      return;
    }
    // The two tests cover different cases: the stamp catches changes that raised last_change, the
    // status catches those that did not.
    if (!not_older_than_last_change(s, asked2) || compute_status_code(c) != status) {
      log::info(kTarget, "[etap2] state changed while confirming; not yielding");
      return;
    }
    auto outcome = run_yield_thread(s);
    raise_last_change(s);
    {
      std::lock_guard lock(s.watch.mu);
      // 2 matches neither posture value, so the pass treats the posture as unreported until a read
      // is answered.
      s.watch.posture_reported = 2;
    }
    const bool browser = confirm.arbitration->active_runtime == RuntimeKind::Browser;
    log::info(kTarget,
              "[etap2] yielded to the other runtime ({}, {}); waiting for it to let go — the user's intent is still "
              "Start",
              browser ? "Browser" : "Desktop", outcome_text(outcome));
    give_back_runtime(s);
    emit_compute_yield_changed(c);
    return;
  }

  // Free or Ours.
  if (status != 3) return;
  const std::int64_t now = s.clock().monotonic_ms();
  {
    std::lock_guard lock(s.watch.mu);
    // Without this pause, a free lease just handed back would be claimed again on the next
    // reading, and both runtimes could keep displacing each other.
    if (s.watch.giveback_cooldown_until && now < *s.watch.giveback_cooldown_until) {
      log::debug(kTarget, "[etap2] {}: free, but a give-back is cooling down", label);
      return;
    }
  }
  auto r = reclaim_worker_runtime(s);
  if (ok_status(r.status) && r.arbitration && worker_holder(*r.arbitration) == WorkerHolder::Ours) {
    const std::int64_t t = s.clock().monotonic_ms();
    if (r.arbitration->draining) {
      // The claim was answered, so the silence starts from zero and the ten-minute fallback does
      // not fire during the cooldown.
      note_answer(s, t);
      start_giveback_cooldown(s, t);
      log::info(kTarget,
                "[etap2] return claim displaced a runtime that claimed a moment earlier; handing the lease back and "
                "waiting");
      give_back_runtime(s);
      return;
    }
    note_answer(s, t);
    runtime_watch_resume(s, "the other runtime let go (" + label + ")");
    return;
  }
  if (r.status && *r.status == 401) auth_refresh_needed_throttled(s);
  log::info(kTarget, "[etap2] return claim not granted ({}); waiting",
            r.status ? "Some(" + std::to_string(*r.status) + ")" : std::string("None"));
}

std::optional<RuntimeObservation> observation_from_window(const records::WindowObservation& w) {
  RuntimeObservation o;
  if (w.active_runtime) {
    if (*w.active_runtime == "desktop") {
      o.arbitration.active_runtime = RuntimeKind::Desktop;
    } else if (*w.active_runtime == "browser") {
      o.arbitration.active_runtime = RuntimeKind::Browser;
    } else {
      // An unknown name rejects the whole observation, while a missing one is accepted and leaves
      // active_runtime unset.
      return std::nullopt;
    }
  }
  auto id = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  o.arbitration.active_runtime_id = id(w.active_runtime_id);
  o.arbitration.caller_runtime_id = id(w.caller_runtime_id);
  o.arbitration.draining = w.draining.value_or(false);
  // NaN, infinity, zero and negative times all leave asked_at_ms at 0.
  if (w.asked_at_ms && std::isfinite(*w.asked_at_ms) && *w.asked_at_ms > 0) {
    // As a double this constant rounds up to 2^64. Converting a value that large to a 64-bit
    // integer is undefined, hence the clamp before the cast.
    constexpr double kMax = 18446744073709551615.0;
    o.asked_at_ms = *w.asked_at_ms >= kMax ? std::numeric_limits<std::uint64_t>::max()
                                           : static_cast<std::uint64_t>(*w.asked_at_ms);
  }
  return o;
}

void runtime_watch_observe(const std::shared_ptr<LeaseState>& s, const RuntimeObservation& o) {
  // Stamped before the evaluation is queued, so the window's answer ends the silence even if the
  // reading is later dropped as too old.
  note_answer(*s, s->clock().monotonic_ms());
  s->compute().runtime().spawn_blocking(
      [s, o] { runtime_watch_future(*s, o.arbitration, "window read", o.asked_at_ms); });
}

// --- the loop ----------------------------------------------------------------------

void runtime_watch_pass(LeaseState& s) {
  Compute& c = s.compute();
  if (cl::is_pool_worker_active(c)) return;
  const int status = compute_status_code(c);
  if (status == 0) {
    // An idle node is started from here only after a refused claim, and only if no hold, removal
    // or remote stop stands against the user's wish to start.
    if (!s.refusal.refused.load() || read_hold(c).kind != HoldKind::None || !cl::user_intent_is_start(c) ||
        cl::is_pairing_removed(c) || cl::is_remote_stop_pending(c) || cl::node_manager_running(c))
      return;
    if (!recheck_runtime_claim(s)) return;
    log::info(kTarget, "[etap2] the refused claim was accepted on a re-check; starting");
    auto started = cl::compute_user_start(c, StartCause::BootResume);
    if (!started) log::warn(kTarget, "[etap2] start after the re-check failed: {}", started.error());
    return;
  }

  const std::int64_t now = s.clock().monotonic_ms();
  std::int64_t silence = 0;
  {
    std::lock_guard lock(s.watch.mu);
    // The first pass that finds no answer on record starts the silence now, instead of treating it
    // as endless.
    if (!s.watch.last_answer) s.watch.last_answer = now;
    // Another thread may stamp last_answer after now was read, which would make the difference
    // negative.
    silence = std::max<std::int64_t>(0, now - *s.watch.last_answer);
  }
  if (silence >= 600'000 && status == 3) {
    std::lock_guard evaluating(s.watch.evaluation);
    // Checked again under the lock, because an evaluation that was running meanwhile may already
    // have resumed the node.
    if (compute_status_code(c) == 3) {
      log::warn(kTarget,
                "[etap2] no answer from the arbitration for {}s while yielded; starting again (an unknown state stops "
                "nobody)",
                silence / 1000);
      // The resume takes no evaluation lock of its own.
      runtime_watch_resume(s, "no answer while yielded");
    }
    return;
  }

  const bool held = held_for_machine_reason(c);
  const std::uint8_t posture_now = held ? 1 : 0;
  // With no attempt on record the age stays at the maximum, so the first read is due immediately.
  std::uint64_t since = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t failures = 0;
  bool unchanged = false;
  {
    std::lock_guard lock(s.watch.mu);
    if (s.watch.last_attempt) since = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - *s.watch.last_attempt)) / 1000;
    failures = s.watch.read_failures;
    unchanged = s.watch.posture_reported != 2 && s.watch.posture_reported == posture_now;
  }
  const std::uint32_t n = std::min<std::uint32_t>(failures, 4);
  const std::uint64_t base = status == 3 ? 15 : 40;
  // Each failure doubles the wait up to 120 s. From 40 it goes 40, 80, 120; from 15 it goes 15,
  // 30, 60, 120. Capping n at 4 keeps the shift small.
  bool due = since >= std::min<std::uint64_t>(base << n, 120);
  // A posture not yet reported shortens the wait to 5 s, doubling per failure to 80 s at most.
  if (!due && !unchanged && status != 3) due = since >= (std::uint64_t{5} << n);
  bool look_now = false;
  {
    std::lock_guard lock(s.watch.mu);
    look_now = s.watch.read_now;
    // Cleared before the read, so a request set by the evaluation below survives for the next
    // pass.
    s.watch.read_now = false;
  }
  if (!due && !look_now) return;
  const std::uint64_t asked = unix_ms(s);
  auto r = watch_read(s);
  if (!r.arbitration) return;
  runtime_watch_future(s, *r.arbitration, "own read", asked);
}

void runtime_watch_loop(const std::shared_ptr<LeaseState>& s) {
  for (;;) {
    (void)s->clock().wait(s->watch.wake, 5s);
    runtime_watch_pass(*s);
  }
}

void runtime_watch_boot(const std::shared_ptr<LeaseState>& s) {
  // The exchange lets exactly one caller through, even if two arrive together.
  if (s->watch.loop_started.exchange(true)) return;
  if (auto started = start_detached("etap2-watch", [s] { runtime_watch_loop(s); }); !started)
    log::warn(kTarget, "[etap2] {}: could not start the thread: {}", "etap2-watch", started.error());
}

}  // namespace quelvo::app::core
