#pragma once
// The native push commands: this platform has no push token and no push to
// open, so both answer their fixed records.

namespace quelvo::app {
class Dispatcher;
}

namespace quelvo::app::commands {

// push_native_token ({"unavailable":true}) and push_native_take_open ({"open":false}).
void bind_push_native(Dispatcher& d);

}  // namespace quelvo::app::commands
