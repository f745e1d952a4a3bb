#pragma once
// Scheduled bundles: one loop per installed node script with a schedule,
// each starting its bundle at every fire, letting it run for its window and
// stopping it; the reload that keeps the loops in line with the installed
// bundles, and the two commands.

#include <quelvo/base/clock.h>
#include <quelvo/base/result.h>
#include <quelvo/records/bundles.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::app {
class App;
class Dispatcher;
}  // namespace quelvo::app

namespace quelvo::app::commands {

inline constexpr std::string_view kCronRunnerTarget = "quelvo_app_ui_lib::commands::cron_runner";

// A loop's cancel signal: false until set once; the loop waits on its wake-up.
struct CancelWatch {
  std::atomic<bool> value{false};
  Signal changed;
  void cancel() {
    value.store(true);
    changed.notify();
  }
};

struct CronTask {
  std::string bundle_id;
  std::string schedule;  // as stored, not trimmed
  std::shared_ptr<CancelWatch> cancel;
};

class CronRunnerState {
 public:
  std::mutex mu;
  // One entry per bundle id, in byte order of the ids.
  std::map<std::string, std::shared_ptr<CronTask>, std::less<>> tasks;  // guarded by mu
  // Loops still running (tests wait for none before they end).
  std::atomic<int> loops{0};
};

// What one loop is started with, fixed for its life.
struct CronLoopParams {
  std::string bundle_id;
  std::string schedule;
  std::string entry_path;
  std::optional<std::string> caps_json;
  std::shared_ptr<CancelWatch> cancel;
  std::uint64_t max_runtime = 60;
  bool privileged = false;
};

// The ids whose loop this call started.
Result<std::vector<std::string>, std::string> cron_runner_reload(App& app);
// The body of one loop, on the calling thread.
void cron_runner_loop(App& app, CronLoopParams p);
void start_boot_cron(App& app);
std::vector<records::CronEntry> cron_list_active(App& app);

// The run window: 1 s for 0, at most 3600 s.
std::uint64_t cron_window_seconds(std::uint64_t max_runtime);
// A text in double quotes with \" \\ \t \r \n \0 escaped, other control
// characters as \u{1b}.
std::string quoted_debug(std::string_view text);
// ["a", "b"]
std::string id_list(const std::vector<std::string>& ids);

void bind_cron_runner(Dispatcher& d);

}  // namespace quelvo::app::commands
