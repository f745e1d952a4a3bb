#pragma once
// Code that waits, retries or schedules takes a Clock, so tests can run
// minutes of rules in milliseconds with ManualClock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quelvo {

// A sticky wake-up flag: notify() before a wait makes that wait return at once.
class Signal {
 public:
  void notify();
  // Clears a pending notification without waiting.
  void reset();

 private:
  friend class SystemClock;
  friend class ManualClock;
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

class Clock {
 public:
  using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual MonoTime monotonic() const = 0;
  virtual void sleep_for(Duration d) = 0;
  // Waits until `signal` is raised (consuming it: answers true) or `d` passes (false).
  virtual bool wait(Signal& signal, Duration d) = 0;

  // Unix time in milliseconds; a wall clock before 1970 reads as 0.
  std::int64_t unix_ms() const;
  std::int64_t unix_seconds() const;
  // Milliseconds of the monotonic clock since an arbitrary fixed origin.
  std::int64_t monotonic_ms() const;
};

class SystemClock final : public Clock {
 public:
  WallTime now() const override;
  MonoTime monotonic() const override;
  void sleep_for(Duration d) override;
  bool wait(Signal& signal, Duration d) override;
};

// The process-wide real clock.
Clock& system_clock();

// A clock that moves only when told. With auto_advance, sleeps and timed-out
// waits move it forward by their own duration at once (single-threaded rule
// tests); without, they block until another thread calls advance() far enough.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)), bool auto_advance = true);

  WallTime now() const override;
  MonoTime monotonic() const override;
  void sleep_for(Duration d) override;
  bool wait(Signal& signal, Duration d) override;

  void advance(Duration d);
  void set_now(WallTime t);  // moves the wall clock only, as a system clock change would

 private:
  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::int64_t> mono_ns_{1'000'000'000};
  bool auto_advance_;
};

}  // namespace quelvo
