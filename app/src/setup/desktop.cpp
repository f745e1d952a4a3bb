/*
 * Moves the tray's start and stop of the node onto the runtime's blocking pool, where a failed
 * start ends in a notice to the user.
 */
#include "setup/desktop.h"

#include <quelvo/base/log.h>

#include "commands/compute_lifecycle.h"
#include "lib/runtime.h"

namespace quelvo::app::desktop {

void tray_start_node(core::Compute& c) {
  // shared_from_this needs `c` to be owned by a shared_ptr already; the captured copy keeps it
  // alive until the task ends.
  c.runtime().spawn_blocking([self = c.shared_from_this()] {
    auto started = commands::compute_user_start(*self, core::StartCause::Gesture);
    if (started) {
      log::info(kDesktopTarget, "tray: node started by user");
      return;
    }
    log::warn(kDesktopTarget, "tray: start node failed: {}", started.error());
    self->deps.show_notice("Could not start the node", started.error());
  });
}

void tray_stop_node(core::Compute& c) {
  c.runtime().spawn_blocking([self = c.shared_from_this()] {
    commands::compute_user_stop(*self);
    log::info(kDesktopTarget, "tray: node stopped by user");
  });
}

}  // namespace quelvo::app::desktop
