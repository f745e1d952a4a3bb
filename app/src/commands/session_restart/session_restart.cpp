/*
 * Picks the node managers out of the running scripts, stops them, then runs one autostart sweep to
 * start what should run. With none running it only logs, since the next start picks up the changed
 * session anyway. The worker change and the model list change both go through this path and differ
 * only in the wording of their log lines.
 */
#include "commands/session_restart/session_restart.h"

#include <quelvo/base/log.h>

#include "commands/asset_sync/asset_sync.h"
#include "commands/compute_lifecycle.h"
#include "commands/cron_runner/cron_runner.h"
#include "lib/app.h"

namespace quelvo::app::commands {

void restart_after_session_change(App& app, std::string_view cause, std::string_view event) {
  auto& seams = scheduling_seams(app);
  // The launcher's listing does not fail (an unusable registry lists as empty).
  std::vector<std::string> managers;
  for (auto& id : seams.list_running_scripts(app))
    if (is_node_manager_id(id)) managers.push_back(std::move(id));
  if (managers.empty()) {
    log::info(kBundleSessionRestartTarget, "bundle_session: {}; no node-manager running, the next start reads the new blob",
              event);
    return;
  }
  log::info(kBundleSessionRestartTarget, "bundle_session: {}; restarting {} node-manager bundle(s)", event,
            managers.size());
  // All are stopped before the single sweep, so the sweep decides with none of them still up, and
  // may start fewer than were stopped.
  for (const auto& id : managers) seams.stop_script_by_id(app, id);
  auto swept = autostart_sweep(app);
  if (!swept) {
    log::warn(kBundleSessionRestartTarget, "bundle_session: autostart sweep after {} failed: {}", cause, swept.error());
  } else if (!swept->empty()) {
    log::info(kBundleSessionRestartTarget, "bundle_session: {} restarted {} bundle(s): {}", cause, swept->size(),
              id_list(*swept));
  } else {
    // An empty sweep is a success without starts, yet the node is now down, hence a warning.
    log::warn(kBundleSessionRestartTarget,
              "bundle_session: node-manager stopped for {} but the autostart sweep started nothing — a gate is holding "
              "it down (intent=Stop, removed, consent or the crash breaker). It comes back on the next Start.",
              cause);
  }
}

void note_worker_change(App& app, const std::optional<std::string>& old_worker,
                        const std::optional<std::string>& new_worker) {
  // An absent old worker and a new one "w2" give "worker changed ((none) → w2)".
  const std::string event =
      fmt::format("worker changed ({} → {})", old_worker.value_or("(none)"), new_worker.value_or("(none)"));
  restart_after_session_change(app, "the worker change", event);
}

void model_registry_restart(App& app) {
  restart_after_session_change(app, "the model registry update", "model weights updated session.models");
}

}  // namespace quelvo::app::commands
