#include <quelvo/base/log.h>
#include <quelvo/base/url.h>
#include <quelvo/signed_payload/pinned_key.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "commands/asset_sync/asset_sync.h"
#include "context/config.h"
#include "lib/app.h"
#include "lib/paths.h"

namespace quelvo::app::commands {

namespace fsys = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A view for the diagnostics over the registered record.
std::shared_ptr<const AssetSyncView> diagnostics_view(App& app, const AssetSyncState& s) {
  auto v = std::make_shared<AssetSyncView>();
  auto store = s.manifest_store;
  v->list_installed = [store]() -> Result<std::vector<AssetSyncView::Installed>, std::string> {
    auto rows = store->list_installed_bundles();
    if (!rows) return fail(rows.error().text());
    std::vector<AssetSyncView::Installed> out;
    for (const auto& b : *rows)
      out.push_back({b.id, b.version, b.installed_path,
                     std::chrono::system_clock::time_point(std::chrono::seconds(b.installed_at.seconds))});
    return out;
  };
  auto slot = s.ws_source;
  v->ws_state_snapshot = [slot]() -> std::optional<AssetSyncView::WsReading> {
    std::shared_ptr<WsBundleSource> src;
    {
      std::lock_guard lock(slot->mu);
      src = slot->source;
    }
    if (!src || !src->status_json) return std::nullopt;
    json::Value st = src->status_json();
    AssetSyncView::WsReading r;
    const json::Value* kind = st.find("kind");
    std::string k = kind && kind->is_string() ? kind->as_string() : "stopped";
    r.state = k == "connecting"     ? AssetSyncView::WsState::connecting
              : k == "connected"    ? AssetSyncView::WsState::connected
              : k == "disconnected" ? AssetSyncView::WsState::disconnected
                                    : AssetSyncView::WsState::stopped;
    if (const json::Value* reason = st.find("reason"); reason && reason->is_string()) r.reason = reason->as_string();
    return r;
  };
  v->ws_reconnect_attempts = [slot]() -> std::uint32_t {
    std::shared_ptr<WsBundleSource> src;
    {
      std::lock_guard lock(slot->mu);
      src = slot->source;
    }
    return src && src->reconnect_attempts ? src->reconnect_attempts() : 0;
  };
  v->backend_address = [address = s.backend_address] { return address->address(); };
  v->wipe_user_bound_bundles = [&app] { return wipe_user_bound_bundles(app); };
  return v;
}

}  // namespace

AssetSyncState asset_sync_ctx_clone(const AssetSyncState& s) { return s; }

Result<void, std::string> init_asset_sync(App& app) {
  if (app.asset_sync.filled()) return {};  // 1
  if (!app.signed_payload.get())           // 2
    return fail(std::string("signed-payload state not initialised; init_signed_payload must run first"));
  auto data = paths::resolve_data_dir();  // 3
  if (!data) return fail(data.error());
  const fsys::path staged = *data / asset_sync::kLocalStagingDir;  // 4
  const fsys::path staged_ws = *data / ".staged-ws";
  const fsys::path bundles = *data / "bundles";
  std::error_code ec;
  fsys::create_directories(bundles, ec);  // 5
  if (ec) return fail(ec.message());
  auto local = asset_sync::LocalBundleSource::create(staged, *app.clock);  // 6
  if (!local) return fail(local.error().text());
  auto store = asset_sync::open_manifest_database(*data / "tavro_runtime.db");  // 7
  if (!store) return fail(store.error().text());

  // Before any install or start: what a kill cut short is put back in step
  // with the rows (the sweep refuses what cannot be).
  (void)asset_sync::settle_installed_folders(bundles, **store);

  auto state = std::make_shared<AssetSyncState>();  // 8
  state->staged_ws_dir = staged_ws;
  state->bundles_dir = bundles;
  state->backend_url_path = *data / "backend_url.txt";
  state->backend_address = BackendAddress::read(state->backend_url_path);
  state->local_source = std::move(*local);
  state->ws_source = std::make_shared<WsSourceSlot>();
  state->manifest_store = std::shared_ptr<asset_sync::ManifestStore>(std::move(*store));
  state->install_lock = std::make_shared<std::shared_mutex>();
  state->configure_lock = std::make_shared<std::mutex>();

  auto address =
      state->backend_address->to_use(app.deployment_backend_override.value_or(std::string(config::deployment_backend())));  // 9
  if (!app.asset_sync.fill(state)) return {};                // 10: a racing call registered first
  // The runtime database lives in the data folder: a purge removes it under
  // the open connection, which must not go on writing into the deleted file.
  app.purge_hooks.add(
      reopening_hook("the manifest store", std::weak_ptr<asset_sync::ManifestStore>(state->manifest_store)));
  app.seams().asset_sync_state = [view = diagnostics_view(app, *state)](App&) { return view; };
  log::info(kAssetSyncTarget, "asset-sync initialised (staged={}, ws_staged={}, bundles={})",  // 11
            staged.string(), staged_ws.string(), bundles.string());
  if (address) scheduling_seams(app).start_health_probe(app, *data, *address);  // 12
  return {};                                                                       // 13
}

Result<AssetSyncContext, std::string> asset_sync_state(App& app) {
  auto s = app.asset_sync.get();
  if (!s) return fail(std::string(kAssetSyncMissing));
  auto sp = app.signed_payload.get();
  if (!sp) return fail(std::string(signed_payload::kStateMissing));
  return AssetSyncContext{asset_sync_ctx_clone(*s), std::move(sp)};
}

std::optional<std::string> load_backend_url(const fsys::path& backend_url_path) {
  return load_backend_url(backend_url_path, std::nullopt);
}

std::optional<std::string> load_backend_url(const fsys::path& backend_url_path,
                                            const std::optional<std::string>& built_in) {
  return BackendAddress::read(backend_url_path)->to_use(built_in.value_or(std::string(config::deployment_backend())));
}

std::shared_ptr<BackendAddress> BackendAddress::read(const fsys::path& backend_url_path) {
  std::optional<std::string> address;
  std::ifstream in(backend_url_path, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (in.good() || in.eof()) {
      const std::string all = text.str();
      auto t = trim(all);
      if (!t.empty()) address = std::string(t);
    }
  }
  std::error_code ec;
  const bool stopped = fsys::exists(backend_url_path.parent_path() / "backend_url.stopped", ec);
  return std::make_shared<BackendAddress>(std::move(address), stopped);
}

void BackendAddress::set(std::string address) {
  std::lock_guard lock(mu_);
  address_ = std::move(address);
  stopped_ = false;
}

void BackendAddress::clear() {
  std::lock_guard lock(mu_);
  address_.reset();
  stopped_ = true;
}

std::optional<std::string> BackendAddress::address() const {
  std::lock_guard lock(mu_);
  return address_;
}

std::optional<std::string> BackendAddress::to_use(const std::string& built_in) const {
  std::lock_guard lock(mu_);
  if (address_) return address_;
  if (stopped_) return std::nullopt;
  return built_in;
}

Result<std::string, std::string> derive_ws_url(std::string_view backend_url) {
  std::string_view t = trim(backend_url);
  while (t.ends_with('/')) t.remove_suffix(1);
  std::string out;
  if (t.starts_with("ws://") || t.starts_with("wss://")) out = std::string(t);
  else if (t.starts_with("https://")) out = "wss://" + std::string(t.substr(8));
  else if (t.starts_with("http://")) out = "ws://" + std::string(t.substr(7));
  else out = "ws://" + std::string(t);
  if (!out.ends_with("/node/ws")) out += "/node/ws";
  if (auto parsed = url::parse(out); !parsed)
    return fail(fmt::format("derived WSS URL is malformed: {} (input={})", parsed.error().message, backend_url));
  return out;
}

bool ws_source_is_up(App& app) {
  auto s = app.asset_sync.get();
  if (!s) return false;
  const auto deadline = app.clock->monotonic() + std::chrono::milliseconds(250);
  for (;;) {
    std::unique_lock lock(s->ws_source->mu, std::try_to_lock);
    if (lock.owns_lock()) return s->ws_source->source != nullptr;
    if (app.clock->monotonic() >= deadline) {
      log::warn(kAssetSyncTarget, "asset-sync: ws_source busy for 250ms — reporting no source to re-dial");
      return false;
    }
    app.clock->sleep_for(std::chrono::milliseconds(5));
  }
}

asset_sync::Installer installer_for(App& app, const AssetSyncContext& ctx,
                                    std::shared_ptr<asset_sync::BundleSource> source) {
  asset_sync::Installer in;
  in.bundles_root = ctx.state.bundles_dir;
  auto key = app.verification_key.get();
  in.verification_key = key ? *key : signed_payload::built_in_bundle_verification_key();
  in.replay_log = ctx.signed_payload->replay_log;
  in.manifest_store = ctx.state.manifest_store;
  in.source = std::move(source);
  in.clock = app.clock;
  return in;
}

}  // namespace quelvo::app::commands
