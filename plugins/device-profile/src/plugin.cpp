/*
 * Builds a plug-in from the shell's generic command table, left empty here.
 */
#include "quelvo/device_profile_plugin/plugin.h"

#include <quelvo/shell/plugins.h>

#include <map>
#include <string>

namespace quelvo::device_profile_plugin {

std::unique_ptr<shell::Plugin> make_device_profile_plugin() {
  // The transparent std::less<> allows lookups by string_view without building a std::string.
  return std::make_unique<shell::TablePlugin>(std::string(kPluginName),
                                              std::map<std::string, shell::TablePlugin::Command, std::less<>>{});
}

}  // namespace quelvo::device_profile_plugin
