#pragma once
// The stop gate: one permit, so at most one stop notice is on the wire and a
// start waits for a notice in flight. A permit is a move-only object that can
// be handed to a task; only its holder gives it back (dropping it does), so a
// wait that ran out never adds a second permit. Waits run on the injected clock.

#include <quelvo/base/clock.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace quelvo::app::core {

class StopGate;

class StopPermit {
 public:
  StopPermit() = default;
  StopPermit(StopPermit&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  StopPermit& operator=(StopPermit&& other) noexcept;
  StopPermit(const StopPermit&) = delete;
  StopPermit& operator=(const StopPermit&) = delete;
  ~StopPermit() { release(); }

  bool held() const { return gate_ != nullptr; }
  void release();

 private:
  friend class StopGate;
  explicit StopPermit(StopGate* gate) : gate_(gate) {}
  StopGate* gate_ = nullptr;
};

class StopGate {
 public:
  explicit StopGate(Clock& clock) : clock_(&clock) {}
  StopGate(const StopGate&) = delete;
  StopGate& operator=(const StopGate&) = delete;

  // The permit, or none once `limit` has passed on the clock.
  std::optional<StopPermit> acquire_for(Clock::Duration limit);
  // Waits as long as it takes.
  StopPermit acquire();
  std::optional<StopPermit> try_acquire();

 private:
  friend class StopPermit;
  void give_back();

  Clock* clock_;
  std::mutex mu_;
  bool available_ = true;  // guarded by mu_
  std::condition_variable cv_;  // unbounded waiters
  Signal released_;             // waiters with a limit, on the clock
};

}  // namespace quelvo::app::core
