#pragma once
// The boot sequence and the exit sequence, each a table of named steps in
// their fixed order, so tests can put recording steps in their places. A
// step whose subsystem is not part of this build is a named no-op: it logs
// nothing, and one with a result answers success (inputs answer none or
// false).

#include <quelvo/base/json.h>
#include <quelvo/base/result.h>

#include <functional>
#include <optional>
#include <string>

namespace quelvo::app {

class App;

inline constexpr std::string_view kSetupTarget = "quelvo_app_ui_lib::setup";
inline constexpr std::string_view kLifecycleTarget = "quelvo_app_ui_lib::core::llm::lifecycle";

// The banner line, "quelvo-desktop <release> (commit <revision>)".
std::string banner();

using Step = std::function<void(App&)>;
using FallibleStep = std::function<Result<void, std::string>(App&)>;

struct BootSteps {
  Step banner;                                                          // 1
  FallibleStep build_tray;                                              // 2
  Step start_pause_watcher;                                             // 3
  Step register_sleep_observer;                                         // 4
  Step runtime_watch_boot;                                              // 5
  Step start_signal_channel;                                            // 6
  Step init_bundle_host;                                                // 7
  Step place_verification_key;                                          // 8
  FallibleStep init_signed_payload;                                     // 9
  Step rehydrate_bundle_session;                                        // 10
  Step init_device_snapshot;                                            // 11
  Step publish_model_manifest;                                          // 12
  Step store_holder_start;                                              // 13
  FallibleStep init_asset_sync;                                         // 14
  Step boot_install_drain;                                              // 15, spawned
  std::function<std::optional<std::string>(App&)> current_session_blob;  // 16, inputs
  std::function<bool(App&)> user_intent_is_start;
  std::function<bool(App&)> pairing_removed;
  std::function<bool(App&)> is_remote_stop_pending;
  Step boot_resume_after_claim;                                         // 16, spawned
  FallibleStep init_static_router;                                      // 17
  Step start_boot_cron;                                                 // 18
  Step start_auth_refresh;                                              // 19
  Step skip_model_download;                                             // 20
  FallibleStep model_weights_init;                                      // 21
  Step register_deep_link_listener;                                     // 22
  Step deeplink_handoff_poll;                                           // 23
};

// The steps of this build.
BootSteps default_boot_steps();

// Runs every step in order on the calling (main) thread; only a tray that
// cannot be built stops it, with the tray's error.
Result<void, std::string> boot_resume(App& app, const BootSteps& steps);

// Logs each deep link of a `deep-link://new-url` payload by scheme and host;
// a payload that is not an array of texts is dropped without a word.
void log_deep_link_urls(const json::Value& payload);

// The main window's close request (the one window event acted on): hidden
// to the tray, the node keeps running.
void on_window_event(App& app);

struct ExitSteps {
  Step broker_stop_on_exit;           // 1
  Step halt_all_hosts;                // 2
  Step store_holder_exit;             // 3
  FallibleStep reap_bundle_host;      // 4
};

ExitSteps default_exit_steps();

// The exit sequence, once the event loop has ended, on the main thread.
void on_app_exit(App& app, int code, const ExitSteps& steps);

}  // namespace quelvo::app
