/*
 * Ties logind's sleep signal to the node: register_sleep_observer starts one observer, whose
 * callback calls will_sleep before a suspend and wake_after_sleep after a resume. The handler flag
 * and the observer handle live in Compute and are touched here under sleep_mu.
 */
#include "core/system_sleep.h"

#include <quelvo/base/log.h>

#include "core/broker_stop.h"

namespace quelvo::app::core {

void register_sleep_observer(Compute& c) {
  std::lock_guard lock(c.sleep_mu);
  if (c.sleep_handler_set) {
    log::info(kSystemSleepTarget, "[v88] sleep observer: logind PrepareForSleep");
    return;
  }
  c.sleep_handler_set = true;
  // A weak reference, because Compute will own the observer: a shared one in its callback would be
  // a cycle that keeps Compute alive.
  std::weak_ptr<Compute> weak = c.weak_from_this();
  auto observer = platform::sleep::SleepObserver::start(
      {c.deps.app_name, "tells the task broker the node stops before the machine sleeps"}, [weak](bool resumed) {
        auto self = weak.lock();
        if (!self) return;
        if (resumed)
          wake_after_sleep(*self);
        else
          will_sleep(*self);
      });
  if (!observer) {
    log::warn(kSystemSleepTarget, "[v88] sleep observer: registration failed ({}); sleep sends no Stop",
              observer.error());
    return;
  }
  c.sleep_observer = std::move(*observer);
  log::info(kSystemSleepTarget, "[v88] sleep observer: logind PrepareForSleep");
}

}  // namespace quelvo::app::core
