#pragma once
// The diagnostics snapshot (snake_case keys) and the autostart status
// (camelCase keys). Every time is UTC ending in +00:00; nothing is left out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelvo/records/time.h"

namespace quelvo::records {

struct BundleSummary {
  std::string bundle_id;
  std::string version;
  std::uint64_t size_bytes = 0;
  Timestamp installed_at;
  std::optional<Timestamp> last_run_at;
  bool running = false;
};

struct WsStateSummary {
  std::string state;  // "connecting", "connected", "disconnected" or "stopped"
  std::optional<std::string> last_error;
  std::uint32_t reconnect_attempts = 0;
};

struct SessionSummary {
  std::string bundle_id;
  bool privileged = true;
  Timestamp started_at;
};

struct RecentEvent {
  Timestamp timestamp;
  std::string severity;
  std::string source;
  std::string message;
};

struct DiagnosticsSnapshot {
  std::vector<BundleSummary> installed_bundles;
  WsStateSummary ws_state;
  std::optional<std::string> backend_url;
  std::optional<Timestamp> last_successful_request;
  std::vector<RecentEvent> recent_events;  // newest first
  std::optional<SessionSummary> session;
  std::string app_version;
};

std::string write_diagnostics_snapshot(const DiagnosticsSnapshot& s);

enum class AutostartState { enabled, notRegistered, requiresApproval, notFound, unsupported };

const char* to_string(AutostartState state);

// {"status":…,"willLaunchAtLogin":…,"canRegister":…,"canOpenSystemSettings":…}
// with the three flags derived from `state`.
std::string write_autostart_status(AutostartState state);

}  // namespace quelvo::records
