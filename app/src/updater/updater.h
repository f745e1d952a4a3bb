#pragma once
// When the updater runs and what surrounds its plug-in: the busy flag that
// keeps a scheduled and a manual cycle apart, the policy thread's jittered
// waits, one cycle's ten steps (verify before anything is paused, then the
// drain, the host halt and the install), the manual check's dialogs, and
// the restart into the installed version.

#include <quelvo/base/clock.h>
#include <quelvo/base/result.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/install.h"
#include "updater/plugin.h"

namespace quelvo::app {
class App;
}

namespace quelvo::app::updater {

enum class UpdateOutcome : std::uint8_t {
  CheckFailed = 0,
  UpToDate = 1,
  DownloadFailed = 2,
  SignatureRejected = 3,
  InstallFailed = 4,
  Installed = 5,
};
std::string_view outcome_name(UpdateOutcome outcome);
// The manual check's dialog message; none for Installed.
std::optional<std::string> outcome_message(UpdateOutcome outcome, std::string_view running_version);

inline constexpr std::string_view kDialogTitle = "Quelvo Desktop";
// The exit run event the shell hands to the exit sequence.
inline constexpr std::string_view kExitRunEvent = "exit";

// What the updater reaches outside itself.
struct UpdaterDeps {
  // Step 1: the plug-in's updater from its configuration.
  std::function<Result<std::unique_ptr<UpdatePlugin>, std::string>()> build;
  // The host launcher's drain flag, its running hosts and its halt.
  std::function<void(bool)> set_update_draining;
  std::function<Result<std::vector<std::string>, std::string>()> list_running_scripts;
  std::function<void()> halt_all_hosts;
  // A message dialog posted to the main loop (never awaited), and a desktop notice.
  std::function<void(const std::string& title, const std::string& message)> show_dialog;
  std::function<void(const std::string& title, const std::string& body)> show_notice;
  // Ends the event loop with a restart asked for.
  std::function<void()> restart;
  // Starts a named thread; an error when it cannot be created.
  std::function<Result<void, std::string>(const std::string& name, std::function<void()> body)> start_thread;
  Clock* clock = &system_clock();
  std::string running_version;
};

// Starts a detached thread under `name` (cut to 15 bytes for the system).
Result<void, std::string> start_named_thread(const std::string& name, std::function<void()> body);

class UpdaterState {
 public:
  explicit UpdaterState(UpdaterDeps deps);

  UpdaterDeps deps;
  // 0 idle, 1 a cycle runs: taken by compare-and-swap, released by a store.
  std::atomic<std::uint8_t> busy{0};
  bool try_take_busy();
  void release_busy();

  // The version the last successful install put in place (for the restart).
  std::optional<Installed> installed() const;
  bool restart_requested() const { return restart_requested_.load(); }

  // Ends the policy loop at its next wait (tests).
  void stop();
  bool stopping() const { return stopping_.load(); }
  Signal& stop_signal() { return stop_signal_; }

 private:
  friend UpdateOutcome updater_cycle(UpdaterState& state, bool manual);
  friend void restart_after_install(UpdaterState& state);
  std::once_flag started_;
  friend void start_updater(UpdaterState& state);
  mutable std::mutex mu_;
  std::optional<Installed> installed_;  // guarded by mu_
  std::atomic<bool> restart_requested_{false};
  std::atomic<bool> stopping_{false};
  Signal stop_signal_;
};

// B × (0.9 + 0.2 × min(1, f)), f the wall clock's sub-second part (0 before the epoch).
Clock::Duration jittered_wait(const Clock& clock, std::chrono::seconds base);

UpdateOutcome updater_cycle(UpdaterState& state, bool manual);
void updater_lower_drain(UpdaterState& state);
// The policy loop of "updater-policy" (returns after an install or stop()).
void updater_policy_loop(UpdaterState& state);
// Starts the policy thread, once per process.
void start_updater(UpdaterState& state);
void updater_manual_check(UpdaterState& state);
// Logs nothing itself: asks the event loop to end for a restart.
void restart_after_install(UpdaterState& state);

// The application's updater: settings of the build (a test launcher's in their place).
struct UpdaterLaunch {
  std::string endpoint;
  std::string public_key;
  bool allow_loopback_http = false;
};
void assemble_updater(App& app, std::optional<UpdaterLaunch> launch = std::nullopt);
void start_updater(App& app);
void updater_manual_check(App& app);
// show_update_dialog: the dialog plug-in's message dialog, posted to the main loop.
void show_update_dialog(App& app, const std::string& title, const std::string& message);
// After the exit sequence: when an install asked for a restart, gives up the
// session name and replaces this process with the installed program; returns
// otherwise.
void restart_if_requested(App& app);

}  // namespace quelvo::app::updater
