#pragma once
// Why the node is held down: the one process-wide Hold (kind and detail
// byte), the sleep start time, the reason codes shared with the stop notices,
// and the small readers other Parts ask of them. Every critical section is a
// few byte reads and writes: no I/O, logging or other lock under the mutex.

#include <quelvo/base/clock.h>
#include <quelvo/records/compute.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quelvo::app::core {

inline constexpr std::string_view kBrokerStopTarget = "quelvo_app_ui_lib::core::broker_stop";

enum class HoldKind : std::uint8_t { Sleep = 0, Yield = 1, BrowserTakeover = 2, None = 255 };

struct Hold {
  HoldKind kind = HoldKind::None;
  // Yield: the StopReason code; Sleep: the wake mark (1 = woke, resume pending).
  std::uint8_t detail = 0;
  friend bool operator==(const Hold&, const Hold&) = default;
};

// Reason codes of holds and stop notices; 3..6 are the yield reasons.
enum class StopReason : std::uint8_t {
  user_stop = 0,
  app_close = 1,
  sleep = 2,
  game = 3,
  battery = 4,
  gpu = 5,
  browser_takeover = 6,
};
std::string_view stop_reason_word(StopReason reason);

class HoldCell {
 public:
  Hold read() const {
    std::lock_guard lock(mu_);
    return hold_;
  }
  // Runs `f` on the hold under the mutex; `f` must only read and write bytes.
  template <class F>
  auto update(F&& f) {
    std::lock_guard lock(mu_);
    return f(hold_);
  }

 private:
  mutable std::mutex mu_;
  Hold hold_;  // guarded by mu_
};

// When the latest Sleep hold began, on the monotonic clock.
class SleepStart {
 public:
  void mark(Clock::MonoTime at) {
    std::lock_guard lock(mu_);
    at_ = at;
  }
  // More than 60 s since the recorded instant; nothing recorded: not stale.
  bool stale(Clock::MonoTime now) const;

 private:
  mutable std::mutex mu_;
  std::optional<Clock::MonoTime> at_;  // guarded by mu_
};

// The hold's name in logs: "sleep", the yield reason's word, "browser_takeover", "none".
std::string hold_name(const Hold& hold);

// The yield reason of a pause snapshot: none unless paused with a known reason.
std::optional<StopReason> yield_reason_of_pause(const records::PauseState& snapshot);

}  // namespace quelvo::app::core
