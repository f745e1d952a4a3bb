#pragma once
// The tray menu's Start node and Stop node.

#include <string_view>

#include "core/compute.h"

namespace quelvo::app::desktop {

inline constexpr std::string_view kDesktopTarget = "quelvo_app_ui_lib::setup::desktop";

// Background tasks on the blocking pool; a failed start shows a notification.
void tray_start_node(core::Compute& c);
void tray_stop_node(core::Compute& c);

}  // namespace quelvo::app::desktop
