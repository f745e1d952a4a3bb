#pragma once
// The running application as its handlers see it: the shell, the runtime,
// the settings store, the built context, the managed state each boot step
// fills, and the seams through which it reaches subsystems of other issues
// (each answers as its subsystem would with nothing set up).

#include <quelvo/shell/assets.h>
#include <quelvo/shell/shell.h>
#include <quelvo/shell/store.h>
#include <quelvo/signed_payload/commands.h>
#include <quelvo/signed_payload/pinned_key.h>
#include <quelvo/store_holder/config.h>
#include <quelvo/store_holder/relay.h>

#include <quelvo/base/clock.h>
#include <quelvo/device_profile/device_profile.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/backend_config.h"
#include "commands/scheduling_links.h"
#include "commands/tasks/settings.h"
#include "lib/diagnostics_sources.h"
#include "lib/purge_hooks.h"
#include "lib/slot.h"

namespace quelvo::platform::keystore {
class CredentialStore;
}

namespace quelvo::node_runner {
class NodeRunner;
}

namespace quelvo::app {

struct Context;
class Runtime;
class App;

namespace core {
namespace autostart {
class Manager;
}
class Compute;
class DeviceIdentityService;
class LeaseState;
struct StoreHolderState;
class DeviceSnapshotState;
}  // namespace core
namespace commands {
class BundleSessionState;
struct RegistrationState;
struct AssetSyncState;
struct SchedulingSeams;
class CronRunnerState;
struct TasksEnv;
struct ModelWeightsState;
class StaticRouter;
class HealthProbe;
}  // namespace commands
namespace auth_refresh {
class AuthRefreshState;
}  // namespace auth_refresh
namespace desktop {
class TrayState;
}
namespace updater {
class UpdaterState;
}

// Calls into subsystems not built here. Filled at assembly by the issue that
// builds each; the defaults answer as an absent subsystem does.
struct Seams {
  // Host fields for the bundle session (the holder's storePort/storeToken).
  std::function<void(App&, json::Value fields)> set_session_extras;
  // The bundle session's bearer and worker id for the holder; none without a session.
  std::function<std::optional<store_holder::SessionTokens>(App&)> session_tokens;
  // The effective session blob, its access token, and the bearer of a
  // session cleared within the last minute (compute control reads them).
  std::function<std::optional<std::string>(App&)> current_session_blob;
  std::function<std::optional<std::string>(App&)> session_access_token;
  // The bearer of a session cleared under a minute ago (the stop notice's fallback).
  std::function<std::optional<std::string>(App&)> recently_cleared_session;

  // Bundle delivery: points it at a deployment backend (saves the address,
  // registers the device, dials the deploy channel).
  std::function<Result<void, std::string>(App&, const std::string& backend_url)> configure_backend;
  // Whether the deploy channel's source exists.
  std::function<bool(App&)> ws_source_is_up;
  // Re-dials the deploy channel with the bearer now cached; its caller runs
  // it in the background and does not wait.
  std::function<void(App&)> auth_token_ws_reconfigure;
  // The deploy channel's 60-second watchdog, started once per process.
  std::function<void(App&)> start_ws_watchdog;
  // Restarts the running node-manager bundles after the session's worker
  // changed (or its bearer was rescued); returns once that is done.
  std::function<void(App&, const std::optional<std::string>& old_worker, const std::optional<std::string>& new_worker)>
      note_worker_change;
  // Deletes the per-bundle-host session files; answers the paths deleted.
  std::function<std::vector<std::filesystem::path>(App&)> remove_host_session_files;
  // Waits (at most 2 s, never failing) for the device reading a privileged
  // start hands on; the device description fills it.
  std::function<void(App&, const std::string& script_id)> device_snapshot_for_start;

  // The host launcher's summary of the running inference sidecar; none
  // without a sidecar.
  std::function<std::optional<device_profile::LlmRuntimeSummary>(App&)> sidecar_runtime_summary;

  // Bundle delivery's state as the diagnostics read it; none while delivery
  // did not start.
  std::function<std::shared_ptr<const AssetSyncView>(App&)> asset_sync_state;
  // The running hosts with their start times; an error when the registry
  // cannot be listed.
  std::function<Result<std::vector<RunningScript>, std::string>(App&)> list_running_scripts_started;

  // Bundle scheduling's side of the model list: publishes the installed
  // models into the bundle session (answers whether the list changed),
  // restarts the node's main bundles after a change (started, not awaited),
  // and the same restart with its cause and event texts, awaited.
  std::function<bool(App&)> publish_model_manifest;
  std::function<void(App&)> model_registry_restart;
  std::function<void(App&, const std::string& cause, const std::string& event)> restart_after_session_change;
};
Seams default_seams();

class App {
 public:
  App(shell::Shell& shell, Runtime& runtime, std::shared_ptr<shell::SettingsStore> store, const Context& context)
      : shell_(shell), runtime_(runtime), store_(std::move(store)), context_(context), seams_(default_seams()) {}

  shell::Shell& shell() { return shell_; }
  Runtime& runtime() { return runtime_; }
  shell::SettingsStore& store() { return *store_; }
  const Context& context() const { return context_; }
  Seams& seams() { return seams_; }

  // Sends `event` to every listener of the page; deep-link events are also
  // recorded in the log (scheme and host only).
  Result<void, std::string> emit(const std::string& event, json::Value payload);

  // Managed state.
  Slot<platform::keystore::CredentialStore> credential_store;
  Slot<core::DeviceIdentityService> device_identity;
  Slot<signed_payload::BundleVerificationKey> verification_key;
  signed_payload::SignedPayloadSlot signed_payload;
  Slot<store_holder::StoreRelayTarget> store_relay_target;
  Slot<core::StoreHolderState> store_holder;
  Slot<core::Compute> compute;
  Slot<core::LeaseState> lease;
  Slot<commands::RegistrationState> registration;
  Slot<commands::BundleSessionState> bundle_session;
  Slot<auth_refresh::AuthRefreshState> auth_refresh;
  Slot<core::DeviceSnapshotState> device_snapshot;
  // Bundle scheduling's record from boot step 14, its loops of scheduled
  // bundles (made on first use) and its calls into its neighbours.
  Slot<commands::AssetSyncState> asset_sync;
  Slot<commands::CronRunnerState> cron_runner;
  Slot<commands::SchedulingSeams> scheduling;
  // The autostart plug-in's manager, from its registration at boot.
  Slot<core::autostart::Manager> autostart;
  // The stores inside the data folders, told around an account purge.
  PurgeHooks purge_hooks;
  // The tray icon, its menu and the state-sync thread, from boot step 2.
  Slot<desktop::TrayState> tray;
  // The updater's busy flag, policy thread and the install a restart runs.
  Slot<updater::UpdaterState> updater;

  // What every wait and retry of the application's own code takes (tests
  // put a ManualClock here before anything runs).
  Clock* clock = &system_clock();
  // Told every event emit() sends, before the page gets it (tests record
  // them); set before anything runs.
  std::function<void(const std::string& event, const json::Value& payload)> on_emit;
  // The task commands' state, made on first use.
  Slot<commands::TasksEnv> tasks;

  // The jobs server's address: the build's, or a test launcher's stand-in.
  commands::JobsServerSettings jobs_server = commands::built_jobs_server_settings();
  // The remote-signal stream's CA file and names served on 127.0.0.1: a test
  // launcher's TLS stand-in; empty: the system's store and real names.
  std::string signal_ca_file;
  std::vector<std::string> signal_loopback_hosts;
  Slot<node_runner::NodeRunner> node_runner;
  // The models folder, the manifest's places and the download run (boot step 21).
  Slot<commands::ModelWeightsState> model_weights;

  // A test launcher's storage gateway in place of the build's.
  std::optional<std::string> storage_gateway_override;
  // A test launcher's bundle verification key in place of the built-in one.
  std::optional<std::array<std::uint8_t, 32>> verification_key_override;
  // A test launcher's desktop compute page in place of QUELVO_COMPUTE_URL.
  std::optional<std::string> compute_url_override;
  // A test launcher's services in place of the build's (Launch has each).
  std::optional<std::string> deployment_backend_override;
  std::optional<std::string> api_service_override;
  std::optional<std::string> task_broker_override;
  std::optional<std::string> model_hub_override;
  std::optional<std::string> ca_file_override;

  // Bundle scheduling's calls into the asset-sync state and the deploy channel.
  commands::SchedulingLinks scheduling_links = commands::default_scheduling_links();
  // The backend configuration's calls into the asset-sync state and the deploy channel.
  commands::BackendLinks backend = commands::default_backend_links();
  // The static-site router, from boot step 17; a test launcher's port in
  // place of 8080 (0: one the system picks).
  Slot<commands::StaticRouter> static_router;
  std::optional<std::uint16_t> static_router_port;
  // The backend's health probe, started by the asset-sync init.
  Slot<commands::HealthProbe> health_probe;

 private:
  shell::Shell& shell_;
  Runtime& runtime_;
  std::shared_ptr<shell::SettingsStore> store_;
  const Context& context_;
  Seams seams_;
};

// What a program hands run(): its embedded front end, and for the test
// launcher its own settings. The shipped program sets only `assets`.
struct Launch {
  shell::AssetTable assets;
  // The storage gateway's origin in place of the build's.
  std::optional<std::string> storage_gateway;
  // The jobs-server stand-in in place of the build's jobs server.
  std::optional<commands::JobsServerSettings> jobs_server;
  // The bundle verification key in place of the built-in one (tests sign
  // their own bundles).
  std::optional<std::array<std::uint8_t, 32>> verification_key;
  // Plug-ins only a test program adds; the page may call them.
  std::vector<std::unique_ptr<shell::Plugin>> test_plugins;
  // Told each address the main window's page moves to.
  std::function<void(const std::string& uri)> on_main_address;
  // The releases host and key in place of the build's (a test stand-in and
  // a throwaway key; plain http to loopback allowed).
  std::optional<std::pair<std::string, std::string>> updater_endpoint_and_key;
  // Runs a manual update check once the boot is done.
  bool check_updates_after_boot = false;
  // The desktop compute page in place of the build's (a loopback stand-in).
  std::optional<std::string> compute_url;
  // The static-site router's port in place of 8080 (0: one the system picks).
  std::optional<std::uint16_t> static_router_port;
  // A test launcher's own set-up of the app, before the boot.
  std::function<void(App&)> prepare;
  // The local network's services in place of the build's: the deployment
  // backend (the deploy channel is derived from it), the API service the
  // runtime lease claims at, the task broker, the model hub, and a PEM file
  // trusted for the deploy channel in place of the system's store.
  std::optional<std::string> deployment_backend;
  std::optional<std::string> api_service;
  std::optional<std::string> task_broker;
  std::optional<std::string> model_hub;
  std::optional<std::string> ca_file;
};

// A test launcher's bundle verification key: 64 hex digits; none otherwise.
std::optional<std::array<std::uint8_t, 32>> verification_key_from_hex(std::string_view hex);

// The entry of quelvo-app-ui: builds the context, engages the instance guard,
// assembles and builds the application and runs its event loop. Never
// returns: the process ends with the event loop's exit code, as a second
// instance (0), with a failed context (101) or a failed build (1).
[[noreturn]] void run(int argc, char** argv, Launch launch);

}  // namespace quelvo::app
