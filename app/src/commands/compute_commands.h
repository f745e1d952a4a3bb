#pragma once
// The compute commands of the web interface: start and stop, what runs and
// what the person wants, the plug-in's reports, the removal marker, and the
// window observations that feed the runtime watch.

#include "core/compute.h"

namespace quelvo::app {
class Dispatcher;
}
namespace quelvo::app::core {
class LeaseState;
}

namespace quelvo::app::commands {

// Whether compute counts as running; may clear a blocked pool worker's intent.
bool compute_user_is_running(core::Compute& c);
// Deletes the removal marker and, once per refused claim, resumes compute.
void pairing_clear_removed(core::Compute& c, core::LeaseState* lease);

void bind_compute_commands(Dispatcher& d);

}  // namespace quelvo::app::commands
