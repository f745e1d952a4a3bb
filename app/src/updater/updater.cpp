/*
 * Decides when an update is looked for and carries it through to the restart. A background loop
 * and the tray's manual check both run updater_cycle(), and a busy flag in the shared UpdaterState
 * admits one of them at a time. After an install the cycle stores the new version,
 * restart_after_install() asks the shell to quit, and restart_if_requested() starts the stored
 * version. assemble_updater() connects all this to the application and has to come first: the App
 * overloads do nothing while no state is filled in.
 */
#include "updater/updater.h"

#include <quelvo/base/log.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/shell/plugins.h>

#include <pthread.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "context/config.h"
#include "core/compute.h"
#include "lib/app.h"
#include "lib/paths.h"
#include "setup/boot.h"
#include "setup/tray.h"
#include "lib/threads.h"

namespace quelvo::app::updater {

namespace {

constexpr std::string_view kTarget = "quelvo_app_ui_lib::updater";
// The first scheduled check comes about five minutes after the loop starts, later ones about an
// hour after the previous check ended.
constexpr std::chrono::seconds kFirstWait{300};
constexpr std::chrono::seconds kLaterWait{3600};
// How long scripts get to finish between raising the drain and halting their hosts.
constexpr std::chrono::seconds kDrain{20};

// A jittered wait that a stop() cuts short; true when the loop should end.
bool wait_or_stop(UpdaterState& st, std::chrono::seconds base) {
  // Tested before the wait, so a stop that came earlier ends the loop at once, and again after it,
  // since the wait ends alike on a stop and on a timeout.
  if (st.stopping()) return true;
  st.deps.clock->wait(st.stop_signal(), jittered_wait(*st.deps.clock, base));
  return st.stopping();
}

}  // namespace

std::string_view outcome_name(UpdateOutcome o) {
  switch (o) {
    case UpdateOutcome::CheckFailed: return "CheckFailed";
    case UpdateOutcome::UpToDate: return "UpToDate";
    case UpdateOutcome::DownloadFailed: return "DownloadFailed";
    case UpdateOutcome::SignatureRejected: return "SignatureRejected";
    case UpdateOutcome::InstallFailed: return "InstallFailed";
    case UpdateOutcome::Installed: return "Installed";
  }
  return "CheckFailed";
}

// No text means no dialog: after an install the restart speaks for itself. Failed checks and
// failed downloads share one message, while a rejected signature gets its own.
std::optional<std::string> outcome_message(UpdateOutcome o, std::string_view running_version) {
  switch (o) {
    case UpdateOutcome::CheckFailed:
    case UpdateOutcome::DownloadFailed:
      return "Could not check for updates. Check your internet connection and try again.";
    case UpdateOutcome::UpToDate: return "You are on the latest version (" + std::string(running_version) + ").";
    case UpdateOutcome::SignatureRejected:
      return "The update could not be verified and was discarded. Nothing was installed.";
    case UpdateOutcome::InstallFailed:
      return "The update was downloaded but could not be installed. Quelvo Desktop keeps running on the current "
             "version.";
    case UpdateOutcome::Installed: return std::nullopt;
  }
  return std::nullopt;
}

// The thread is detached and nobody joins it, so whatever the body refers to must outlive it.
Result<void, std::string> start_named_thread(const std::string& name, std::function<void()> body) {
  return start_detached(name, std::move(body));
}

// Only the thread starter and the clock get defaults. show_notice, show_dialog and restart may
// stay empty, as they are tested before use; the other callbacks are called as they are and must
// be set.
UpdaterState::UpdaterState(UpdaterDeps d) : deps(std::move(d)) {
  if (!deps.start_thread) deps.start_thread = start_named_thread;
  if (!deps.clock) deps.clock = &system_clock();
}

// Swaps 0 for 1 in one atomic step, so of two threads arriving together just one gets true.
// Whoever gets it has to release the flag or keep it on purpose.
bool UpdaterState::try_take_busy() {
  std::uint8_t idle = 0;
  return busy.compare_exchange_strong(idle, 1);
}

void UpdaterState::release_busy() { busy.store(0); }

// Returns a copy under the lock, because the cycle writes the value on its own thread.
std::optional<Installed> UpdaterState::installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

void UpdaterState::stop() {
  // Set before the signal, so a thread woken by it already sees the stop.
  stopping_ = true;
  stop_signal_.notify();
}

// Spreads checks from many machines by taking the clock's remainder below 1'000'000'000 as a
// fraction f and scaling the wait by 0.9 to 1.1. For a base of 300 s, a remainder of 500'000'000
// gives f = 0.5 and 300 s; 0 gives 270 s and the top end just under 330 s. A clock at or before
// the epoch counts as f = 0.
Clock::Duration jittered_wait(const Clock& clock, std::chrono::seconds base) {
  const auto since_epoch = clock.now().time_since_epoch();
  double f = 0;
  if (since_epoch.count() > 0) f = static_cast<double>(since_epoch.count() % 1'000'000'000) / 1e9;
  const double factor = 0.9 + 0.2 * std::min(1.0, f);
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(base.count() * factor));
}

void updater_lower_drain(UpdaterState& st) {
  st.deps.set_update_draining(false);
  log::info(kTarget, "updater: drain lowered; the worker resumes");
}

// The caller must hold the busy flag. Every return before the drain is raised leaves the running
// scripts untouched. A failed install lowers the drain again; a successful one leaves it up,
// because the exit that follows reads it.
UpdateOutcome updater_cycle(UpdaterState& st, bool manual) {
  auto& d = st.deps;
  // 1.
  auto built = d.build();
  if (!built) {
    log::warn(kTarget, "updater: could not build the updater: {}", built.error());
    return UpdateOutcome::CheckFailed;
  }
  UpdatePlugin& plugin = **built;
  // 2.
  auto found = plugin.check();
  if (!found) {
    log::debug(kTarget, "updater: check did not complete: {}", found.error());
    return UpdateOutcome::CheckFailed;
  }
  if (!*found) return UpdateOutcome::UpToDate;
  const AvailableUpdate& update = **found;
  // 3, 4. Nothing is paused until the bytes verify.
  log::info(kTarget, "updater: {} is available (running {}); downloading before pausing anything", update.version,
            d.running_version);
  auto artifact = plugin.download(update);
  if (!artifact) {
    // Kept apart from other download failures in both the log level and the outcome, since a bad
    // signature is not cured by a better connection.
    if (artifact.error().signature_rejected) {
      log::error(kTarget,
                 "updater: SIGNATURE REJECTED for {} — the artifact does not verify against the pinned key and has "
                 "been discarded unexecuted: {}",
                 update.version, artifact.error().message);
      return UpdateOutcome::SignatureRejected;
    }
    log::warn(kTarget, "updater: download failed for {}: {}", update.version, artifact.error().message);
    return UpdateOutcome::DownloadFailed;
  }
  // 5.
  if (manual && d.show_notice)
    d.show_notice("Update found", "Installing Quelvo Desktop " + update.version + ". The app will restart in a moment.");
  // 6.
  log::info(kTarget, "updater: verified bytes in hand — draining for {}s before the swap", kDrain.count());
  // Raised before the scripts are listed, so the list is taken with the worker already paused.
  d.set_update_draining(true);
  // 7.
  auto running = d.list_running_scripts();
  // A listing that fails is treated as if scripts were running, so the cycle waits the full 20 s.
  // Only a list that was read and is empty skips the wait.
  if (!running || !running->empty()) {
    d.clock->sleep_for(kDrain);
  } else {
    log::info(kTarget, "updater: no host is running — nothing to drain, installing now");
  }
  // 8.
  log::info(kTarget,
            "updater: reaping hosts before handing the artifact to the installer — the Linux install path swaps the "
            "install folder and then restarts this process");
  d.halt_all_hosts();
  // 9.
  auto installed = plugin.install(*artifact);
  if (installed) {
    std::lock_guard lock(st.mu_);
    // Stored before the outcome is returned, because the restart that follows on Installed looks
    // the version up here.
    st.installed_ = std::move(*installed);
    return UpdateOutcome::Installed;
  }
  // 10. The hosts stopped above are not started again.
  log::error(kTarget, "updater: install failed for {}; staying on the current shell: {}", update.version,
             installed.error());
  updater_lower_drain(st);
  return UpdateOutcome::InstallFailed;
}

void restart_after_install(UpdaterState& st) {
  // Set before the restart callback runs, as that callback makes the shell quit and the code
  // behind it reads the flag.
  st.restart_requested_ = true;
  if (st.deps.restart) st.deps.restart();
}

void updater_policy_loop(UpdaterState& st) {
  // The wait comes before the first check, so a program stopped within the first minutes never
  // contacts the host.
  if (wait_or_stop(st, kFirstWait)) return;
  for (;;) {
    if (st.try_take_busy()) {
      if (updater_cycle(st, false) == UpdateOutcome::Installed) {
        // The busy flag stays taken: no cycle runs again in this process.
        log::info(kTarget, "updater: installed — restarting (hosts are reaped on {})", kExitRunEvent);
        restart_after_install(st);
        return;
      }
      // Every outcome but Installed gives the flag back before the hourly wait, so a manual check
      // can run in between.
      st.release_busy();
    } else {
      log::info(kTarget, "updater: scheduled check skipped — a manual check is already running");
    }
    if (wait_or_stop(st, kLaterWait)) return;
  }
}

void start_updater(UpdaterState& st) {
  // Later calls do nothing. That includes a call after a failed thread start, since the once flag
  // is spent as soon as the lambda returns.
  std::call_once(st.started_, [&st] {
    auto ok = st.deps.start_thread("updater-policy", [&st] { updater_policy_loop(st); });
    if (!ok) log::error(kTarget, "updater: could not start the update policy thread: {}", ok.error());
  });
}

void updater_manual_check(UpdaterState& st) {
  log::info(kTarget, "updater: manual check requested from the tray");
  // Taken on the calling thread, before the new one starts, so a second click is declined at once.
  // The new thread then owns the flag and releases it; if it could not be started, the code below
  // does.
  if (!st.try_take_busy()) {
    log::info(kTarget, "updater: manual check declined — a cycle is already running");
    if (st.deps.show_dialog) st.deps.show_dialog(std::string(kDialogTitle), "An update check is already running.");
    return;
  }
  auto ok = st.deps.start_thread("updater-manual-check", [&st] {
    const auto outcome = updater_cycle(st, true);
    log::info(kTarget, "updater: manual check finished: {}", outcome_name(outcome));
    if (auto message = outcome_message(outcome, st.deps.running_version); message && st.deps.show_dialog)
      st.deps.show_dialog(std::string(kDialogTitle), *message);
    if (outcome == UpdateOutcome::Installed) {
      log::info(kTarget, "updater: installed from the tray — restarting (hosts are reaped on {})", kExitRunEvent);
      restart_after_install(st);
    }
    st.release_busy();
  });
  if (!ok) {
    log::error(kTarget, "updater: could not start the manual check thread: {}", ok.error());
    st.release_busy();
  }
}

// The application's side.

void show_update_dialog(App& app, const std::string& title, const std::string& message) {
  shell::show_message_dialog(app.shell(), title, message);
}

void assemble_updater(App& app, std::optional<UpdaterLaunch> launch) {
  // No install of this run has begun yet: an unpacking folder now is one a
  // killed install left, possibly hundreds of megabytes.
  std::error_code ec;
  // When the program's path or its install root cannot be found, the cleanup is skipped and
  // start-up goes on.
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) {
    if (auto root = install_root_of(exe)) remove_unfinished_installs(*root);
  }
  UpdaterDeps d;
  d.running_version = std::string(config::kVersion);
  // Called anew for every cycle, so a setting that fails now is tried again at the next check.
  // `launch` and the version are captured by value because the calls come long after this function
  // has returned.
  d.build = [launch, version = d.running_version]() -> Result<std::unique_ptr<UpdatePlugin>, std::string> {
    UpdaterSettings s;
    if (launch) {
      s.endpoint = launch->endpoint;
      s.public_key = launch->public_key;
      s.allow_loopback_http = launch->allow_loopback_http;
    } else {
      const auto built = config::updater();
      s.endpoint = built.endpoint;
      s.public_key = built.public_key;
    }
    s.running_version = version;
    s.program = std::string(config::kPackageName);
    auto local = paths::resolve_local_data_dir();
    if (!local) return fail(local.error());
    s.download_dir = *local / "updates";
    return build_release_updater(std::move(s));
  };
  // These callbacks hold the App by reference, so it must outlive the updater's threads. The node
  // runner is looked up on each call, and without one the drain request is dropped.
  d.set_update_draining = [&app](bool on) {
    if (auto r = app.node_runner.get()) node_runner::set_update_draining(*r, on);
  };
  // With no node runner the list is empty rather than an error, so the cycle goes on without the
  // 20 s drain.
  d.list_running_scripts = [&app]() -> Result<std::vector<std::string>, std::string> {
    std::vector<std::string> ids;
    if (auto r = app.node_runner.get())
      for (const auto& s : node_runner::list_running_scripts(*r).running) ids.push_back(s.script_id);
    return ids;
  };
  d.halt_all_hosts = [&app] { default_exit_steps().halt_all_hosts(app); };
  d.show_dialog = [&app](const std::string& title, const std::string& message) {
    show_update_dialog(app, title, message);
  };
  d.show_notice = [](const std::string& title, const std::string& body) {
    shell::show_notice(std::string(config::kProductName), title, body);
  };
  // Only ends the shell with exit code 0; starting the new version is left to
  // restart_if_requested().
  d.restart = [&app] { app.shell().quit(0); };
  d.clock = app.clock;
  // Moves `d` away, so every callback has to be set above this line.
  app.updater.fill(std::make_shared<UpdaterState>(std::move(d)));
  // The exit sequence reads the drain through compute control: an exit for
  // an update sends no stop notice and keeps the lease.
  if (auto c = app.compute.get())
    c->deps.launcher.update_draining = [&app] {
      // Looked up at the time of the call, so a runner that is gone by then reads as no drain.
      auto r = app.node_runner.get();
      return r && node_runner::update_draining(*r);
    };
}

void start_updater(App& app) {
  if (auto st = app.updater.get()) start_updater(*st);
}

void updater_manual_check(App& app) {
  if (auto st = app.updater.get()) updater_manual_check(*st);
}

void restart_if_requested(App& app) {
  auto st = app.updater.get();
  // An ordinary exit leaves here: without a request from restart_after_install(), no program is
  // started.
  if (!st || !st->restart_requested()) return;
  auto installed = st->installed();
  if (!installed) {
    log::error(kTarget, "updater: a restart was asked for without an installed version");
    return;
  }
  exec_installed(*installed, config::kPackageName, [&app] {
    // A name still owned for a moment would make the new image a second instance.
    if (auto t = app.tray.get(); t && t->single_instance) t->single_instance->release();
  });
}

}  // namespace quelvo::app::updater
