#pragma once
// One quelvo-app-ui per machine, across user sessions: the first instance
// holds an flock on `instance.lock` in a machine-wide folder; a second launch
// appends its deep links to `pending-deeplink` in its user's own hand-off
// folder (in the data folder, out of reach of the user who made the shared
// one) and exits 0, and the first instance's poller picks up its own user's
// links about once a second. Links of another user's launch stay in that
// user's folder and never reach this instance.

#include <quelvo/base/result.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::app::guard {

inline constexpr std::string_view kTarget = "quelvo_app_ui_lib::core::instance_guard";

// "quelvo://" in any ASCII case, something after it that begins a character,
// and no CR or LF anywhere.
bool is_deep_link(std::string_view text);

// `com.quelvo.app` under $ProgramData, else $LOCALAPPDATA, else /run/lock
// (machine-wide, world-writable with the sticky bit, emptied at boot), created
// when missing. None when no candidate is usable (each failure is logged).
std::optional<std::filesystem::path> machine_wide_dir();

// The lock as taken by one process.
struct LockOutcome {
  bool another_instance = false;  // someone else holds the lock
  int fd = -1;                    // the held lock (owned by the caller), or -1
  std::string verdict;            // the line the boot sequence logs
  // Set when the instance holding the lock runs as another user.
  std::optional<unsigned> holder_uid;
};
LockOutcome take_lock(const std::filesystem::path& dir);

// What a launch refused because the node runs for another user says, on
// standard error and in a desktop notice.
inline constexpr std::string_view kRunsForAnotherTitle = "Quelvo Desktop is already running";
inline constexpr std::string_view kRunsForAnother =
    "Quelvo Desktop is running for another user of this computer; only one can run on a computer at a time.";

// Shows a desktop notice (title, body).
using Notify = std::function<void(const std::string&, const std::string&)>;

// Engages the guard for this process: returns in the first instance (the
// verdict is kept for verdict()); in a second instance hands over the deep
// links among `args` (a hand-off that fails is told on standard error) and
// ends the process with exit code 0. When the running instance is another
// user's, that is told on standard error and through `notify`.
void instance_guard_engage(const std::vector<std::string>& args, const Notify& notify = {});
std::optional<std::string> verdict();

// The running user's hand-off folder (`handoff` in the data folder, 0700,
// made by the first write), or why it cannot be resolved.
Result<std::filesystem::path, std::string> handoff_dir();

// Appends the deep links among `links` to `pending-deeplink` in the hand-off
// folder `dir`; a failure is logged as a warning and answered with the
// warning's line. The file is created even when there is nothing to add. A
// last line without its line feed (a write cut short) is dropped.
Result<void, std::string> write_deeplink_handoff(const std::filesystem::path& dir,
                                                 const std::vector<std::string>& links);

// Nothing pending (nullopt), the claim's error, or the deep links found in
// the hand-off folder `dir` (whole lines only).
Result<std::optional<std::vector<std::string>>, std::string> take_deeplink_handoff(const std::filesystem::path& dir);

// What the poller does with what it found.
struct HandoffSink {
  std::function<Result<void, std::string>(const std::vector<std::string>&)> emit_links;
  std::function<void()> bring_forward;
};

// One look at the hand-off file, as the poller makes it every second.
// `warned` carries the logged-once state of claim failures between looks.
void poll_once(const std::filesystem::path& dir, const HandoffSink& sink, bool& warned);

// Logs the verdict and starts the detached "deeplink-handoff" thread.
void deeplink_handoff_poll(HandoffSink sink);

}  // namespace quelvo::app::guard
