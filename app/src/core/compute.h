#pragma once
// Compute control as the rest of the application hands it over: what it
// reaches outside itself (the host launcher, bundle delivery, the bundle
// session, the runtime lease, the page, notifications, the clock and the
// runtime) and the process-wide state it keeps (the hold, the sleep start
// time, the stop gate, the idle bundle host's slot). One per process; its
// operations take it where the other subsystems take the application.

#include <quelvo/base/clock.h>
#include <quelvo/base/http.h>
#include <quelvo/base/json.h>
#include <quelvo/base/result.h>
#include <quelvo/platform/sleep/logind.h>
#include <quelvo/records/compute.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bundle_host_state.h"
#include "core/holds.h"
#include "core/stop_gate.h"
#include "lib/threads.h"

namespace quelvo::app {
class Runtime;
}

namespace quelvo::app::core {

// Why a start runs: the person asked, or an automatic start.
enum class StartCause : std::uint8_t { Gesture = 0, BootResume = 1 };
std::string_view start_cause_name(StartCause cause);

// The node-runner's start request.
struct StartScriptByIdRequest {
  std::string script_id;
  std::string script_path;
  std::optional<std::string> session_json;
  std::optional<std::string> caps_json;
  std::string caller;  // names the caller in the launcher's start-gate lines only
};

struct ScriptStarted {
  std::string script_id;
  bool already_running = false;
};

struct StopAndWait {
  std::string id;
  bool not_registered = false;
  bool gone = true;
};

// The host launcher's operations compute control uses. Filled by the
// launcher when it is built; the defaults answer as a launcher that runs
// nothing does.
struct HostLauncher {
  std::function<Result<ScriptStarted, std::string>(const StartScriptByIdRequest&)> start_script_by_id;
  // Ids of the running hosts, in registry order.
  std::function<std::vector<std::string>()> list_running_scripts;
  std::function<Result<StopAndWait, std::string>(const std::string& id, std::chrono::milliseconds wait)>
      stop_script_by_id_and_wait;
  std::function<Result<void, std::string>()> compute_user_pause;
  std::function<Result<json::Value, std::string>()> compute_state_get;
  std::function<records::PauseState()> compute_pause_reason;
  std::function<bool()> update_draining;
};
HostLauncher idle_launcher();

// An installed bundle as the manifest store lists it.
struct InstalledBundle {
  std::string bundle_id;
  std::string kind;  // "node_script" for runnable bundles
  std::filesystem::path installed_path;
  std::string capabilities_json;
  // Why its folder is not the deploy the row names (an install cut short); nothing when it is.
  std::optional<std::string> not_its_deploy{};
};

// Bundle delivery's state: none until it was set up at boot.
struct BundleDelivery {
  std::function<std::optional<std::filesystem::path>()> bundles_root;
  // Newest first.
  std::function<Result<std::vector<InstalledBundle>, std::string>()> list_installed_bundles;
};

// The runtime lease's calls; empty until the lease is built.
struct RuntimeLease {
  std::function<void()> note_user_gesture;
  std::function<void(const std::string& script_id, StartCause cause)> claim_runtime_in_background;
  std::function<void()> release_after_stop;
  // Releases the lease, giving up after `limit`; blocks its caller.
  std::function<void(std::chrono::milliseconds limit)> release_within;
};

// The bundle session, read through the identity's seams.
struct SessionAccess {
  std::function<std::optional<std::string>()> current_session_blob;
  std::function<std::optional<std::string>()> session_access_token;
  // The token of a session cleared less than 60 s ago.
  std::function<std::optional<std::string>()> recently_cleared_token;
};

struct ComputeDeps {
  Clock* clock = &system_clock();
  Runtime* runtime = nullptr;
  // None when the folder cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  std::function<Result<std::filesystem::path, std::string>()> local_data_dir;
  HostLauncher launcher = idle_launcher();
  BundleDelivery bundles;
  RuntimeLease lease;
  SessionAccess session;
  // Waits (bounded by itself) for the device reading a start hands on.
  std::function<void(const std::string& bundle)> device_snapshot_for_start;
  std::function<void(const std::string& event, json::Value payload)> emit;
  std::function<void(const std::string& title, const std::string& body)> show_notice;
  // The task broker's base when the session names none usable.
  std::string default_broker_base;
  const http::Client* broker_client = nullptr;  // nullptr: the process-wide task-broker client
  // Where quelvo-bundle-host is looked for besides QUELVO_BUNDLE_HOST_EXE.
  std::filesystem::path own_exe_dir;
  // The inhibitor lock's "who".
  std::string app_name = "Quelvo Desktop";
  // Folders the confined hosts also read (the linked libnode's).
  std::vector<std::string> host_read_only_dirs;
};

// Fills what `deps` leaves empty with the no-subsystem answers.
ComputeDeps complete(ComputeDeps deps);

class Compute : public std::enable_shared_from_this<Compute> {
 public:
  explicit Compute(ComputeDeps d);
  Compute(const Compute&) = delete;
  Compute& operator=(const Compute&) = delete;

  ComputeDeps deps;
  Clock& clock() const { return *deps.clock; }
  Runtime& runtime() const { return *deps.runtime; }
  const http::Client& broker_client() const;

  HoldCell hold;
  SleepStart sleep_start;
  StopGate gate;
  BundleHostState bundle_host;

  // The bundle Start chose when none is a node-manager: Stop and the running
  // state count its host with the node-manager hosts.
  std::mutex started_mu;
  std::optional<std::string> started_fallback;  // guarded by started_mu

  std::atomic<bool> pause_watcher_started{false};
  // The sleep subscription: filled by the first registration, never replaced.
  std::mutex sleep_mu;
  std::unique_ptr<platform::sleep::SleepObserver> sleep_observer;  // guarded by sleep_mu
  bool sleep_handler_set = false;                                 // guarded by sleep_mu
};

// The calls into the runtime lease and the device reading, skipped while unset.
void note_user_gesture(Compute& c);
void claim_runtime_in_background(Compute& c, const std::string& script_id, StartCause cause);
void release_after_stop(Compute& c);

using app::name_this_thread;

}  // namespace quelvo::app::core
