/*
 * Fills a SchedulingLinks table with its starting functions. The asset-sync links answer as if no
 * state were registered, while the launcher and compute links forward to the handles held by the
 * App they are given. No link captures anything; each looks its handle up at call time, so a
 * subsystem set later is found without rebuilding the table.
 */
#include "commands/scheduling_links.h"

#include <quelvo/node_runner/node_runner.h>

#include "commands/compute_lifecycle.h"
#include "lib/app.h"

namespace quelvo::app::commands {

SchedulingLinks default_scheduling_links() {
  SchedulingLinks l;
  l.manifest_store = [](App&) -> std::shared_ptr<asset_sync::ManifestStore> { return nullptr; };
  l.uninstall_bundle = [](App&, const std::string&) -> Result<bool, std::string> {
    return fail(std::string(kAssetSyncMissing));
  };
  l.autostart_sweep = [](App&) -> Result<void, std::string> { return fail(std::string(kAssetSyncMissing)); };
  // Without a channel rule each id is its own channel: "alpha__node-manager" comes back unchanged.
  l.bundle_channel = [](std::string_view id) { return std::string(id); };
  l.channel_winners = [](const std::vector<records::InstalledBundle>&) { return std::map<std::string, std::string>{}; };

  l.stop_script_by_id = [](App& app, const std::string& id) -> Result<void, std::string> {
    // With no node runner the stop is skipped and still succeeds.
    if (auto r = app.node_runner.get()) node_runner::stop_script_by_id(*r, id);
    return {};
  };
  l.stop_script_for_bundle = [](App& app, const std::string& id) -> Result<void, std::string> {
    if (auto r = app.node_runner.get()) node_runner::stop_script_for_bundle(*r, id);
    return {};
  };
  l.list_running_scripts = [](App& app) -> Result<std::vector<std::string>, std::string> {
    std::vector<std::string> ids;
    if (auto r = app.node_runner.get())
      for (const auto& s : node_runner::list_running_scripts(*r).running) ids.push_back(s.script_id);
    return ids;
  };
  l.note_remote_stop = [](App& app, const std::string& id) {
    if (auto c = app.compute.get()) note_remote_stop(*c, id);
  };
  return l;
}

}  // namespace quelvo::app::commands
