#include <quelvo/base/log.h>
#include <quelvo/node_runner/node_runner.h>

#include <thread>

#include "commands/asset_sync/asset_sync.h"
#include "commands/compute_lifecycle.h"
#include "core/broker_stop.h"
#include "core/compute.h"
#include "core/holds.h"
#include "core/runtime_claim.h"
#include "lib/app.h"
#include "lib/threads.h"

namespace quelvo::app::commands {

SchedulingSeams default_scheduling_seams() {
  SchedulingSeams s;
  // The host launcher; without one nothing starts and nothing runs.
  s.start_script_by_id = [](App& app, const std::string& id, const std::string& path,
                            const std::optional<std::string>& caps, const std::optional<std::string>& session,
                            const std::string& caller) -> Result<std::pair<std::string, bool>, std::string> {
    auto r = app.node_runner.get();
    if (!r) return fail(std::string("host launcher not available in this build"));
    node_runner::StartScriptByIdRequest req{id, path, session, caps, caller};
    auto out = node_runner::start_script_by_id(*r, req);
    if (!out) return fail(out.error());
    return std::pair{out->script_id, out->already_running};
  };
  s.stop_script_by_id = [](App& app, const std::string& id) {
    if (auto r = app.node_runner.get()) (void)node_runner::stop_script_by_id(*r, id);
  };
  s.stops_asked = [](App& app, const std::string& id) -> std::uint64_t {
    auto r = app.node_runner.get();
    return r ? node_runner::stops_asked(*r, id) : 0;
  };
  s.list_running_scripts = [](App& app) {
    std::vector<std::string> ids;
    if (auto r = app.node_runner.get())
      for (const auto& h : node_runner::list_running_scripts(*r).running) ids.push_back(h.script_id);
    return ids;
  };
  s.compute_state_get = [](App& app) -> Result<json::Value, std::string> {
    auto r = app.node_runner.get();
    if (!r) return fail(std::string("host launcher not available in this build"));
    return node_runner::compute_state_get(*r);
  };
  // Compute control; without it the node-manager gates hold the bundle down.
  s.pairing_removed = [](App& app) {
    auto c = app.compute.get();
    return c && pairing_removed(*c);
  };
  s.user_intent_is_start = [](App& app) {
    auto c = app.compute.get();
    return c && user_intent_is_start(*c);
  };
  s.is_remote_stop_pending = [](App& app) {
    auto c = app.compute.get();
    return c && is_remote_stop_pending(*c);
  };
  s.hold_in_force = [](App& app) -> std::optional<std::string> {
    auto c = app.compute.get();
    if (!c) return std::nullopt;
    if (core::read_hold(*c).kind == core::HoldKind::None) return std::nullopt;
    // The name of the hold read again, as the line shows it.
    return core::hold_name(core::read_hold(*c));
  };
  s.recheck_runtime_claim = [](App& app) {
    auto lease = app.lease.get();
    return !lease || core::recheck_runtime_claim(*lease);
  };
  s.announce_runtime_claim = [](App& app, const std::string& id) {
    if (auto lease = app.lease.get()) core::claim_runtime_in_background(lease, id, core::StartCause::BootResume);
  };
  s.load_model_manifest = [](App&) -> Result<std::optional<std::vector<ManifestModel>>, std::string> {
    return fail(std::string("model manifest reader not available in this build"));
  };
  s.start_health_probe = [](App&, const std::filesystem::path&, const std::string&) {};
  s.spawn = [](std::function<void()> task) {
    if (auto started = start_detached("asset-sync-task", std::move(task)); !started)
      log::error(kAssetSyncTarget, "asset-sync: a background task did not start: {}", started.error());
  };
  return s;
}

SchedulingSeams& scheduling_seams(App& app) {
  if (auto s = app.scheduling.get()) return *s;
  (void)app.scheduling.fill(std::make_shared<SchedulingSeams>(default_scheduling_seams()));
  return *app.scheduling.get();
}

}  // namespace quelvo::app::commands
