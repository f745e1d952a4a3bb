#pragma once
// bundle_host_start, bundle_host_stop and bundle_host_status over the idle
// bundle host.

namespace quelvo::app {
class Dispatcher;
}

namespace quelvo::app::commands {
void bind_bundle_host(Dispatcher& d);
}  // namespace quelvo::app::commands
