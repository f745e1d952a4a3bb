#include <quelvo/base/log.h>

#include <system_error>
#include <thread>

#include "commands/asset_sync/asset_sync.h"
#include "commands/cron_runner/cron_runner.h"
#include "lib/app.h"
#include "lib/shell_state.h"
#include "lib/threads.h"

namespace quelvo::app::commands {

namespace fsys = std::filesystem;

namespace {

// Keeps the order of the drain and sets one side of each outcome: the installed row or the error
// text. Later code tells success from rejection by `installed` alone.
std::vector<records::InstallOutcome> outcomes_of(std::vector<asset_sync::DrainOutcome> drained) {
  std::vector<records::InstallOutcome> out;
  for (auto& [token, result] : drained) {
    records::InstallOutcome o;
    o.source_token = token;
    if (auto* b = std::get_if<records::InstalledBundle>(&result)) o.installed = std::move(*b);
    else o.error = std::get<asset_sync::InstallError>(result).text();
    out.push_back(std::move(o));
  }
  return out;
}

// Fails only when the drain as a whole fails. A single rejected bundle is no failure here; it
// comes back as an outcome with its error.
Result<std::vector<records::InstallOutcome>, std::string> drain_source(App& app, const AssetSyncContext& ctx,
                                                                     std::shared_ptr<asset_sync::BundleSource> src) {
  auto installer = installer_for(app, ctx, std::move(src));
  auto drained = asset_sync::install_with_retry(installer);
  if (!drained) return fail(drained.error().text());
  return outcomes_of(std::move(*drained));
}

struct Counts {
  std::size_t total = 0, ok = 0;
};
Counts count(const std::vector<records::InstallOutcome>& list) {
  Counts c{list.size(), 0};
  for (const auto& o : list)
    if (o.installed) ++c.ok;
  return c;
}

// The summary and per-outcome lines of the boot drain ("boot install") and
// the loop ("asset-sync drain").
void log_outcomes(bool boot, const std::vector<records::InstallOutcome>& list) {
  const Counts c = count(list);
  if (boot)
    log::info(kAssetSyncTarget, "boot install: drained {} pending bundle(s) ({} ok, {} err)", c.total, c.ok,
              c.total - c.ok);
  else
    log::info(kAssetSyncTarget, "asset-sync drain: {} pending ({} ok, {} err)", c.total, c.ok, c.total - c.ok);
  for (const auto& o : list) {
    if (o.installed) {
      const auto& b = *o.installed;
      if (boot)
        log::info(kAssetSyncTarget, "boot install: '{}' (kind={}) -> {}", b.id, records::display_name(b.kind),
                  b.installed_path.string());
      else
        log::info(kAssetSyncTarget, "asset-sync drain: installed '{}' (kind={}) -> {}", b.id,
                  records::display_name(b.kind), b.installed_path.string());
    } else if (o.error) {
      if (boot) log::warn(kAssetSyncTarget, "boot install: '{}' rejected: {}", o.source_token, *o.error);
      else log::warn(kAssetSyncTarget, "asset-sync drain: '{}' rejected: {}", o.source_token, *o.error);
    }
  }
}

// Fails towards removal: text that doesn't parse, is no object or has no string policy gives
// false, so the bundle is wiped. The match is exact, so "Device-Bound" doesn't survive.
bool policy_survives_wipe(const std::string& caps_json) {
  auto v = json::parse(caps_json);
  if (!v || !v->is_object()) return false;
  const json::Value* p = v->find("policy");
  return p && p->is_string() && (p->as_string() == "device-bound" || p->as_string() == "device-bound-attested");
}

}  // namespace

Result<std::vector<records::InstallOutcome>, std::string> install_pending_bundles(App& app) {
  auto ctx = QUELVO_TRY(asset_sync_state(app));       // 1
  // Shared, because the boot pass and the loop may run at the same time. It is held to the end of
  // the function, so a wipe can't start between an install and its announcement.
  std::shared_lock pass(*ctx.state.install_lock);     // 2
  auto outcomes = QUELVO_TRY(drain_source(app, ctx, ctx.state.local_source));  // 3
  std::shared_ptr<WsBundleSource> ws;                 // 4
  {
    std::lock_guard lock(ctx.state.ws_source->mu);
    ws = ctx.state.ws_source->source;
  }
  if (ws && ws->source) {
    // A failure here returns at once: bundles the local drain has just installed stay installed,
    // but they are not announced, no reload follows and the caller sees only the error.
    auto more = QUELVO_TRY(drain_source(app, ctx, ws->source));
    for (auto& o : more) outcomes.push_back(std::move(o));
  }
  // The loop comes by every few seconds, so an idle pass must stop here, without a reload or
  // events.
  if (outcomes.empty()) return outcomes;  // 5
  // Runs for rejections too, since any outcome makes the list non-empty. A failed reload is only
  // logged, as the installs already stand.
  if (auto r = cron_runner_reload(app); !r)  // 6
    log::warn(kAssetSyncTarget, "asset-sync: post-install cron reload failed: {}", r.error());
  for (const auto& o : outcomes) {  // 7
    if (o.installed) {
      const auto& b = *o.installed;
      state::record_recent_event("info", "asset-sync", fmt::format("installed bundle '{}' v{}", b.id, b.version));
      json::Value payload = json::Value::object();
      payload.set("bundle_id", json::Value::from_string(b.id));
      payload.set("kind", json::Value::from_string(std::string(records::display_name(b.kind))));
      payload.set("version", json::Value::from_string(b.version));
      if (auto sent = app.emit("bundle-installed", std::move(payload)); !sent)
        log::warn(kAssetSyncTarget, "asset-sync: emit(bundle-installed) failed: {}", sent.error());
    } else if (o.error) {
      state::record_recent_event("error", "asset-sync",
                                 fmt::format("install rejected '{}': {}", o.source_token, *o.error));
    }
  }
  return outcomes;  // 8
}

void drain_pending_installs(App& app) {
  for (;;) {
    auto pass = install_pending_bundles(app);
    if (!pass) {
      log::warn(kAssetSyncTarget, "asset-sync drain failed: {}", pass.error());
    } else if (!pass->empty()) {
      log_outcomes(false, *pass);
      // The pass has returned and released install_lock, so the sweep runs outside it. A list of
      // rejections alone also leads here.
      if (auto sweep = autostart_sweep(app); !sweep)
        log::warn(kAssetSyncTarget, "asset-sync drain: post-install autostart failed: {}", sweep.error());
    }
    // Reached after a failed pass as well, so an error is retried after the same wait instead of
    // ending the loop.
    app.clock->sleep_for(std::chrono::seconds(3));
  }
}

// Returns at once. Both threads hold `app` by reference, and the loop never ends, so the
// application must outlive them.
void boot_install_drain(App& app) {
  // Its waits are its own thread's, never a runtime worker's.
  auto started = start_detached("boot-install", [&app] {
    app.clock->sleep_for(std::chrono::milliseconds(500));
    // Started before this thread's own pass, so a failure of that pass, which ends this thread,
    // still leaves the loop to try again.
    if (auto drain = start_detached("asset-sync-drain", [&app] { drain_pending_installs(app); }); !drain)
      log::error(kAssetSyncTarget, "asset-sync drain: no thread: {}", drain.error());
    auto pass = install_pending_bundles(app);
    if (!pass) {
      log::error(kAssetSyncTarget, "boot install: drain failed: {}", pass.error());
      return;
    }
    if (pass->empty()) return;
    log_outcomes(true, *pass);
    if (auto sweep = autostart_sweep(app); !sweep)
      log::warn(kAssetSyncTarget, "boot install: autostart sweep after install failed: {}", sweep.error());
  });
  if (!started) log::error(kAssetSyncTarget, "boot install: no thread: {}", started.error());
}

Result<bool, std::string> uninstall_bundle(App& app, const std::string& bundle_id) {
  auto ctx = QUELVO_TRY(asset_sync_state(app));
  auto deleted = asset_sync::remove_installed_bundle(ctx.state.bundles_dir, *ctx.state.manifest_store, bundle_id);
  if (!deleted) return fail(deleted.error().text());
  if (auto r = cron_runner_reload(app); !r)
    log::warn(kAssetSyncTarget, "asset-sync: post-uninstall cron reload failed: {}", r.error());
  return *deleted;
}

Result<std::vector<std::string>, std::string> wipe_user_bound_bundles(App& app) {
  auto ctx = QUELVO_TRY(asset_sync_state(app));
  // Waits for running passes to finish and keeps new ones out. The rows are listed after this, so
  // a bundle installed by the last pass is covered too.
  std::unique_lock wipe(*ctx.state.install_lock);
  auto rows = ctx.state.manifest_store->list_installed_bundles();
  if (!rows) return fail(rows.error().text());
  std::vector<std::string> removed;
  for (const auto& b : *rows) {
    if (policy_survives_wipe(b.capabilities_json)) {
      // Parse and lookup succeed here, because policy_survives_wipe has just found a string policy
      // in the same text.
      auto v = json::parse(b.capabilities_json);
      log::info(kAssetSyncTarget, "asset-sync: keeping persistent bundle '{}' (policy=Some(\"{}\"))", b.id,
                v->find("policy")->as_string());
      continue;
    }
    // The launcher's stop never fails; a bundle not running is no error.
    scheduling_seams(app).stop_script_by_id(app, b.id);
    // One failed removal doesn't end the wipe. It is logged, its id stays out of the answer and
    // the remaining bundles still get their turn.
    auto r = uninstall_bundle(app, b.id);
    if (!r) {
      log::error(kAssetSyncTarget, "asset-sync: wipe of '{}' failed: {}", b.id, r.error());
    } else if (*r) {
      log::info(kAssetSyncTarget, "asset-sync: wiped user-bound bundle '{}' on logout", b.id);
      removed.push_back(b.id);
    } else {
      log::warn(kAssetSyncTarget, "asset-sync: wipe asked for unknown bundle '{}'", b.id);
    }
  }
  return removed;
}

}  // namespace quelvo::app::commands
