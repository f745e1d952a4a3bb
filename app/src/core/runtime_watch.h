#pragma once
// The runtime watch: follows who holds the account's worker while the node
// runs or is meant to run, yields to the browser runtime when it holds it,
// takes the worker back when it lets go, and re-checks a refused claim while
// the node is idle.

#include <quelvo/records/bridge.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/broker_stop.h"
#include "core/runtime_claim.h"

namespace quelvo::app::core {

// --- state operations ------------------------------------------------------------

void note_user_gesture(LeaseState& s);
void poke_runtime_watch(LeaseState& s);
void record_read(LeaseState& s, const std::string& posture, const std::optional<RuntimeArbitration>& a);
void note_answer(LeaseState& s, std::int64_t now_ms);
void start_giveback_cooldown(LeaseState& s, std::int64_t now_ms);
bool not_older_than_last_change(LeaseState& s, std::uint64_t asked_at_ms);

std::optional<WatchCredentials> credentials_unless_idle(LeaseState& s);

// --- lease operations of the evaluation ------------------------------------------

struct ReclaimAnswer {
  std::optional<int> status;  // none: no credentials or no answer
  std::optional<RuntimeArbitration> arbitration;
};
ReclaimAnswer reclaim_worker_runtime(LeaseState& s);
// Runs yield_to_other_runtime on "etap2-yield" and waits for it; none when
// the thread could not start or the yield failed (a warning says which).
std::optional<YieldOutcome> run_yield_thread(LeaseState& s);

// --- evaluation and resume ---------------------------------------------------------

void runtime_watch_future(LeaseState& s, const RuntimeArbitration& a, const std::string& label,
                          std::uint64_t asked_at_ms);
void runtime_watch_resume(LeaseState& s, const std::string& reason);

// The web interface's reading of the lease; none when `activeRuntime` names
// neither runtime.
struct RuntimeObservation {
  RuntimeArbitration arbitration;
  std::uint64_t asked_at_ms = 0;
};
std::optional<RuntimeObservation> observation_from_window(const records::WindowObservation& w);
// Stamps the state and starts the "window read" evaluation in the background.
void runtime_watch_observe(const std::shared_ptr<LeaseState>& s, const RuntimeObservation& o);

// --- the loop ----------------------------------------------------------------------

// One pass after the 5 s wait (tests drive it directly).
void runtime_watch_pass(LeaseState& s);
// The endless loop, on a thread of its own: each pass blocks in HTTP requests.
void runtime_watch_loop(const std::shared_ptr<LeaseState>& s);
// Starts the loop once per process.
void runtime_watch_boot(const std::shared_ptr<LeaseState>& s);

}  // namespace quelvo::app::core
