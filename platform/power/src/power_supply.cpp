/*
 * Walks the entries of the power-supply class once, gathers facts about system batteries and line
 * supplies, and settles on_battery only after the walk, since entries may come in any order.
 */
#include "quelvo/platform/power/power_supply.h"

#include "quelvo/base/atomic_file.h"

#include <fstream>
#include <string>
#include <system_error>

namespace quelvo::platform::power {
namespace fsys = std::filesystem;

namespace {

using ::quelvo::fs::read_word;

}  // namespace

PowerReading read_power_supply(const fsys::path& root) {
  PowerReading out;
  PowerState& st = out.state;
  bool has_battery = false, has_line = false, line_online = false, discharging = false;
  std::error_code ec;
  fsys::directory_iterator it(root, ec);
  if (ec) {
    // A missing folder means a machine without supplies, so it gives the default reading and no
    // error.
    if (ec != std::errc::no_such_file_or_directory) out.error = ec.value();
    return out;
  }
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fsys::path dir = it->path();
    auto type = read_word(dir / "type").value_or("");
    if (type == "Battery") {
      // Mice and headsets report batteries too; only the system's count.
      if (read_word(dir / "scope").value_or("System") == "Device") continue;
      has_battery = true;
      discharging = discharging || read_word(dir / "status").value_or("") == "Discharging";
      auto level = read_word(dir / "capacity_level").value_or("");
      if (level == "Critical") st.battery_low = true;
      if (auto cap = read_word(dir / "capacity")) {
        try {
          int v = std::stoi(*cap);
          if (v <= 20) st.battery_low = true;
          // The first battery with a usable capacity sets the percentage, while any system battery
          // can set battery_low. Text that is not a number makes stoi() throw, and that capacity
          // is then left out.
          if (!out.battery_percent && v >= 0 && v <= 100) out.battery_percent = static_cast<std::uint8_t>(v);
        } catch (...) {
        }
      }
    } else if (type == "Mains" || type.starts_with("USB")) {
      has_line = true;
      line_online = line_online || read_word(dir / "online").value_or("0") == "1";
    }
  }
  if (ec) out.error = ec.value();
  // When a line supply exists, its online state decides, even against a battery that says
  // "Discharging". The battery's own status counts only where no line supply is listed.
  st.on_battery = has_battery && (has_line ? !line_online : discharging);
  return out;
}

}  // namespace quelvo::platform::power
