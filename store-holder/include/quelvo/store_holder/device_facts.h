#pragma once
// Measuring this machine for the holder: free space of the store's volume,
// power from the kernel's power-supply class, and the metered flag of the
// active connection from NetworkManager when it runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "quelvo/base/result.h"
#include "quelvo/store_holder/config.h"

namespace quelvo::store_holder {

inline constexpr std::uint64_t kDeviceStorageCeiling = 10737418240ULL;  // 10 GiB

struct PowerState {
  bool on_battery = false;
  bool battery_low = false;  // at or under 20 %, or critical
};

struct FactsSources {
  std::filesystem::path power_supply_root = "/sys/class/power_supply";
  std::filesystem::path proc_net_root = "/proc/net";     // route, ipv6_route
  std::filesystem::path sys_net_root = "/sys/class/net";  // one folder per interface
  bool ask_network_manager = true;
};

// Free bytes available to the user on the volume holding `path`, or the
// query's errno.
Result<std::uint64_t, int> free_bytes_of(const std::filesystem::path& path);
// Batteries of the system (not of peripherals) and line-power supplies.
PowerState read_power_supply(const std::filesystem::path& root);
// "wifi", "cellular", "ethernet" or "unknown": the medium of the interfaces
// that carry the cheapest default routes (by route metric), when they agree.
std::string network_type(const std::filesystem::path& proc_net_root, const std::filesystem::path& sys_net_root);
// NetworkManager's Metered property over the system bus; unknown/unknown when
// it cannot be asked.
std::pair<LinkMetered, LinkMeteredSource> network_manager_metered();

DeviceFacts gather_device_facts(const std::filesystem::path& store_root, const FactsSources& sources = {});

}  // namespace quelvo::store_holder
