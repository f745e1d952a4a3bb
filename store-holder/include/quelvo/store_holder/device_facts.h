#pragma once
// Measuring this machine for the holder: free space of the store's volume,
// and the platform's power, network-type and metered-link readings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include <quelvo/platform/netinfo/netinfo.h>
#include <quelvo/platform/power/power_supply.h>

#include "quelvo/base/result.h"
#include "quelvo/store_holder/config.h"

namespace quelvo::store_holder {

inline constexpr std::uint64_t kDeviceStorageCeiling = 10737418240ULL;  // 10 GiB

// Where the machine's readings come from (tests point them at fixture trees).
struct FactsSources {
  std::filesystem::path power_supply_root = platform::power::kPowerSupplyRoot;
  platform::netinfo::NetSources net;
  bool ask_network_manager = true;
};

// Free bytes available to the user on the volume holding `path`, or the
// query's errno.
Result<std::uint64_t, int> free_bytes_of(const std::filesystem::path& path);

// The store's free space with the platform's power, network type and metered
// readings; a reading that fails only leaves its fact unknown.
DeviceFacts gather_device_facts(const std::filesystem::path& store_root, const FactsSources& sources = {});

}  // namespace quelvo::store_holder
