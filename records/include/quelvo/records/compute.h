#pragma once
// What the web interface is told about compute control and the bundle hosts.
// Keys are camelCase except in BundleHostStatus.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quelvo/base/json.h"

namespace quelvo::records {

struct ComputeBlockers {
  bool consent_revoked = false;
  bool network_mismatch = false;
  std::optional<std::string> system_permission;  // written as null when none
  bool manual_stop = false;
};

struct ComputeState {
  bool supported = false;
  bool active = false;
  ComputeBlockers blockers;
  std::string network_policy;
  std::string network_type;
  // The last early death of a child process as received (a dynamic value);
  // left out when absent or null.
  std::optional<json::Value> host_failure;
};

struct PauseState {
  bool paused = false;
  std::optional<std::string> reason;
  bool sampled = false;
};

enum class ScriptStartOutcome { Started, AlreadyRunning };
enum class ScriptStopOutcome { Stopped, AlreadyStopped };

const char* to_string(ScriptStartOutcome outcome);
const char* to_string(ScriptStopOutcome outcome);

struct ScriptState {
  std::variant<ScriptStartOutcome, ScriptStopOutcome> state;
  std::string script_id;
};

struct RunningScript {
  std::string script_id;
  std::int64_t handle = 0;
  std::string script_path;
  std::int64_t started_at_ms = 0;
};

struct RunningScripts {
  std::vector<RunningScript> running;  // `count` is its size
};

struct BundleHostStatus {
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> last_exit;
};

enum class NotificationPermission { prompt, granted, denied, prompt_with_rationale, manual_action };

struct PermissionStatus {
  NotificationPermission notification = NotificationPermission::granted;
};

std::string write_compute_state(const ComputeState& s);
std::string write_pause_state(const PauseState& s);
// The bare outcome as a JSON string: "Started", "AlreadyStopped", ...
std::string write_script_outcome(ScriptStartOutcome outcome);
std::string write_script_outcome(ScriptStopOutcome outcome);
std::string write_script_state(const ScriptState& s);
std::string write_running_scripts(const RunningScripts& s);
std::string write_bundle_host_status(const BundleHostStatus& s);
// {"notification":"prompt-with-rationale"}, ...
std::string write_permission_status(const PermissionStatus& s);

}  // namespace quelvo::records
