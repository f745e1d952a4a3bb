/*
 * Takes one device reading in the background at boot and makes it available to bundle starts. The
 * boot step puts a shared state into the App and spawns the reading, which publishes the session
 * extra and the summary and then marks the state ready. Bundle starts wait on that state for a
 * limited time and go ahead with whatever summary is in force.
 */
#include "core/device_snapshot.h"

#include <quelvo/base/log.h>
#include <quelvo/device_profile_plugin/plugin.h>

#include <algorithm>

#include "commands/device_profile.h"
#include "lib/app.h"
#include "lib/runtime.h"

namespace quelvo::app::core {

namespace dp = device_profile;

// Starts with the summary of no snapshot, so summary() has a usable text before any reading
// arrives.
DeviceSnapshotState::DeviceSnapshotState() : summary_(dp::device_binding(nullptr)) {}

bool DeviceSnapshotState::ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

void DeviceSnapshotState::set_ready() {
  std::vector<std::shared_ptr<Signal>> waiters;
  {
    std::lock_guard lock(mu_);
    if (ready_) return;
    ready_ = true;
    // The list is taken out under the lock and notified after it is released, so a woken waiter
    // does not run straight into a held mutex.
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->notify();
}

bool DeviceSnapshotState::wait_ready(Clock& clock, Clock::Duration limit) {
  // Each waiter has its own signal, shared because set_ready may still notify it after the waiter
  // has given up. It is registered under the same lock that checked ready_, so readiness cannot
  // slip in between.
  auto signal = std::make_shared<Signal>();
  {
    std::lock_guard lock(mu_);
    if (ready_) return true;
    waiters_.push_back(signal);
  }
  (void)clock.wait(*signal, limit);
  std::lock_guard lock(mu_);
  // Needed after a timeout; after set_ready the list is already empty. Reading ready_ again lets a
  // reading that landed right at the limit count.
  std::erase(waiters_, signal);
  return ready_;
}

std::string DeviceSnapshotState::summary() const {
  std::lock_guard lock(mu_);
  return summary_;
}

void DeviceSnapshotState::set_summary(std::string summary) {
  std::lock_guard lock(mu_);
  summary_ = std::move(summary);
}

void init_device_snapshot(App& app) {
  init_device_snapshot(app, app.shell().has_plugin(device_profile_plugin::kPluginName),
                       commands::device_profile_collect_task);
}

void init_device_snapshot(App& app, bool plugin_registered, DeviceFactsCollector collect) {
  if (app.device_snapshot.filled()) return;
  auto state = std::make_shared<DeviceSnapshotState>();
  // Two calls may both pass the check above; the result of fill decides which of them goes on.
  if (!app.device_snapshot.fill(state)) return;
  if (!plugin_registered) {
    log::warn(kDeviceSnapshotTarget,
              "[device] the device-profile plugin is not registered; bundles start without the snapshot ({})",
              state->summary());
    state->set_ready();
    return;
  }
  app.runtime().spawn_blocking([&app, state, collect = std::move(collect)] {
    read_native_device_snapshot(app, *state, collect);
  });
}

void read_native_device_snapshot(App& app, DeviceSnapshotState& state, const DeviceFactsCollector& collect) {
  std::optional<Result<dp::DeviceFacts, std::string>> facts;
  // The outer result tells whether the task ran, the inner one whether the collector succeeded.
  // facts may still be empty when the task failed, so ran has to be tested before facts is
  // dereferenced.
  auto ran = commands::run_blocking_task(app.runtime(), [&] { facts = collect(app); });
  if (!ran) {
    log::warn(kDeviceSnapshotTarget, "[device] native reading task failed: {}; bundles start with {}", ran.error(),
              state.summary());
  } else if (!*facts) {
    log::warn(kDeviceSnapshotTarget, "[device] native reading failed: {}; bundles start with {}", facts->error(),
              state.summary());
  } else if (auto snapshot = dp::native_device_reading(**facts, app.clock->now())) {
    publish_device_snapshot(app, *snapshot, "native reading");
  } else {
    log::warn(kDeviceSnapshotTarget,
              "[device] the native reading makes no DEVICE-v1 snapshot (kind and os disagree, or over 1024 B); "
              "bundles start with {}",
              state.summary());
  }
  // Comes after the publishing, so a start woken by it finds the new summary and extras.
  state.set_ready();
}

void publish_device_snapshot(App& app, const json::Value& snapshot, std::string_view label) {
  // Without the hook the extras are skipped, but the summary is still updated and logged.
  if (app.seams().set_session_extras) {
    app.seams().set_session_extras(app, json::Value::object().set("device", snapshot));
  }
  std::string summary = dp::device_binding(&snapshot);
  if (auto state = app.device_snapshot.get()) state->set_summary(summary);
  log::info(kDeviceSnapshotTarget, "[device] snapshot ready ({}): {}", label, summary);
}

std::string device_snapshot_state(App& app) {
  auto state = app.device_snapshot.get();
  return state ? state->summary() : dp::device_binding(nullptr);
}

void device_snapshot_for_start(App& app, const std::string& script_id) {
  auto state = app.device_snapshot.get();
  if (!state) return;
  if (state->ready() || state->wait_ready(*app.clock, kDeviceSnapshotWait)) {
    log::info(kDeviceSnapshotTarget, "[device] start '{}': {}", script_id, state->summary());
    return;
  }
  // A reading that comes in later still publishes; its own set_ready then finds the flag on and
  // returns.
  state->set_ready();  // later starts do not wait again
  log::warn(kDeviceSnapshotTarget, "[device] start '{}': no native reading within {} s, starting with {}", script_id,
            kDeviceSnapshotWait.count(), state->summary());
}

}  // namespace quelvo::app::core
