#pragma once
// The start-at-login commands: autostart_status, autostart_set,
// autostart_open_system_settings.

#include <quelvo/base/result.h>

#include <string>

namespace quelvo::app {
class App;
class Dispatcher;
}

namespace quelvo::app::commands {

// The AutostartStatus text after switching start at login on or off.
Result<std::string, std::string> autostart_set(App& app, bool enabled);
std::string autostart_status(App& app);

void bind_autostart(Dispatcher& d);

}  // namespace quelvo::app::commands
