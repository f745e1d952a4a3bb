#pragma once
// The desktop compute view: a second window, "compute_w", on the network's
// desktop compute page, whose address is fixed when the application is built
// (QUELVO_COMPUTE_URL). The page is not the application's own: the window
// has no command bridge.

#include <quelvo/base/result.h>

#include <string>
#include <string_view>

namespace quelvo::app {
class App;
}

namespace quelvo::app::desktop {

inline constexpr std::string_view kComputeWindow = "compute_w";

// The address the view opens: the build's (https only), or a test launcher's
// (plain http to a loopback host allowed). An error names what is missing.
Result<std::string, std::string> compute_view_address(const App& app);

// Opens the window on the address, or shows and focuses it when it is open.
// Any thread; waits for the main loop to have done it.
Result<void, std::string> open_webview_desktop(App& app);

}  // namespace quelvo::app::desktop
