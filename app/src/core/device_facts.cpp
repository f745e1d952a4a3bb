/*
 * Turns platform readings into the values the application uses; a failed reading is logged and
 * still yields a value. The functions without arguments name the live sources, and the `_at` forms
 * do the work for power and network type over whatever root they are given.
 */
#include "core/device_facts.h"

#include <quelvo/base/log.h>

namespace quelvo::app::core {

namespace netinfo = platform::netinfo;

PowerState power_status_windows() { return power_status_at(platform::power::kPowerSupplyRoot); }

PowerState power_status_at(const std::filesystem::path& power_supply_root) {
  platform::power::PowerReading r = platform::power::read_power_supply(power_supply_root);
  if (r.error) {
    log::warn(kDeviceFactsTarget,
              "store: power_supply read failed (os error {}) — power state stays unknown (reported as on_battery=false)",
              *r.error);
  }
  return r.state;
}

LinkCost link_cost_windows() {
  netinfo::MeteredReading r = netinfo::network_manager_metered();
  if (r.failure) {
    // The two kinds differ only in the log text; both end in the all-unknown LinkCost below.
    if (r.failure->kind == netinfo::MeteredFailure::Kind::type) {
      log::warn(kDeviceFactsTarget, "store: NetworkManager Metered type failed ({}) — link cost stays unknown",
                r.failure->text);
    } else {
      log::warn(kDeviceFactsTarget, "store: NetworkManager Metered failed ({}) — link cost stays unknown",
                r.failure->text);
    }
    return LinkCost{};
  }
  LinkCost out;
  // Only a clear yes or no is carried over; anything else leaves the default, unknown. The source
  // is set separately, from `measured` alone.
  if (r.metered == netinfo::Metered::yes) out.metered = store_holder::LinkMetered::yes;
  if (r.metered == netinfo::Metered::no) out.metered = store_holder::LinkMetered::no;
  if (r.measured) out.source = store_holder::LinkMeteredSource::measured;
  return out;
}

std::string network_type_windows() { return network_type_at(netinfo::NetSources{}); }

std::string network_type_at(const netinfo::NetSources& sources) {
  netinfo::NetworkTypeReading r = netinfo::network_type(sources);
  if (r.route_error) {
    log::warn(kDeviceFactsTarget, "store: /proc/net/route unreadable (error {}) — network type stays unknown",
              *r.route_error);
  }
  return r.type;
}

}  // namespace quelvo::app::core
