/*
 * Every order runs as one straight pass with nothing returned to the caller. on_lifecycle_op moves
 * it onto the blocking pool, and handle_lifecycle_op fetches the manifest store and picks one
 * handler by kind. The handlers act through the replaceable functions in app.scheduling_links and
 * log what fails. A failed stop does not end an order, but a failed or empty autostart write does.
 * Only a stop order consults the running list and the channel winner, to decide whether a remote
 * stop is noted.
 */
#include "commands/lifecycle_orders.h"

#include <quelvo/base/json.h>
#include <quelvo/base/log.h>

#include <algorithm>

#include "commands/compute_lifecycle.h"
#include "commands/scheduling_links.h"
#include "lib/app.h"
#include "lib/runtime.h"

namespace quelvo::app::commands {

namespace {

constexpr std::string_view T = kAssetSyncTarget;

void undeploy(App& app, asset_sync::ManifestStore&, const LifecycleOp& op) {
  auto& links = app.scheduling_links;
  log::info(T, "lifecycle: UNDEPLOY uuid={} script_id={} nonce={}", op.bundle_id, op.script_id, op.envelope_nonce);
  // The host is stopped before its bundle is removed. The result only reaches the debug log, and
  // the removal is tried either way.
  if (auto s = links.stop_script_by_id(app, op.script_id); !s)
    log::debug(T, "lifecycle: UNDEPLOY pre-stop for '{}' returned {} (ignoring)", op.script_id, s.error());
  // The result has three outcomes: an error, true for a bundle that was removed, and false for an
  // id that had nothing to remove.
  auto removed = links.uninstall_bundle(app, op.script_id);
  if (!removed)
    log::error(T, "lifecycle: UNDEPLOY '{}' failed: {}", op.script_id, removed.error());
  else if (*removed)
    log::info(T, "lifecycle: UNDEPLOY removed bundle '{}'", op.script_id);
  else
    log::warn(T, "lifecycle: UNDEPLOY received for unknown bundle '{}'", op.script_id);
}

void script_stop(App& app, asset_sync::ManifestStore&, const LifecycleOp& op) {
  auto& links = app.scheduling_links;
  log::info(T, "lifecycle: SCRIPT_STOP uuid={} script_id={} nonce={}", op.bundle_id, op.script_id, op.envelope_nonce);
  // Read this before the stop: afterwards the script may have left the list, and a node manager
  // that was running would look idle.
  const bool was_running = is_script_running(app, op.script_id);
  if (auto s = links.stop_script_by_id(app, op.script_id); !s)
    log::warn(T, "lifecycle: SCRIPT_STOP '{}' failed: {}", op.script_id, s.error());
  if (is_node_manager_id(op.script_id)) {
    auto winner = is_channel_winner(app, op.script_id);
    // Either condition is enough. An idle old__node-manager beside a newer new__node-manager gets
    // the winner new__node-manager, so nothing is noted; an empty winner never equals the id.
    if (was_running || winner == op.script_id) {
      links.note_remote_stop(app, op.script_id);
    } else {
      log::info(T,
                "lifecycle: SCRIPT_STOP '{}' stopped an old version — not running and not its channel's winner ({}); "
                "no remote_stop_pending, the node keeps its state",
                op.script_id, winner.value_or("none installed"));
    }
  }
  // The event goes out for every stop order, even if the stop failed or no remote stop was noted.
  // Its payload is the bare script id as a JSON string.
  if (auto sent = app.emit(std::string(kComputeStoppedRemotelyEvent), json::Value::from_string(op.script_id)); !sent)
    log::warn(T, "lifecycle: emit compute_stopped_remotely failed: {}", sent.error());
}

void script_restart(App& app, asset_sync::ManifestStore&, const LifecycleOp& op) {
  auto& links = app.scheduling_links;
  log::info(T, "lifecycle: SCRIPT_RESTART uuid={} script_id={} nonce={}", op.bundle_id, op.script_id,
            op.envelope_nonce);
  // Unlike SCRIPT_STOP, this path never calls note_remote_stop. The sweep takes no script id and
  // runs even when the stop failed.
  if (auto s = links.stop_script_by_id(app, op.script_id); !s)
    log::warn(T, "lifecycle: SCRIPT_RESTART pre-stop for '{}' failed: {}", op.script_id, s.error());
  if (auto swept = links.autostart_sweep(app); !swept)
    log::warn(T, "lifecycle: SCRIPT_RESTART start sweep failed: {}", swept.error());
}

void set_autostart(App& app, asset_sync::ManifestStore& store, const LifecycleOp& op) {
  log::info(T, "lifecycle: SET_AUTOSTART uuid={} script_id={} enabled={} nonce={}", op.bundle_id, op.script_id,
            op.enabled, op.envelope_nonce);
  // The write comes first and yields the number of rows changed. An error or zero rows returns
  // early, so no host is stopped for a setting that was not stored.
  auto changed = store.set_autostart_remote_override(op.script_id, op.enabled);
  if (!changed) {
    log::error(T, "lifecycle: SET_AUTOSTART '{}' write failed: {}", op.script_id, changed.error().text());
    return;
  }
  if (*changed == 0) {
    log::warn(T, "lifecycle: SET_AUTOSTART for unknown bundle '{}' (no manifest row)", op.script_id);
    return;
  }
  log::info(T, "lifecycle: SET_AUTOSTART persisted for '{}' (enabled={})", op.script_id, op.enabled);
  if (op.enabled) return;  // the next sweep starts it
  if (auto s = app.scheduling_links.stop_script_for_bundle(app, op.script_id); !s)
    log::debug(T, "lifecycle: SET_AUTOSTART stop for '{}' returned {} (worker likely not running)", op.script_id,
               s.error());
  (void)store.clear_bundle_crashes(std::string_view(op.script_id));
}

}  // namespace

std::string_view lifecycle_kind_name(LifecycleOp::Kind kind) {
  switch (kind) {
    case LifecycleOp::Kind::undeploy: return "BUNDLE_UNDEPLOY";
    case LifecycleOp::Kind::script_stop: return "SCRIPT_STOP";
    case LifecycleOp::Kind::script_restart: return "SCRIPT_RESTART";
    case LifecycleOp::Kind::set_autostart: return "SET_AUTOSTART";
  }
  // Reached only by a value outside the four enumerators; the switch covers each of those.
  return "SCRIPT_STOP";
}

bool is_script_running(App& app, const std::string& script_id) {
  auto running = app.scheduling_links.list_running_scripts(app);
  // An unreadable list counts as running, so a node manager's stop is noted rather than lost.
  if (!running) return true;
  return std::find(running->begin(), running->end(), script_id) != running->end();
}

std::optional<std::string> is_channel_winner(App& app, const std::string& script_id) {
  auto store = app.scheduling_links.manifest_store(app);
  // Returning the script's own id makes the caller's winner comparison hold, which again leans
  // towards noting the stop.
  if (!store) return script_id;
  auto rows = store->list_installed_bundles();
  if (!rows) {
    log::warn(T, "lifecycle: SCRIPT_STOP '{}' — manifest unreadable ({}); treating the stop as the node's", script_id,
              rows.error().text());
    return script_id;
  }
  auto winners = app.scheduling_links.channel_winners(*rows);
  auto it = winners.find(app.scheduling_links.bundle_channel(script_id));
  if (it == winners.end()) return std::nullopt;
  return it->second;
}

void handle_lifecycle_op(App& app, const LifecycleOp& op) {
  // This local handle stays in scope for the whole order, because the handlers only borrow the
  // store by reference.
  auto store = app.scheduling_links.manifest_store(app);
  if (!store) {
    log::error(T, "lifecycle: {} '{}' — asset state unavailable: {}", lifecycle_kind_name(op.kind), op.script_id,
               kAssetSyncMissing);
    return;
  }
  switch (op.kind) {
    case LifecycleOp::Kind::undeploy: return undeploy(app, *store, op);
    case LifecycleOp::Kind::script_stop: return script_stop(app, *store, op);
    case LifecycleOp::Kind::script_restart: return script_restart(app, *store, op);
    case LifecycleOp::Kind::set_autostart: return set_autostart(app, *store, op);
  }
}

void on_lifecycle_op(App& app, LifecycleOp op) {
  // The job owns its copy of the order but only refers to app, which must outlive it.
  app.runtime().spawn_blocking([&app, op = std::move(op)] { handle_lifecycle_op(app, op); });
}

}  // namespace quelvo::app::commands
