#pragma once
// The idle bundle host: one confined quelvo-bundle-host without options and
// without a bundle, started at boot, watched by its reaper, stopped at exit.

#include <quelvo/records/compute.h>
#include <quelvo/sandbox_host/supervise.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/compute.h"

namespace quelvo::app::core {

inline constexpr std::string_view kBundleHostTarget = "quelvo_app_ui_lib::core::bundle_host::imp";

// The boot step: launches and logs the outcome.
void init_bundle_host(Compute& c);
// The running host's pid (a second call answers the same one), or the error text.
Result<std::uint32_t, std::string> bundle_host_launch(Compute& c);
Result<void, std::string> stop_bundle_host(Compute& c);
records::BundleHostStatus bundle_host_status(Compute& c);
// The reaper's body: polls every 200 ms until the host ended, records the end.
void bundle_host_exit_watch(const sandbox_host::LaunchedHost& host, Clock& clock);

}  // namespace quelvo::app::core
