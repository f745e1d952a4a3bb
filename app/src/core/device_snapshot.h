#pragma once
// The DEVICE-v1 snapshot bundles see as the session's `device` extra: read
// once at boot without holding the boot up, published into the bundle
// session, summarized for the log, and waited for (at most 2 s) by each
// bundle start so the first start after boot usually carries it.

#include <quelvo/base/clock.h>
#include <quelvo/base/json.h>
#include <quelvo/device_profile/device_profile.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/result.h"

namespace quelvo::app {
class App;
}

namespace quelvo::app::core {

inline constexpr std::string_view kDeviceSnapshotTarget = "quelvo_app_ui_lib::core::device_snapshot";
inline constexpr std::chrono::seconds kDeviceSnapshotWait{2};

class DeviceSnapshotState {
 public:
  DeviceSnapshotState();

  bool ready() const;
  // Turns ready on (once; later calls change nothing) and wakes every waiter.
  void set_ready();
  // True once ready, false when `limit` passed on `clock` first.
  bool wait_ready(Clock& clock, Clock::Duration limit);

  std::string summary() const;
  void set_summary(std::string summary);

 private:
  mutable std::mutex mu_;
  bool ready_ = false;                           // guarded by mu_
  std::vector<std::shared_ptr<Signal>> waiters_;  // guarded by mu_
  std::string summary_;                          // guarded by mu_
};

// The boot reading's collector (device_profile_collect_task by default).
using DeviceFactsCollector = std::function<Result<device_profile::DeviceFacts, std::string>(App&)>;

// Boot step: makes the state and starts the reading in the background. A
// second call finds the state and does nothing.
void init_device_snapshot(App& app);
// The same with the plug-in's presence told (the shell's answer above).
void init_device_snapshot(App& app, bool plugin_registered, DeviceFactsCollector collect);
// The boot reading: collects, publishes a DEVICE-v1 snapshot when the facts
// make one, and in every case sets ready.
void read_native_device_snapshot(App& app, DeviceSnapshotState& state, const DeviceFactsCollector& collect);
// Puts `snapshot` into the session extras as `device` and its summary into the state.
void publish_device_snapshot(App& app, const json::Value& snapshot, std::string_view label);
// The summary in force; that of no snapshot without the state.
std::string device_snapshot_state(App& app);
// Awaited before each bundle start; never fails it.
void device_snapshot_for_start(App& app, const std::string& script_id);

}  // namespace quelvo::app::core
