#pragma once
// What the machine's power supply says now. Every source is asked with a
// short time-out; one that does not answer leaves its field at its default.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quelvo::platform::power {

// The power-supply class to read: /sys/class/power_supply, or the folder
// named by QUELVO_POWER_SUPPLY_ROOT.
std::filesystem::path power_supply_root();

struct PowerStatus {
  bool on_battery = false;
  std::optional<std::uint8_t> battery_percent;
  bool low_power_mode = false;  // battery saver
};

// UPower's OnBattery and its display device's percentage where UPower
// answers, else the power-supply class (read_power_supply); low power when power-profiles-daemon's
// active profile is "power-saver".
PowerStatus read_power_status();

}  // namespace quelvo::platform::power
