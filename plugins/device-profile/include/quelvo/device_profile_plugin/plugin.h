#pragma once
// The device-profile plug-in, named "device-profile", without commands.

#include <quelvo/shell/shell.h>

#include <memory>
#include <string_view>

namespace quelvo::device_profile_plugin {

inline constexpr std::string_view kPluginName = "device-profile";

std::unique_ptr<shell::Plugin> make_device_profile_plugin();

}  // namespace quelvo::device_profile_plugin
