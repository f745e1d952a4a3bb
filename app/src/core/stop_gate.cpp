/*
 * Lends out a single permit, tracked by available_ under mu_. Taking it clears the flag; releasing
 * or dropping the StopPermit sets it again and wakes both timed and unbounded waiters.
 */
#include "core/stop_gate.h"

#include <utility>

namespace quelvo::app::core {

StopPermit& StopPermit::operator=(StopPermit&& other) noexcept {
  if (this != &other) {
    // The permit already held goes back first; overwriting gate_ would lose it and leave the gate
    // shut for good.
    release();
    gate_ = other.gate_;
    other.gate_ = nullptr;
  }
  return *this;
}

void StopPermit::release() {
  // gate_ is emptied before the call, so a second release does nothing.
  if (gate_) std::exchange(gate_, nullptr)->give_back();
}

std::optional<StopPermit> StopGate::try_acquire() {
  std::lock_guard lock(mu_);
  if (!available_) return std::nullopt;
  available_ = false;
  return StopPermit(this);
}

std::optional<StopPermit> StopGate::acquire_for(Clock::Duration limit) {
  const auto deadline = clock_->monotonic() + limit;
  for (;;) {
    if (auto p = try_acquire()) return p;
    const auto now = clock_->monotonic();
    if (now >= deadline) return std::nullopt;
    clock_->wait(released_, deadline - now);
  }
}

StopPermit StopGate::acquire() {
  // No time is involved: a plain wait, so a fake clock is not moved by it.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return available_; });
  available_ = false;
  return StopPermit(this);
}

void StopGate::give_back() {
  {
    std::lock_guard lock(mu_);
    available_ = true;
  }
  cv_.notify_one();
  released_.notify();
}

}  // namespace quelvo::app::core
