#pragma once
// The runtime watch's process-wide record: what the last reads saw, when this
// machine last changed the node's state, the loop's wake-up signal and the
// lock that keeps evaluations one at a time.

#include <quelvo/base/clock.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quelvo::app::core {

struct RuntimeWatchState {
  std::mutex mu;
  // Milliseconds of the monotonic clock; guarded by mu.
  std::optional<std::int64_t> last_attempt;
  std::optional<std::int64_t> last_answer;
  std::optional<std::int64_t> giveback_cooldown_until;
  std::uint64_t last_change = 0;  // Unix ms
  std::uint32_t read_failures = 0;
  bool read_now = false;
  std::uint8_t posture_reported = 2;  // 0 "none", 1 "paused", 2 unknown

  Signal wake;
  // Held across one evaluation (and the loop's no-answer fallback).
  std::mutex evaluation;
  std::atomic<bool> loop_started{false};
};

}  // namespace quelvo::app::core
