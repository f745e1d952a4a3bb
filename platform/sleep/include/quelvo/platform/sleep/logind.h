#pragma once
// The machine's suspend and resume, as logind announces them on the system
// bus (DBUS_SYSTEM_BUS_ADDRESS when set). The observer holds a "delay"
// inhibitor lock, so logind waits (up to its InhibitDelayMaxSec) until the
// about-to-suspend handler has returned; then the lock goes and the machine
// suspends. After the resume a new lock is taken. The bus is served on a
// thread and main context of the observer's own.

#include <quelvo/base/result.h>

#include <functional>
#include <memory>
#include <string>

namespace quelvo::platform::sleep {

inline constexpr std::string_view kLogTarget = "quelvo_platform::sleep";

struct InhibitorInfo {
  std::string who;  // shown by logind's ListInhibitors
  std::string why;
};

class SleepObserver {
 public:
  // `handler(false)` runs before a suspend, `handler(true)` after a resume,
  // on the observer's thread; a failure inside it is caught there. Fails
  // with the D-Bus error when there is no system bus, no logind, or no lock.
  static Result<std::unique_ptr<SleepObserver>, std::string> start(InhibitorInfo info,
                                                                   std::function<void(bool resumed)> handler);
  // Drops the subscription and the lock and ends the thread.
  ~SleepObserver();
  SleepObserver(const SleepObserver&) = delete;
  SleepObserver& operator=(const SleepObserver&) = delete;

  struct State;

 private:
  explicit SleepObserver(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quelvo::platform::sleep
