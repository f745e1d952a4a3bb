#pragma once
// The resumed start at boot: the node is claimed for this machine first and
// then started, left down or yielded by the claim's verdict.

#include <memory>

namespace quelvo::app {

class App;

namespace core {
class LeaseState;
}

void boot_resume_after_claim(const std::shared_ptr<core::LeaseState>& lease);
// Boot step 5: starts the runtime watch.
void runtime_watch_boot_step(App& app);
// Boot step 6: starts the remote-signal channel unless QUELVO_SIGNAL says off.
void start_signal_channel_step(App& app);
// The boot step: nothing without compute control's lease.
void boot_resume_after_claim_step(App& app);

}  // namespace quelvo::app
