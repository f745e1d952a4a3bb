#pragma once
// The application's ten script commands over the node-runner plug-in:
// permissions, the unsigned-script model the desktop refuses (its files are
// still written), and the by-id start, stop, listing and script write.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quelvo::node_runner {
class NodeRunner;
}

namespace quelvo::app {
class App;
class Dispatcher;
}  // namespace quelvo::app

namespace quelvo::app::core {
struct HostLauncher;
}

namespace quelvo::app::commands {

inline constexpr std::string_view kNodeRunnerTarget = "quelvo_app_ui_lib::commands::node_runner";

// Makes the plug-in's state with the application's folders, key and events,
// fills the slot and the launcher's seams, and answers it.
std::shared_ptr<node_runner::NodeRunner> assemble_node_runner(App& app);

// The folder of the packaged scripts' `node_payloads`: beside the program,
// or QUELVO_RESOURCE_DIR for tests.
std::filesystem::path resource_dir();

// Privileged only when `caps_json` is JSON whose `privileged` is true.
bool caps_privileged(const std::optional<std::string>& caps_json);

// Compute control's launcher calls over the plug-in's state.
core::HostLauncher host_launcher_over(std::shared_ptr<node_runner::NodeRunner> runner);

void bind_node_runner(Dispatcher& d);

}  // namespace quelvo::app::commands
