#pragma once
// Restarting the node's main bundles after the bundle session changed (a new
// worker, a new list of models): the running node-manager bundles are
// stopped and one autostart sweep brings them back on the new session.

#include <optional>
#include <string>
#include <string_view>

namespace quelvo::app {
class App;
}

namespace quelvo::app::commands {

inline constexpr std::string_view kBundleSessionRestartTarget = "quelvo_app_ui_lib::commands::bundle_session";

// `cause` names the change ("the worker change"), `event` says what happened.
void restart_after_session_change(App& app, std::string_view cause, std::string_view event);
// "worker changed (old → new)", "(none)" for an absent id; returns once done.
void note_worker_change(App& app, const std::optional<std::string>& old_worker,
                        const std::optional<std::string>& new_worker);
// After the `models` extra changed; the body of a task of its own.
void model_registry_restart(App& app);

}  // namespace quelvo::app::commands
