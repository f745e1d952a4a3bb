#pragma once
// Whether the node should run and bringing it up and down: the four marker
// files, the node-manager rule, the lenient reading of the launcher's compute
// report, the start request, and the person's start and stop.

#include <quelvo/base/json.h>
#include <quelvo/base/result.h>
#include <quelvo/node_runner/node_runner.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/compute.h"

namespace quelvo::app::commands {

inline constexpr std::string_view kComputeLifecycleTarget = "quelvo_app_ui_lib::commands::compute_lifecycle";

using core::Compute;
using core::StartCause;

// --- markers -----------------------------------------------------------------

std::optional<std::filesystem::path> compute_user_intent_path(const Compute& c);
std::optional<std::filesystem::path> pairing_removed_path(const Compute& c);
std::optional<std::filesystem::path> remote_stop_pending_path(const Compute& c);
std::optional<std::filesystem::path> pool_worker_active_path(const Compute& c);

struct FlagFileError {
  std::string message;
};
// Writes "1" or "0" through the sibling "<name>.tmp" and renames it over the
// marker. Writers are serialised: two overlapping writes could otherwise
// rename each other's just-truncated sibling into place.
Result<void, FlagFileError> write_flag_file(const std::filesystem::path& path, bool value);
// Removed (true) or was not there (false).
Result<bool, FlagFileError> remove_flag_file(const std::filesystem::path& path);

bool user_intent_is_start(const Compute& c);
bool is_pool_worker_active(const Compute& c);
bool is_remote_stop_pending(const Compute& c);
// The removal marker is present and the device is not an active pool worker.
bool pairing_removed(const Compute& c);
inline bool is_pairing_removed(const Compute& c) { return pairing_removed(c); }

void mark_removed(Compute& c);
void clear_removed(Compute& c);
void note_remote_stop(Compute& c, const std::string& script_id);

// --- running hosts and the compute report ---------------------------------------

// The launcher's own rule, so the pause and the running state never disagree.
using node_runner::is_node_manager_id;
// A node-manager host, or the host of the bundle Start fell back to.
bool is_compute_host(Compute& c, std::string_view id);
bool node_manager_running(Compute& c);

struct HaltOutcome {
  std::size_t count = 0;
  bool all_gone = true;
};
// Stops the node-manager hosts (every host with `all`) one after another,
// waiting up to `wait` for each. Blocks: never on a runtime worker.
HaltOutcome halt_node_hosts(Compute& c, bool all, std::chrono::milliseconds wait);
// Takes compute down as the person's Stop does: the node-manager hosts and
// the bundle Start fell back to (every host for a pool worker), then the
// node-runner's pause; for the roads that stop compute without the person.
// A failed pause is logged at `target` as "<pause_warning>: <error>". Blocks
// like halt_node_hosts.
HaltOutcome stop_compute_hosts(Compute& c, std::string_view target, std::string_view pause_warning);

records::ComputeState parse_compute_state(const json::Value& report);
bool compute_state_blocked(Compute& c);
// The tray's answer whether the node runs.
bool compute_node_running(Compute& c);

// --- the start request ----------------------------------------------------------

Result<core::StartScriptByIdRequest, std::string> build_start_request(Compute& c);
// A listing of `folder` to `depth` levels, in the log.
void dump_scripts_dir(std::string_view label, const std::filesystem::path& folder, int depth);
// A path as the start's lines write it: quoted, backslashes doubled.
std::string quoted_path(const std::filesystem::path& p);

// --- start and stop ----------------------------------------------------------------

// Blocks for the device reading and the stop gate (seconds): run it on the
// blocking pool or a thread of its own.
Result<void, std::string> compute_user_start(Compute& c, StartCause cause);
// Never fails; blocks for the gate and the host stops.
void compute_user_stop(Compute& c);

}  // namespace quelvo::app::commands
