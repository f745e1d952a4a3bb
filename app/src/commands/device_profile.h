#pragma once
// The device-profile commands: device_profile_collect (the facts as read)
// and device_profile_signed (an observation bound to a worker id, signed
// with the device key, beside the older unsigned shape). Both block: the
// dispatcher runs them on its blocking pool.

#include <quelvo/device_profile/device_profile.h>
#include <quelvo/records/device_profile.h>

#include <functional>
#include <string>

#include "quelvo/base/result.h"

namespace quelvo::app {
class App;
class Dispatcher;
class Runtime;
}  // namespace quelvo::app

namespace quelvo::app::commands {

inline constexpr std::string_view kDeviceProfileTarget = "quelvo_app_ui_lib::commands::device_profile";

// Runs `task` as one task on the blocking pool and waits for it, or at once
// when the caller is already on the pool; a task that throws gives the
// exception's text as the error.
Result<void, std::string> run_blocking_task(Runtime& runtime, std::function<void()> task);

// The collector of both commands: one reading with the application's version,
// on the blocking pool. "device-profile: collector task: {}" when the task
// fails.
Result<device_profile::DeviceFacts, std::string> device_profile_collect_task(App& app);

Result<records::DeviceProfileReport, std::string> device_profile_collect(App& app);
Result<records::SignedDeviceProfile, std::string> device_profile_signed(App& app, const std::string& worker_id);

void bind_device_profile(Dispatcher& d);

}  // namespace quelvo::app::commands
