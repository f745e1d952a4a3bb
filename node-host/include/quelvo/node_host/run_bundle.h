#pragma once
// What the host does when started with a bundle folder: verify it again,
// take the frames owed on the control pipe, complete the launch record,
// configure the channels, boot the bundle and report how the run ended.

#include <filesystem>
#include <optional>
#include <string_view>

#include "quelvo/node_host/control_channel.h"
#include "quelvo/node_host/options.h"

namespace quelvo::node_host {

// The process exit code: the bundle's own, or 0, 2, 3 or 4.
int run_bundle(const Args& args, const std::filesystem::path& folder, std::optional<ControlPipe> pipe);

// Prints the line and replaces run-outcome.txt in HOST_DATA_DIR with it.
void write_run_outcome(std::string_view line);

// The host's data folder, when HOST_DATA_DIR is set.
std::optional<std::filesystem::path> host_data_dir();

}  // namespace quelvo::node_host
