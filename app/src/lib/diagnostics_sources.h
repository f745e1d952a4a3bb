#pragma once
// What the diagnostics read of subsystems built elsewhere: bundle delivery's
// state (none until delivery started at boot) and the host registry's running
// hosts with their start times. Each owner fills its seam when it lands.

#include <quelvo/base/result.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quelvo::app {

struct AssetSyncView {
  struct Installed {
    std::string bundle_id;
    std::string version;
    std::filesystem::path installed_path;
    std::chrono::system_clock::time_point installed_at;
  };
  enum class WsState { connecting, connected, disconnected, stopped };
  struct WsReading {
    WsState state = WsState::stopped;
    std::string reason;  // the disconnection's reason
  };
  // The manifest store's bundles, newest installation first.
  std::function<Result<std::vector<Installed>, std::string>()> list_installed;
  // The deploy-channel source in its slot; none when the slot is empty or its lock poisoned.
  std::function<std::optional<WsReading>()> ws_state_snapshot;
  // That source's own reconnect-attempt counter.
  std::function<std::uint32_t()> ws_reconnect_attempts;
  // The backend address in use (saved or not); none when none is set.
  std::function<std::optional<std::string>()> backend_address;
  // Stops and uninstalls every bundle not bound to the device; the removed ids.
  std::function<Result<std::vector<std::string>, std::string>()> wipe_user_bound_bundles;
};

struct RunningScript {
  std::string script_id;
  std::int64_t started_at_ms = 0;  // since the Unix epoch
};

}  // namespace quelvo::app
