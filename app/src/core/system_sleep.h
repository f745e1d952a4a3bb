#pragma once
// The sleep observer: logind's suspend and resume drive will_sleep and
// wake_after_sleep.

#include <string_view>

#include "core/compute.h"

namespace quelvo::app::core {

inline constexpr std::string_view kSystemSleepTarget = "quelvo_app_ui_lib::core::system_sleep";

// Once per process; a second call keeps the first handler. Without a bus or
// logind it warns, and sleep then sends no Stop.
void register_sleep_observer(Compute& c);

}  // namespace quelvo::app::core
