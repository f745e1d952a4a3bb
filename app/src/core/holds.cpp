/*
 * Maps hold kinds, stop reasons and pause snapshots onto the words and codes used for them. The
 * mappings work on values handed in and take no lock, while SleepStart::stale reads its shared
 * instant under the mutex that mark also takes.
 */
#include "core/holds.h"

#include "lib/shell_state.h"

namespace quelvo::app::core {

std::string_view stop_reason_word(StopReason reason) {
  switch (reason) {
    case StopReason::user_stop: return "user_stop";
    case StopReason::app_close: return "app_close";
    case StopReason::sleep: return "sleep";
    case StopReason::game: return "game";
    case StopReason::battery: return "battery";
    case StopReason::gpu: return "gpu";
    case StopReason::browser_takeover: return "browser_takeover";
  }
  return "user_stop";
}

bool SleepStart::stale(Clock::MonoTime now) const {
  std::lock_guard lock(mu_);
  // With a mark at 100 s, a call at 160 s is not yet stale and one at 161 s is.
  return at_ && now - *at_ > std::chrono::seconds(60);
}

std::string hold_name(const Hold& hold) {
  switch (hold.kind) {
    case HoldKind::Sleep: return state::hold_reason_str(state::HoldKind::sleep, hold.detail);
    case HoldKind::Yield: return state::hold_reason_str(state::HoldKind::yield, hold.detail);
    case HoldKind::BrowserTakeover: return state::hold_reason_str(state::HoldKind::browser_takeover, hold.detail);
    case HoldKind::None: break;
  }
  return state::hold_reason_str(state::HoldKind::none, hold.detail);
}

std::optional<StopReason> yield_reason_of_pause(const records::PauseState& snapshot) {
  if (!snapshot.paused || !snapshot.reason) return std::nullopt;
  // Pause words differ from stop_reason_word's: "fullscreen" becomes game, "vram" becomes gpu, and
  // "browser-takeover" has a hyphen, not an underscore.
  const std::string& r = *snapshot.reason;
  if (r == "fullscreen") return StopReason::game;
  if (r == "battery") return StopReason::battery;
  if (r == "vram") return StopReason::gpu;
  if (r == "browser-takeover") return StopReason::browser_takeover;
  return std::nullopt;
}

}  // namespace quelvo::app::core
