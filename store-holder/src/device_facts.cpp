/*
 * Collects one snapshot of the device's disk space, power state and network, for policy decisions
 * made elsewhere. Each probe takes its root or switch from the sources argument, so a caller can
 * point the probes at other folders or skip the network manager.
 */
#include "quelvo/store_holder/device_facts.h"

#include "quelvo/base/disk_space.h"

namespace quelvo::store_holder {
namespace fsys = std::filesystem;

Result<std::uint64_t, int> free_bytes_of(const fsys::path& path) { return quelvo::fs::free_bytes_of(path); }

DeviceFacts gather_device_facts(const fsys::path& store_root, const FactsSources& sources) {
  DeviceFacts f;
  // A failed probe leaves the field unset, which readers can tell apart from a disk with zero
  // bytes free.
  if (auto free = free_bytes_of(store_root)) f.free_bytes = *free;
  f.max_storage_bytes = kDeviceStorageCeiling;
  platform::power::PowerState power = platform::power::read_power_supply(sources.power_supply_root).state;
  f.on_battery = power.on_battery;
  f.battery_low = power.battery_low;
  f.background_execution_supported = true;
  f.network_type = platform::netinfo::network_type(sources.net).type;
  if (sources.ask_network_manager) {
    platform::netinfo::MeteredReading m = platform::netinfo::network_manager_metered();
    // Anything but a definite yes or no becomes unknown.
    f.link_metered = m.metered == platform::netinfo::Metered::yes  ? LinkMetered::yes
                     : m.metered == platform::netinfo::Metered::no ? LinkMetered::no
                                                                    : LinkMetered::unknown;
    f.link_metered_source = m.measured ? LinkMeteredSource::measured : LinkMeteredSource::unknown;
  }
  return f;
}

}  // namespace quelvo::store_holder
