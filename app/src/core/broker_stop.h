#pragma once
// Holds, stop notices to the task broker, sleep and wake, the pause watcher
// and the exit's stop notice: how the node steps aside and comes back, and
// how the task broker is told why it stopped.

#include <quelvo/base/clock.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/compute.h"
#include "core/holds.h"
#include "core/stop_gate.h"

namespace quelvo::app::core {

// --- holds ----------------------------------------------------------------------

Hold read_hold(const Compute& c);
// True: do not start now (held, or yielding and a Stop goes out instead).
bool defer_start_for_hold(Compute& c);
bool held_with_start_intent(const Compute& c);
bool held_for_machine_reason(const Compute& c);
// 0 idle, 1 running, 2 held with the intent to run, 3 yielded to the browser runtime.
int compute_status_code(Compute& c);
void emit_compute_yield_changed(Compute& c);

// --- the stop notice ---------------------------------------------------------------

// The blob's https:// (or loopback http://) taskbrokerUrl, else `default_base`,
// without trailing slashes.
std::string broker_base_url(const std::optional<std::string>& blob, const std::string& default_base);

// The outcome word of a status.
std::string_view stop_outcome_word(int status);

// Sends the notice: at most 1 + retries attempts, 300 ms apart, only after a
// network failure. Blocks its caller; logs every outcome.
void broker_stop_request(Compute& c, StopReason reason, std::chrono::milliseconds timeout, std::uint8_t retries);

// The three background notices of compute control.
// After 250 ms, with the permit the stop handed over (or none when its wait ran out).
void user_stop_notice(Compute& c, std::optional<StopPermit> permit, StopReason reason);
// Waits for the gate as long as it takes; spawned on the blocking pool.
void yield_stop_notice(Compute& c, StopReason reason);
// Holding the gate, on the caller's thread.
void take_down_stop_notice(Compute& c, StopReason reason, std::chrono::milliseconds timeout, std::uint8_t retries);

// --- taking the node down and bringing it back -----------------------------------------

struct TakeDown {
  std::chrono::milliseconds host_wait;
  std::chrono::milliseconds pause;
  std::chrono::milliseconds notice_timeout;
  std::uint8_t retries;
};
inline constexpr TakeDown kSleepTakeDown{std::chrono::milliseconds(600), std::chrono::milliseconds(100),
                                         std::chrono::milliseconds(900), 0};
inline constexpr TakeDown kWatcherTakeDown{std::chrono::seconds(2), std::chrono::milliseconds(250),
                                           std::chrono::seconds(5), 1};
inline constexpr TakeDown kYieldTakeDown = kWatcherTakeDown;
inline constexpr TakeDown kAppCloseTakeDown{std::chrono::seconds(1), std::chrono::milliseconds(100),
                                            std::chrono::milliseconds(1500), 0};

// Halts the node-manager hosts, then sends the notice (also when none ran). Blocks.
void take_node_down(Compute& c, StopReason reason, const TakeDown& durations);

// The restart after a hold ended: "wake" or "pause over".
void start_again(Compute& c, const std::string& label);
inline void resume_after_pause(Compute& c, const std::string& label) { start_again(c, label); }
// 3 s after a wake: lifts a woken Sleep hold and starts again. Blocks.
void resume_after_wake(Compute& c);

enum class YieldOutcome : std::uint8_t { TookDown = 0, Converted = 1, HeldIdle = 2, AlreadyYielded = 3 };
std::string_view yield_outcome_name(YieldOutcome outcome);
// Another runtime holds the worker. Blocks for the take-down and the notice.
YieldOutcome yield_to_other_runtime(Compute& c);

// The halves of the sleep handler.
void will_sleep(Compute& c);
void wake_after_sleep(Compute& c);

// Starts the thread "v88-watch" once per process: every 2 s, one pass.
void start_pause_watcher(Compute& c);
// One pass of the watcher; nothing it throws leaves it.
void pause_watch_pass(Compute& c);
void pause_watch_step(Compute& c);

// --- the exit ------------------------------------------------------------------------

// The exit's first step: returns within about 3 s.
void broker_stop_on_exit(Compute& c);
struct AppCloseWork {
  bool node_running = false;
  bool held_not_running = false;
  bool release_lease = true;
};
void app_close_worker(Compute& c, const AppCloseWork& work);
// The app_close notice holding the gate (waited for without a bound: the exit bounds the worker).
void app_close_stop_notice(Compute& c);

}  // namespace quelvo::app::core
