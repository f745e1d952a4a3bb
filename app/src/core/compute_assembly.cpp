#include "core/compute_assembly.h"

#include <quelvo/base/log.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/shell/plugins.h>

#include <cstdlib>
#include <system_error>

#include "commands/asset_sync/asset_sync.h"
#include "context/config.h"
#include "auth_refresh/auth_refresh.h"
#include "core/compute.h"
#include "core/device_snapshot.h"
#include "core/runtime_claim.h"
#include "core/runtime_watch.h"
#include "lib/app.h"
#include "lib/paths.h"

namespace quelvo::app::core {

void assemble_compute(App& app) {
  ComputeDeps d;
  d.runtime = &app.runtime();
  d.data_dir = [] { return std::optional<std::filesystem::path>(paths::data_dir()); };
  d.local_data_dir = []() -> Result<std::filesystem::path, std::string> { return paths::local_data_dir(); };
  d.session.current_session_blob = [&app] { return app.seams().current_session_blob(app); };
  d.session.session_access_token = [&app] { return app.seams().session_access_token(app); };
  d.session.recently_cleared_token = [&app] { return app.seams().recently_cleared_session(app); };
  d.device_snapshot_for_start = [&app](const std::string& bundle) { device_snapshot_for_start(app, bundle); };
  d.emit = [&app](const std::string& event, json::Value payload) { (void)app.emit(event, std::move(payload)); };
  d.show_notice = [](const std::string& title, const std::string& body) {
    shell::show_notice(std::string(config::kProductName), title, body);
  };
  d.default_broker_base = app.task_broker_override.value_or(std::string(config::task_broker_url()));
  d.app_name = std::string(config::kProductName);
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) d.own_exe_dir = self.parent_path();
  d.host_read_only_dirs = node_runner::default_host_read_only_dirs();
  // Bundle delivery's folder and manifest, once its state is registered at boot.
  d.bundles.bundles_root = [&app]() -> std::optional<std::filesystem::path> {
    auto ctx = commands::asset_sync_state(app);
    if (!ctx) return std::nullopt;
    return ctx->state.bundles_dir;
  };
  d.bundles.list_installed_bundles = [&app]() -> Result<std::vector<InstalledBundle>, std::string> {
    auto ctx = commands::asset_sync_state(app);
    if (!ctx) return fail(ctx.error());
    auto rows = ctx->state.manifest_store->list_installed_bundles();
    if (!rows) return fail(rows.error().text());
    std::vector<InstalledBundle> out;
    for (const auto& r : *rows) {
      InstalledBundle b{r.id, std::string(records::wire_name(r.kind)), r.installed_path, r.capabilities_json};
      if (r.kind == records::BundleKind::node_script) {
        // The folder a start takes: the current layout's when it is there.
        std::error_code dir_ec;
        const std::filesystem::path current = ctx->state.bundles_dir / "scripts" / r.id;
        const bool plain = commands::bundle_id_is_plain(r.id);
        b.not_its_deploy = asset_sync::installed_folder_mismatch(
            plain && std::filesystem::is_directory(current, dir_ec) ? current : r.installed_path, r);
      }
      out.push_back(std::move(b));
    }
    return out;
  };
  // The lease's calls reach the lease once it is there.
  d.lease.note_user_gesture = [&app] {
    if (auto lease = app.lease.get()) note_user_gesture(*lease);
  };
  d.lease.claim_runtime_in_background = [&app](const std::string& id, StartCause cause) {
    if (auto lease = app.lease.get()) claim_runtime_in_background(lease, id, cause);
  };
  d.lease.release_after_stop = [&app] {
    if (auto lease = app.lease.get()) release_after_stop(lease);
  };
  d.lease.release_within = [&app](std::chrono::milliseconds limit) {
    if (auto lease = app.lease.get()) release_within(lease, limit);
  };
  auto compute = std::make_shared<Compute>(std::move(d));
  app.compute.fill(compute);

  LeaseDeps l;
  l.compute = compute;
  l.stored_access_token = [&app] { return auth_refresh::compute_access_token(app); };
  l.base_url = [&app] {
    return backend_base_url(std::getenv("QUELVO_BACKEND_URL"),
                            app.api_service_override ? std::string_view(*app.api_service_override) : config::api_service());
  };
  app.lease.fill(std::make_shared<LeaseState>(std::move(l)));
}

}  // namespace quelvo::app::core
