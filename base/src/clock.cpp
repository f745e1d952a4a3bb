/*
 * Supplies time and interruptible waiting behind the Clock interface. SystemClock uses the real
 * clocks, while ManualClock keeps separate wall and monotonic nanosecond counts that move only
 * when told. A Signal is a flag under a mutex: notify leaves it raised until a wait consumes it or
 * reset clears it, so a notify that comes before the wait is not lost.
 */
#include "quelvo/base/clock.h"

#include <thread>

namespace quelvo {

using namespace std::chrono;

void Signal::notify() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  // Notifying after the lock is released spares the woken thread from blocking on it at once.
  cv_.notify_all();
}

void Signal::reset() {
  std::lock_guard lock(mu_);
  raised_ = false;
}

std::int64_t Clock::unix_ms() const {
  auto ms = duration_cast<milliseconds>(now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::int64_t Clock::unix_seconds() const {
  auto s = duration_cast<seconds>(now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::int64_t Clock::monotonic_ms() const {
  return duration_cast<milliseconds>(monotonic().time_since_epoch()).count();
}

Clock::WallTime SystemClock::now() const { return time_point_cast<nanoseconds>(system_clock::now()); }
Clock::MonoTime SystemClock::monotonic() const { return steady_clock::now(); }
void SystemClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

bool SystemClock::wait(Signal& signal, Duration d) {
  std::unique_lock lock(signal.mu_);
  // The predicate is checked before sleeping and after each wakeup, so spurious wakeups do not
  // count as a signal.
  bool raised = signal.cv_.wait_for(lock, d, [&] { return signal.raised_; });
  signal.raised_ = false;
  return raised;
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(WallTime start, bool auto_advance)
    : wall_ns_(start.time_since_epoch().count()), auto_advance_(auto_advance) {}

Clock::WallTime ManualClock::now() const { return WallTime(nanoseconds(wall_ns_.load())); }
Clock::MonoTime ManualClock::monotonic() const { return MonoTime(nanoseconds(mono_ns_.load())); }

void ManualClock::advance(Duration d) {
  wall_ns_ += d.count();
  mono_ns_ += d.count();
}

void ManualClock::set_now(WallTime t) { wall_ns_ = t.time_since_epoch().count(); }

void ManualClock::sleep_for(Duration d) {
  if (auto_advance_) {
    advance(d);
    return;
  }
  // Measured on the monotonic count, so set_now cannot shorten or stretch a sleep.
  const auto deadline = mono_ns_.load() + d.count();
  while (mono_ns_.load() < deadline) std::this_thread::sleep_for(milliseconds(1));
}

bool ManualClock::wait(Signal& signal, Duration d) {
  const auto deadline = mono_ns_.load() + d.count();
  std::unique_lock lock(signal.mu_);
  // Without auto-advance, poll in short real steps: another thread moves time.
  while (!signal.raised_) {
    if (auto_advance_) {
      // Time moves only when no signal is pending; a raised one skips the loop.
      lock.unlock();
      advance(d);
      return false;
    }
    if (mono_ns_.load() >= deadline) return false;
    signal.cv_.wait_for(lock, milliseconds(1));
  }
  signal.raised_ = false;
  return true;
}

}  // namespace quelvo
