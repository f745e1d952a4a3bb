#pragma once
// The machine's readings the application's holder asks for: power, the
// link's cost and the network type, under the names their callers use.
// Linux sources (platform/power, platform/netinfo): the kernel's
// power-supply class, NetworkManager's Metered property, the default routes
// and the interfaces' media. A reading that fails is logged here.

#include <quelvo/platform/netinfo/netinfo.h>
#include <quelvo/platform/power/power_supply.h>
#include <quelvo/store_holder/config.h>

#include <string>
#include <string_view>

namespace quelvo::app::core {

inline constexpr std::string_view kDeviceFactsTarget = "quelvo_app_ui_lib::core::device_facts::linux";

using PowerState = platform::power::PowerState;

struct LinkCost {
  store_holder::LinkMetered metered = store_holder::LinkMetered::unknown;
  store_holder::LinkMeteredSource source = store_holder::LinkMeteredSource::unknown;
};

// None of these fails: an unreadable source gives false, unknown, "unknown".
PowerState power_status_windows();
LinkCost link_cost_windows();
std::string network_type_windows();

// The same over other roots (tests' fixture trees).
PowerState power_status_at(const std::filesystem::path& power_supply_root);
std::string network_type_at(const platform::netinfo::NetSources& sources);

}  // namespace quelvo::app::core
