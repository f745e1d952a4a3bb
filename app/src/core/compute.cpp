/*
 * Builds a Compute that can be used even when few or none of its subsystems are connected. The
 * constructor passes its dependencies through complete, which puts a harmless answer into each
 * empty callback it covers, so callers need not test those before a call. The lease's callbacks
 * are left empty on purpose of that scheme, and the free functions at the end test them and do
 * nothing while they are unset.
 */
#include "core/compute.h"

#include <pthread.h>

#include "core/task_broker.h"

namespace quelvo::app::core {

std::string_view start_cause_name(StartCause cause) {
  // Every value other than Gesture gets the second name.
  return cause == StartCause::Gesture ? "Gesture" : "BootResume";
}

// Starting is the one operation that fails; the others answer as if nothing runs, so a stop or a
// pause counts as done.
HostLauncher idle_launcher() {
  HostLauncher l;
  l.start_script_by_id = [](const StartScriptByIdRequest&) -> Result<ScriptStarted, std::string> {
    return fail(std::string("the node-runner is not part of this build"));
  };
  l.list_running_scripts = [] { return std::vector<std::string>{}; };
  l.stop_script_by_id_and_wait = [](const std::string& id, std::chrono::milliseconds) -> Result<StopAndWait, std::string> {
    // Not registered and gone: a caller waiting for the script to end can go on at once.
    return StopAndWait{id, true, true};
  };
  l.compute_user_pause = []() -> Result<void, std::string> { return {}; };
  // The desktop plug-in's fixed report.
  l.compute_state_get = []() -> Result<json::Value, std::string> {
    // The text is constant, so the parse result is used without a check, and each call returns a
    // fresh value.
    return *json::parse(
        R"({"ok":false,"supported":false,"blockers":{"consentRevoked":true,"networkMismatch":false,)"
        R"("systemPermissionMissing":null,"manualStop":false},"networkPolicy":"wifi-only","networkType":"other"})");
  };
  l.compute_pause_reason = [] { return records::PauseState{}; };
  l.update_draining = [] { return false; };
  return l;
}

// Members are filled one by one, so a caller may set a single launcher callback and gets the idle
// answers for the rest. What was set is kept. The runtime pointer stays as given, even when null.
ComputeDeps complete(ComputeDeps d) {
  const HostLauncher idle = idle_launcher();
  auto& l = d.launcher;
  if (!l.start_script_by_id) l.start_script_by_id = idle.start_script_by_id;
  if (!l.list_running_scripts) l.list_running_scripts = idle.list_running_scripts;
  if (!l.stop_script_by_id_and_wait) l.stop_script_by_id_and_wait = idle.stop_script_by_id_and_wait;
  if (!l.compute_user_pause) l.compute_user_pause = idle.compute_user_pause;
  if (!l.compute_state_get) l.compute_state_get = idle.compute_state_get;
  if (!l.compute_pause_reason) l.compute_pause_reason = idle.compute_pause_reason;
  if (!l.update_draining) l.update_draining = idle.update_draining;
  // The default member value is already the system clock; this catches a caller that set null.
  if (!d.clock) d.clock = &system_clock();
  // A missing data folder is an empty optional, while the local one below reports an error text,
  // which bundle_host_launch passes on in its own message.
  if (!d.data_dir) d.data_dir = [] { return std::optional<std::filesystem::path>(); };
  if (!d.local_data_dir)
    d.local_data_dir = []() -> Result<std::filesystem::path, std::string> {
      return fail(std::string("the local data folder cannot be resolved"));
    };
  if (!d.bundles.bundles_root) d.bundles.bundles_root = [] { return std::optional<std::filesystem::path>(); };
  if (!d.bundles.list_installed_bundles)
    d.bundles.list_installed_bundles = []() -> Result<std::vector<InstalledBundle>, std::string> {
      // An empty list, not an error: no delivery means no bundles installed.
      return std::vector<InstalledBundle>{};
    };
  auto& s = d.session;
  if (!s.current_session_blob) s.current_session_blob = [] { return std::optional<std::string>(); };
  if (!s.session_access_token) s.session_access_token = [] { return std::optional<std::string>(); };
  if (!s.recently_cleared_token) s.recently_cleared_token = [] { return std::optional<std::string>(); };
  if (!d.device_snapshot_for_start) d.device_snapshot_for_start = [](const std::string&) {};
  if (!d.emit) d.emit = [](const std::string&, json::Value) {};
  if (!d.show_notice) d.show_notice = [](const std::string&, const std::string&) {};
  return d;
}

// The gate takes the clock by dereferencing deps, so deps must stay declared before gate in the
// class, and complete must have run to rule out a null clock.
Compute::Compute(ComputeDeps d) : deps(complete(std::move(d))), gate(*deps.clock) {}

const http::Client& Compute::broker_client() const {
  return deps.broker_client ? *deps.broker_client : task_broker_client();
}

// Without a lease the gesture is dropped, not kept for later.
void note_user_gesture(Compute& c) {
  if (c.deps.lease.note_user_gesture) c.deps.lease.note_user_gesture();
}

void claim_runtime_in_background(Compute& c, const std::string& script_id, StartCause cause) {
  if (c.deps.lease.claim_runtime_in_background) c.deps.lease.claim_runtime_in_background(script_id, cause);
}

void release_after_stop(Compute& c) {
  if (c.deps.lease.release_after_stop) c.deps.lease.release_after_stop();
}

}  // namespace quelvo::app::core
