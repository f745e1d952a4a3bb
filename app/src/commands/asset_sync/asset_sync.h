#pragma once
// Bundle scheduling's record and the work on it: the shared state every
// asset operation starts from (folders, local source, the deploy channel's
// source slot, manifest store, install and configure locks), the backend
// address rules, the install passes and their drain, the removals, the
// autostart sweep with its crash breaker, and the asset commands.

#include <quelvo/asset_sync/asset_sync.h>
#include <quelvo/base/json.h>
#include <quelvo/base/result.h>
#include <quelvo/records/asset_bundle.h>
#include <quelvo/records/bundles.h>
#include <quelvo/records/models.h>
#include <quelvo/signed_payload/commands.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::app {
class App;
class Dispatcher;
}  // namespace quelvo::app

namespace quelvo::app::commands {

inline constexpr std::string_view kAssetSyncTarget = "quelvo_app_ui_lib::commands::asset_sync";
inline constexpr std::string_view kAssetSyncMissing = "asset-sync state not initialised";

// ------------------------------------------------------------------ the record

// The running deploy channel's source as bundle scheduling holds it: its
// pending bundles for the install pass and its state as the page shows it.
// The deploy channel fills one of these when it dials.
struct WsBundleSource {
  std::shared_ptr<asset_sync::BundleSource> source;
  // The channel's state in its JSON form ({"kind":"connected"}, ...).
  std::function<json::Value()> status_json;
  // The source's own count of failed connections since its last success, in
  // every state (the JSON form carries it only while disconnected).
  std::function<std::uint32_t()> reconnect_attempts;
};

// The slot of the running deploy channel's source; its lock is held only to
// look at, take out or put in the reference.
struct WsSourceSlot {
  std::mutex mu;
  std::shared_ptr<WsBundleSource> source;  // guarded by mu
};

// The backend address in use: the one the last configuration set, saved or
// not (a full disk), or, before any, what backend_url.txt and its stop
// marker held at start. Every dial reads it here; the file is only its saved
// copy, read once.
class BackendAddress {
 public:
  BackendAddress() = default;
  BackendAddress(std::optional<std::string> address, bool stopped) : address_(std::move(address)), stopped_(stopped) {}
  // backend_url.txt trimmed (none when missing, unreadable or blank) and
  // whether backend_url.stopped is there.
  static std::shared_ptr<BackendAddress> read(const std::filesystem::path& backend_url_path);

  void set(std::string address);
  void clear();
  // The address set; none when none is, whatever the default.
  std::optional<std::string> address() const;
  // The boot rules over it: the address set, none after a stop, else `built_in`.
  std::optional<std::string> to_use(const std::string& built_in) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> address_;  // guarded by mu_
  bool stopped_ = false;                // guarded by mu_
};

// Copies share the sources, store, slot, address and locks.
struct AssetSyncState {
  std::filesystem::path staged_ws_dir;
  std::filesystem::path bundles_dir;
  std::filesystem::path backend_url_path;
  std::shared_ptr<BackendAddress> backend_address;
  std::shared_ptr<asset_sync::LocalBundleSource> local_source;
  std::shared_ptr<WsSourceSlot> ws_source;
  std::shared_ptr<asset_sync::ManifestStore> manifest_store;
  // Install passes shared, the sign-out wipe exclusive.
  std::shared_ptr<std::shared_mutex> install_lock;
  // Serialises whole backend configurations.
  std::shared_ptr<std::mutex> configure_lock;
};

// A copy of the registered record with the signed-payload state.
struct AssetSyncContext {
  AssetSyncState state;
  std::shared_ptr<signed_payload::SignedPayloadState> signed_payload;
};

// Registers the record once; a second call does nothing.
Result<void, std::string> init_asset_sync(App& app);
Result<AssetSyncContext, std::string> asset_sync_state(App& app);
AssetSyncState asset_sync_ctx_clone(const AssetSyncState& s);

// The address to use: the stored one, none after a stop, else the built-in one.
std::optional<std::string> load_backend_url(const std::filesystem::path& backend_url_path);
// The same with a test launcher's address in place of the built-in one.
std::optional<std::string> load_backend_url(const std::filesystem::path& backend_url_path,
                                            const std::optional<std::string>& built_in);
Result<std::string, std::string> derive_ws_url(std::string_view backend_url);
// Whether a deploy-channel source is in the slot; false after 250 ms of a busy slot.
bool ws_source_is_up(App& app);

// The installer over `source` with the record's folders, store and the
// managed verification key.
asset_sync::Installer installer_for(App& app, const AssetSyncContext& ctx,
                                    std::shared_ptr<asset_sync::BundleSource> source);

// ------------------------------------------------- neighbours, reached by seam

// One entry of the signed model manifest with whether its file is on disk.
struct ManifestModel {
  records::BundleModel model;
  bool on_disk = false;
};

// The calls out of bundle scheduling into the launcher, compute control, the
// runtime lease, the bundle session and the model manifest. Filled from the
// application's own subsystems on first use; tests put scripted ones in.
struct SchedulingSeams {
  std::function<Result<std::pair<std::string, bool>, std::string>(App&, const std::string& id,
                                                                    const std::string& path,
                                                                    const std::optional<std::string>& caps,
                                                                    const std::optional<std::string>& session,
                                                                    const std::string& caller)>
      start_script_by_id;  // (id, already running) or the launcher's error text
  std::function<void(App&, const std::string& id)> stop_script_by_id;
  std::function<std::vector<std::string>(App&)> list_running_scripts;
  // Stops of the id's hosts asked for so far, by anyone; it only grows.
  std::function<std::uint64_t(App&, const std::string& id)> stops_asked;
  std::function<Result<json::Value, std::string>(App&)> compute_state_get;
  std::function<bool(App&)> pairing_removed;
  std::function<bool(App&)> user_intent_is_start;
  std::function<bool(App&)> is_remote_stop_pending;
  // The hold's name while one is in force; none without a hold.
  std::function<std::optional<std::string>(App&)> hold_in_force;
  std::function<bool(App&)> recheck_runtime_claim;
  std::function<void(App&, const std::string& id)> announce_runtime_claim;
  // The signed model manifest's entries; none when there is no manifest.
  std::function<Result<std::optional<std::vector<ManifestModel>>, std::string>(App&)> load_model_manifest;
  // Starts the backend's health probe for `backend_url` (backend
  // configuration fills it; without it no probe runs and nothing dials).
  std::function<void(App&, const std::filesystem::path& data_dir, const std::string& backend_url)>
      start_health_probe;
  // Runs a crash guard or a scheduled loop: a detached thread of its own.
  std::function<void(std::function<void()>)> spawn;
};
SchedulingSeams default_scheduling_seams();
// The application's seams, made on first use.
SchedulingSeams& scheduling_seams(App& app);

// ------------------------------------------------------------- install passes

Result<std::vector<records::InstallOutcome>, std::string> install_pending_bundles(App& app);
// Starts its own thread: 500 ms, the drain loop, one pass, then the sweep.
void boot_install_drain(App& app);
Result<bool, std::string> uninstall_bundle(App& app, const std::string& bundle_id);
Result<std::vector<std::string>, std::string> wipe_user_bound_bundles(App& app);
// A pass, then 3 s, for the life of the process; on the calling thread.
void drain_pending_installs(App& app);

// --------------------------------------------------------------- the sweep

std::string_view bundle_channel(std::string_view id);
bool is_node_manager(std::string_view id);
struct ChannelWinner {
  std::string id;
  std::int64_t installed_at = 0;  // Unix seconds
};
std::map<std::string, ChannelWinner, std::less<>> channel_winners(const std::vector<records::InstalledBundle>& list);

// The capabilities text a bundle host gets: `script` (or an empty object)
// with "privileged", keys sorted at every level, compact; none when it
// cannot be written.
std::optional<std::string> start_caps_text(const records::AssetBundleCapabilities& caps);

// The entry file of a bundle: `content/<entry>` under `root`, where the
// entry is relative, has no "..", no NUL, and, links resolved, stays inside
// `content`. None otherwise or when it is no regular file.
std::optional<std::filesystem::path> checked_entry(const std::filesystem::path& bundle_root,
                                                   const std::string& entry);
// A bundle id that is one plain path component.
bool bundle_id_is_plain(std::string_view id);

Result<std::vector<std::string>, std::string> autostart_sweep(App& app);
// Four seconds after a start: a crash row when the host is gone and no stop
// was asked for since `stops_before` was read, just before the start.
void record_autostart_crash(App& app, const std::string& bundle_id, std::uint64_t stops_before);

// ----------------------------------------------------------------- commands

void bind_asset_sync(Dispatcher& d);

}  // namespace quelvo::app::commands
