#include "core/device_facts.h"

namespace quelvo::app::core {

PowerState power_status_windows() {
  return store_holder::read_power_supply(store_holder::FactsSources{}.power_supply_root);
}

LinkCost link_cost_windows() {
  auto [metered, source] = store_holder::network_manager_metered();
  return LinkCost{metered, source};
}

std::string network_type_windows() {
  store_holder::FactsSources sources;
  return store_holder::network_type(sources.proc_net_root, sources.sys_net_root);
}

}  // namespace quelvo::app::core
