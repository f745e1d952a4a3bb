#pragma once
// The steps of the boot sequence that the shell owns, in their order: the
// banner first, the deep-link listener and the hand-off poller last. Later
// subsystems add their steps between them.

#include <quelvo/base/json.h>

#include <string>

namespace quelvo::app {

class App;

inline constexpr std::string_view kSetupTarget = "quelvo_app_ui_lib::setup";

// The banner line, "quelvo-desktop <release> (commit <revision>)".
std::string banner();

void boot_resume(App& app);

// Logs each deep link of a `deep-link://new-url` payload by scheme and host;
// a payload that is not an array of texts is dropped without a word.
void log_deep_link_urls(const json::Value& payload);

// The main window's close request (the one window event acted on): hidden
// to the tray, the node keeps running.
void on_window_event(App& app);

// The exit sequence, once the event loop has ended: the stop notice, the
// children, the storage holder and the idle bundle host go down here in that
// order as their subsystems are built.
void on_app_exit(App& app, int code);

}  // namespace quelvo::app
