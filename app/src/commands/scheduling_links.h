#pragma once
// What the backend configuration, the lifecycle orders, the health probe and
// the static-site router take from bundle delivery's asset-sync state (its
// manifest store, uninstall, sweep and channel rule), from the host launcher
// and from compute control: settable functions. The asset-sync ones are
// filled by whoever registers that state and answer as an absent subsystem
// until then; the launcher's and compute control's call the app's own.

#include <quelvo/asset_sync/asset_sync.h>
#include <quelvo/base/result.h>
#include <quelvo/records/bundles.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/asset_sync/asset_sync.h"

namespace quelvo::app {
class App;
}

namespace quelvo::app::commands {

// The error of every asset-sync link while no state is registered is
// bundle scheduling's kAssetSyncMissing.

struct SchedulingLinks {
  // --- the asset-sync state
  // The registered state's manifest store; nullptr while none is registered.
  std::function<std::shared_ptr<asset_sync::ManifestStore>(App&)> manifest_store;
  // Removes an installed bundle by id: true when removed, false when unknown.
  std::function<Result<bool, std::string>(App&, const std::string& id)> uninstall_bundle;
  // The one reconciler of what runs.
  std::function<Result<void, std::string>(App&)> autostart_sweep;
  // The channel of an id, and per channel the id of its winner among the rows.
  std::function<std::string(std::string_view id)> bundle_channel;
  std::function<std::map<std::string, std::string>(const std::vector<records::InstalledBundle>&)> channel_winners;

  // --- the host launcher
  std::function<Result<void, std::string>(App&, const std::string& script_id)> stop_script_by_id;
  std::function<Result<void, std::string>(App&, const std::string& script_id)> stop_script_for_bundle;
  std::function<Result<std::vector<std::string>, std::string>(App&)> list_running_scripts;

  // --- compute control
  std::function<void(App&, const std::string& script_id)> note_remote_stop;
};

SchedulingLinks default_scheduling_links();

}  // namespace quelvo::app::commands
