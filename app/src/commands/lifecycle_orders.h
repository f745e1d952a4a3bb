#pragma once
// The backend's lifecycle orders, as the deploy channel hands them over after
// verifying their envelopes: remove a bundle, stop or restart a script, and
// switch a bundle's autostart. Each runs as a job of its own on the blocking
// pool; outcomes are logged, and the backend learns them from the next
// status report.

#include <optional>
#include <string>
#include <string_view>

#include "commands/asset_sync/asset_sync.h"  // kAssetSyncTarget

namespace quelvo::app {
class App;
}

namespace quelvo::app::commands {

inline constexpr std::string_view kComputeStoppedRemotelyEvent = "compute_stopped_remotely";

// One accepted lifecycle frame. Only the envelope's nonce travels: the
// channel verified the envelope (and recorded the nonce) before handing it on.
struct LifecycleOp {
  enum class Kind { undeploy, script_stop, script_restart, set_autostart };
  Kind kind = Kind::script_stop;
  std::string bundle_id;
  std::string script_id;
  std::string envelope_nonce;
  bool enabled = false;  // set_autostart only
};

// "BUNDLE_UNDEPLOY", "SCRIPT_STOP", "SCRIPT_RESTART", "SET_AUTOSTART".
std::string_view lifecycle_kind_name(LifecycleOp::Kind kind);

// Whether the launcher lists a running host with that id; true also when the
// list cannot be read.
bool is_script_running(App& app, const std::string& script_id);
// The id of the winner of that script's channel, none when the channel has no
// installed script bundle; the script id itself when the asset-sync state is
// missing or the manifest cannot be listed.
std::optional<std::string> is_channel_winner(App& app, const std::string& script_id);

// Carries out one order on the caller's thread.
void handle_lifecycle_op(App& app, const LifecycleOp& op);
// The deploy channel's hook: hands the order to the blocking pool and returns at once.
void on_lifecycle_op(App& app, LifecycleOp op);

}  // namespace quelvo::app::commands
