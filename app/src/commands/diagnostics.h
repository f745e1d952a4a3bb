#pragma once
// The diagnostics page's commands: the snapshot of what the node knows about
// bundle delivery, the force wipe, a synthetic warning and a deploy-channel
// re-dial.

#include <quelvo/base/result.h>
#include <quelvo/records/diagnostics.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelvo::app {
class App;
class Dispatcher;
}

namespace quelvo::app::commands {

// Each field degrades on its own; never fails. `now` is the session summary's start.
records::DiagnosticsSnapshot diagnostics_snapshot(App& app, std::chrono::system_clock::time_point now);

// The check time of health_last_check.txt in `data_dir`; none on any failure.
std::optional<records::Timestamp> last_successful_request(const Result<std::filesystem::path, std::string>& data_dir);

// The bundle id of a session blob; none when the blob is not JSON.
std::optional<std::string> session_bundle_id(const std::string& blob);

// A start time in Unix milliseconds; none outside what the time text shows.
std::optional<records::Timestamp> timestamp_from_unix_ms(std::int64_t ms);

Result<std::vector<std::string>, std::string> diagnostics_force_wipe(App& app);
void diagnostics_send_test_telemetry();
Result<void, std::string> diagnostics_reconnect_ws(App& app);

void bind_diagnostics(Dispatcher& d);

}  // namespace quelvo::app::commands
