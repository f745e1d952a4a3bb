#include "commands/scheduling_assembly.h"

#include <quelvo/asset_sync/asset_sync.h>
#include <quelvo/base/json.h>
#include <quelvo/model_fetch/model_fetch.h>

#include "commands/asset_sync/asset_sync.h"
#include "commands/backend_config.h"
#include "commands/health_probe.h"
#include "commands/model_weights.h"
#include "commands/scheduling_links.h"
#include "commands/session_restart/session_restart.h"
#include "context/config.h"
#include "core/llm/registry.h"
#include "lib/app.h"
#include "lib/paths.h"

namespace quelvo::app::commands {
namespace {

namespace as = asset_sync;

// Both enumerations are matched by hand: a kind without a case here would leave out.kind at its
// default.
WsStatus status_of(const as::WsState& s) {
  WsStatus out;
  switch (s.kind) {
    case as::WsState::Kind::connecting: out.kind = WsStatus::Kind::connecting; break;
    case as::WsState::Kind::connected: out.kind = WsStatus::Kind::connected; break;
    case as::WsState::Kind::disconnected: out.kind = WsStatus::Kind::disconnected; break;
    case as::WsState::Kind::stopped: out.kind = WsStatus::Kind::stopped; break;
  }
  out.reason = s.reason;
  out.backoff_secs = s.backoff_secs;
  out.reconnect_attempts = s.reconnect_attempts;
  // Goes through the library's own serializer, so this JSON agrees with what status_json gives for
  // the same state. Text that does not parse becomes an empty object.
  auto parsed = json::parse(as::serialize_ws_status(s));
  out.json = parsed ? std::move(*parsed) : json::Value::object();
  return out;
}

// Copies the fields whatever the kind, leaving it to the receiver to use those that matter for it.
LifecycleOp op_of(const as::LifecycleOp& o) {
  LifecycleOp out;
  switch (o.kind) {
    case as::LifecycleOp::Kind::undeploy: out.kind = LifecycleOp::Kind::undeploy; break;
    case as::LifecycleOp::Kind::script_stop: out.kind = LifecycleOp::Kind::script_stop; break;
    case as::LifecycleOp::Kind::script_restart: out.kind = LifecycleOp::Kind::script_restart; break;
    case as::LifecycleOp::Kind::set_autostart: out.kind = LifecycleOp::Kind::set_autostart; break;
  }
  out.bundle_id = o.bundle_id;
  out.script_id = o.script_id;
  out.envelope_nonce = o.envelope_nonce;
  out.enabled = o.enabled;
  return out;
}

// The channel as the install pass and the page see it: its bundles and its state.
Result<WsSourceHandle, std::string> start_channel(WsSourceConfig c) {
  as::WsSourceConfig d;
  d.ws_url = std::move(c.ws_url);
  d.staging_dir = std::move(c.staging_dir);
  d.backoff_schedule_secs = std::move(c.backoff_schedule_secs);
  d.device_id = std::move(c.device_id);
  d.device_signing_key_b64 = std::move(c.device_signing_key_b64);
  d.bearer = std::move(c.bearer);
  d.app_version = std::move(c.app_version);
  d.app_platform = std::move(c.app_platform);
  d.app_semver = std::move(c.app_semver);
  d.status_interval = c.status_interval;
  d.ca_file = std::move(c.ca_file);
  if (c.on_ws_status_changed)
    d.on_ws_status_changed = [hook = std::move(c.on_ws_status_changed)](const as::WsState& s) { hook(status_of(s)); };
  if (c.collect_status_report)
    d.collect_status_report = [hook = std::move(c.collect_status_report)] {
      StatusReport r = hook();
      as::StatusReport out;
      out.installed_bundles = std::move(r.installed_bundles);
      out.running_scripts = std::move(r.running_scripts);
      out.free_memory_mb = r.free_memory_mb;
      out.battery_pct = r.battery_pct;
      out.free_storage_mb = r.free_storage_mb;
      return out;
    };
  if (c.on_lifecycle_op)
    d.on_lifecycle_op = [hook = std::move(c.on_lifecycle_op)](as::LifecycleOp o) { hook(op_of(o)); };
  d.on_ws_auth_rejected = std::move(c.on_ws_auth_rejected);
  if (c.bundle_installed)
    d.bundle_installed = [hook = std::move(c.bundle_installed)](std::string_view id) { return hook(std::string(id)); };
  d.envelope_verifier.key = c.verification_key;
  d.envelope_verifier.replay_log = std::move(c.replay_log);
  auto started = as::start_ws_source(std::move(d));
  if (!started) return fail(started.error().text());
  auto held = std::make_shared<WsBundleSource>();
  std::shared_ptr<as::WebSocketBundleSource> source = std::move(*started);
  held->source = source;
  held->status_json = [weak = std::weak_ptr<as::WebSocketBundleSource>(source)] {
    auto s = weak.lock();
    auto parsed = json::parse(as::serialize_ws_status(s ? as::ws_state_snapshot(*s) : as::WsState::stopped()));
    return parsed ? std::move(*parsed) : json::Value::object();
  };
  held->reconnect_attempts = [weak = std::weak_ptr<as::WebSocketBundleSource>(source)]() -> std::uint32_t {
    auto s = weak.lock();
    return s ? as::ws_reconnect_attempts(*s) : 0;
  };
  return WsSourceHandle(held);
}

void stop_channel(const WsSourceHandle& h) {
  auto held = std::static_pointer_cast<WsBundleSource>(h);
  if (!held) return;
  // The outer cast relies on where the handle came from, but the source is held by a more general
  // type, so this one is checked; another kind of source is left alone.
  if (auto ws = std::dynamic_pointer_cast<as::WebSocketBundleSource>(held->source)) as::stop_ws_source(*ws);
}

// Empty until the asset sync state exists. The closures share one slot with that state and lock
// its mutex, so a change through the view is seen there too.
std::optional<BackendStateView> backend_view(App& app) {
  auto ctx = asset_sync_state(app);
  if (!ctx) return std::nullopt;
  const AssetSyncState& s = ctx->state;
  BackendStateView v;
  v.staged_ws_dir = s.staged_ws_dir;
  v.backend_url_path = s.backend_url_path;
  v.backend_address = s.backend_address;
  v.configure_lock = s.configure_lock;
  auto slot = s.ws_source;
  // Moves the channel out under the lock, so of two callers only one receives it and the other
  // gets null. The lock is released on return, before the caller can stop the channel.
  v.take_ws_source = [slot]() -> WsSourceHandle {
    std::lock_guard lock(slot->mu);
    auto taken = std::move(slot->source);
    slot->source.reset();
    return taken;
  };
  // Replaces what the slot holds without stopping it; take and stop the old channel first.
  v.put_ws_source = [slot](WsSourceHandle h) {
    std::lock_guard lock(slot->mu);
    slot->source = std::static_pointer_cast<WsBundleSource>(h);
  };
  v.ws_source_is_up = [slot] {
    std::lock_guard lock(slot->mu);
    return slot->source != nullptr;
  };
  return v;
}

}  // namespace

void connect_scheduling(App& app) {
  SchedulingLinks& links = app.scheduling_links;
  links.manifest_store = [](App& a) -> std::shared_ptr<as::ManifestStore> {
    auto ctx = asset_sync_state(a);
    return ctx ? ctx->state.manifest_store : nullptr;
  };
  links.uninstall_bundle = [](App& a, const std::string& id) { return uninstall_bundle(a, id); };
  links.autostart_sweep = [](App& a) -> Result<void, std::string> {
    auto swept = autostart_sweep(a);
    if (!swept) return fail(swept.error());
    return {};
  };
  links.bundle_channel = [](std::string_view id) { return std::string(bundle_channel(id)); };
  // Reduces each winning row to its id, copied so that the map does not point into rows.
  links.channel_winners = [](const std::vector<records::InstalledBundle>& rows) {
    std::map<std::string, std::string> out;
    for (const auto& [channel, winner] : channel_winners(rows)) out.emplace(channel, winner.id);
    return out;
  };

  BackendLinks& backend = app.backend;
  backend.asset_sync_ctx_clone = backend_view;
  backend.derive_ws_url = [](std::string_view url) { return derive_ws_url(url); };
  // The override wins when set; neither the saved file nor the address in use is consulted.
  backend.built_in_backend_url = [](App& a) {
    return a.deployment_backend_override.value_or(std::string(config::deployment_backend()));
  };
  backend.start_ws_source = start_channel;
  backend.stop_ws_source = stop_channel;

  SchedulingSeams& seams = scheduling_seams(app);
  seams.start_health_probe = [](App& a, const std::filesystem::path& data_dir, const std::string& url) {
    start_health_probe(a, data_dir, url, on_backend_healthy(a, url));
  };
  seams.load_model_manifest = [](App& a) -> Result<std::optional<std::vector<ManifestModel>>, std::string> {
    auto manifest = load_model_manifest(a);
    if (!manifest) return fail(manifest.error());
    // No manifest is a success with an empty optional, distinct from a failed load and from a
    // manifest that lists no models.
    if (!*manifest) return std::optional<std::vector<ManifestModel>>();
    // Presence from <data>/models itself: the boot publishes before the
    // model weights state exists.
    auto data = paths::resolve_data_dir();
    std::vector<ManifestModel> out;
    for (const auto& e : (*manifest)->models) {
      ManifestModel m;
      m.model = records::BundleModel{e.model_id, e.filename, e.repo, e.revision, e.size_bytes};
      // Without a data folder each model is still listed, as not on disk; data is tested first
      // because the right side dereferences it.
      m.on_disk = data && model_fetch::model_file_installed(*data / "models", e);
      out.push_back(std::move(m));
    }
    return std::optional(std::move(out));
  };

  app.seams().publish_model_manifest = [](App& a) { return core::llm::publish_model_manifest(a); };
  app.seams().model_registry_restart = [](App& a) { model_registry_restart(a); };
  app.seams().restart_after_session_change = [](App& a, const std::string& cause, const std::string& event) {
    restart_after_session_change(a, cause, event);
  };
}

}  // namespace quelvo::app::commands
