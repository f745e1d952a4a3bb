#pragma once
// The health probe: a rare GET of the deployment backend's /health, once a
// day while it answers well and once an hour while it does not, with the
// last check kept in health_last_check.txt so the schedule survives
// restarts. Its first healthy answer in a run fires a one-shot callback (the
// backend's auto-configuration). The loop runs on a thread of its own and
// waits on the injected clock.

#include <quelvo/base/clock.h>
#include <quelvo/base/rfc3339.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelvo::app {
class App;
}

namespace quelvo::app::commands {

inline constexpr std::string_view kHealthProbeTarget = "quelvo_app_ui_lib::commands::health_probe";
inline constexpr std::string_view kHealthLastCheckFile = "health_last_check.txt";
inline constexpr std::chrono::hours kHealthyInterval{24};
inline constexpr std::chrono::hours kUnhealthyInterval{1};
inline constexpr std::chrono::seconds kHealthPause{60};

struct HealthLastCheck {
  rfc3339::Instant at;
  bool healthy = false;
};

// Whether a stored result is healthy: a decimal number from 200 to 399, a
// leading "+" accepted.
bool health_result_is_healthy(std::string_view result);
// The last check in `data_dir`, or nothing when the file is missing or its
// time does not parse.
std::optional<HealthLastCheck> read_health_last_check(const std::filesystem::path& data_dir);
// "{now as RFC 3339 with +00:00}\t{result}\n", written atomically; a failure
// is logged only.
void write_health_last_check(const std::filesystem::path& data_dir, std::string_view result, Clock& clock);
// The backend address without its trailing "/", then "/health".
std::string health_url(std::string_view backend_url);

struct HealthProbeConfig {
  std::filesystem::path data_dir;
  std::string backend_url;
  std::function<void()> on_healthy;  // fires once, on the first healthy answer
  Clock* clock = &system_clock();
  std::chrono::milliseconds request_timeout{10'000};
};

// The running probe. Dropping it ends the loop at its next wait (tests do;
// the application keeps it for the whole run).
class HealthProbe {
 public:
  ~HealthProbe();
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;

  struct State;

 private:
  friend std::shared_ptr<HealthProbe> start_health_probe(HealthProbeConfig config);
  explicit HealthProbe(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The loop itself, on the caller's thread, until `stop` is raised during one
// of its waits.
void health_probe_loop(HealthProbeConfig config, Signal& stop);

// Logs and answers nullptr (dropping the callback) when the address is blank;
// otherwise logs the start and runs the loop on a thread of its own.
std::shared_ptr<HealthProbe> start_health_probe(HealthProbeConfig config);
// The same for the application: its clock, the probe kept in the app.
void start_health_probe(App& app, const std::filesystem::path& data_dir, std::string_view backend_url,
                        std::function<void()> on_healthy);

}  // namespace quelvo::app::commands
