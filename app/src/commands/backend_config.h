#pragma once
// Pointing the node at a deployment backend: configure_backend sets or
// clears the backend address, registers the device, persists the address
// and dials the deploy channel with the hooks through which the channel
// reports back (status, status report, refused handshake, lifecycle
// orders). Also the triggers that dial: the first healthy probe, the
// 60-second watchdog after a changed bearer, and the re-dial with a new
// bearer. Every configuration runs on the blocking pool, one at a time.
//
// The asset-sync state and the deploy channel are reached through
// BackendLinks, filled by whoever registers them; until then they answer as
// absent subsystems.

#include <quelvo/base/json.h>
#include <quelvo/base/result.h>
#include <quelvo/records/identity.h>
#include <quelvo/signed_payload/pinned_key.h>
#include <quelvo/signed_payload/replay_log.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/lifecycle_orders.h"
#include "core/device_identity.h"

namespace quelvo::app {
class App;
class Dispatcher;
}

namespace quelvo::app::commands {

inline constexpr std::string_view kAuthTokenLogTarget = "quelvo_app_ui_lib::commands::auth_token";
inline constexpr std::string_view kBundleSourceStatusEvent = "bundle_source_status_changed";
inline constexpr std::string_view kAuthRefreshNeededEvent = "auth-refresh-needed";
inline constexpr std::string_view kBackendUrlStoppedFile = "backend_url.stopped";
inline constexpr std::chrono::seconds kAuthHintWindow{30};
inline constexpr std::chrono::seconds kWatchdogDelay{60};

// The deploy channel's state as its status hook hands it over, with the
// channel's own JSON form of it.
struct WsStatus {
  enum class Kind { connecting, connected, disconnected, stopped };
  Kind kind = Kind::connecting;
  std::string reason;
  std::uint64_t backoff_secs = 0;
  std::uint32_t reconnect_attempts = 0;
  json::Value json;
};

struct StatusReport {
  std::vector<std::string> installed_bundles;
  std::vector<std::string> running_scripts;
  std::uint32_t free_memory_mb = 0;
  std::optional<std::uint8_t> battery_pct;
  std::uint32_t free_storage_mb = 0;
};

// What the deploy channel is started with, in its order. Holds the device
// seed and the bearer: never logged, never written anywhere.
struct WsSourceConfig {
  std::string ws_url;
  std::filesystem::path staging_dir;
  std::vector<std::uint64_t> backoff_schedule_secs;
  std::string device_id;
  std::string device_signing_key_b64;  // the 32-byte seed, standard base64
  std::optional<std::string> bearer;
  std::optional<std::string> app_version;
  std::optional<std::string> app_platform;
  std::optional<std::string> app_semver;
  std::chrono::seconds status_interval{30};
  std::function<void(const WsStatus&)> on_ws_status_changed;
  std::function<StatusReport()> collect_status_report;
  std::function<void(LifecycleOp)> on_lifecycle_op;
  std::function<void()> on_ws_auth_rejected;
  // Whether a script's bundle is still installed (an undeploy seen before is finished while it is).
  std::function<bool(const std::string& script_id)> bundle_installed;
  // The envelope verifier: the pinned key and the replay log the installer uses.
  signed_payload::BundleVerificationKey verification_key{};
  std::shared_ptr<signed_payload::ReplayLog> replay_log;
  // A PEM file trusted in place of the system's store; empty: the system's.
  std::string ca_file;
};

// A running deploy-channel source, opaque here.
using WsSourceHandle = std::shared_ptr<void>;

// The parts of a copy of the registered asset-sync state used here.
struct BackendStateView {
  std::filesystem::path staged_ws_dir;
  std::filesystem::path backend_url_path;
  // The address every dial uses; the file above is its saved copy.
  std::shared_ptr<BackendAddress> backend_address;
  // Serialises whole configurations.
  std::shared_ptr<std::mutex> configure_lock;
  // The ws_source slot: take out (leaving it empty), put in, look.
  std::function<WsSourceHandle()> take_ws_source;
  std::function<void(WsSourceHandle)> put_ws_source;
  std::function<bool()> ws_source_is_up;
};

struct BackendLinks {
  // The asset-sync state: none while it is not registered.
  std::function<std::optional<BackendStateView>(App&)> asset_sync_ctx_clone;
  std::function<Result<std::string, std::string>(std::string_view backend_url)> derive_ws_url;
  // The deployment backend's built-in address (a test launcher's in its place).
  std::function<std::string(App&)> built_in_backend_url;
  // The deploy channel.
  std::function<Result<WsSourceHandle, std::string>(WsSourceConfig)> start_ws_source;
  std::function<void(const WsSourceHandle&)> stop_ws_source;
  // Identity (defaults: the app's own).
  std::function<Result<records::DeviceRegistration, std::string>(App&, const std::string& backend_url)> register_device;
  std::function<Result<core::DeviceIdentity, std::string>(App&)> device_signing_key_load;
};
BackendLinks default_backend_links();

// Blocking; run it on the blocking pool. An address that cannot be saved is
// dialled all the same and answered "the address was not saved: ...".
Result<void, std::string> configure_backend(App& app, const std::string& address);
Result<WsSourceHandle, std::string> dial_ws_source(App& app, const std::string& address,
                                                   const std::filesystem::path& staging_dir);

// The hooks of one dial.
void on_ws_status_changed(App& app, const WsStatus& status);
StatusReport collect_status_report(App& app);
// `last_auth_hint` is the dial's own window.
void on_ws_auth_rejected(App& app, const std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>>& last_hint,
                         const std::shared_ptr<std::mutex>& hint_lock);

// The health probe's one-shot callback: auto-configures with `address` on the blocking pool.
std::function<void()> on_backend_healthy(App& app, std::string address);
void backend_auto_configure(App& app, const std::string& address);

// Arms the watchdog unless one is armed; it checks once, kWatchdogDelay later.
void start_ws_watchdog(App& app);
void ws_watchdog(App& app);
// Re-dials the address in use with the bearer now cached (blocking); none
// set (only the built-in one would apply): nothing is dialled.
void auth_token_ws_reconfigure(App& app);

// asset_set_backend_url: the address passed on untrimmed; null once configured.
void bind_backend_config(Dispatcher& d);

// Whether the channel address would carry the bearer in the clear: ws:// to a
// host that is not loopback (or that cannot be read as a URL).
bool ws_url_is_cleartext_remote(std::string_view ws_url);

}  // namespace quelvo::app::commands
