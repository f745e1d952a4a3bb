#pragma once
// What the machine's power supply says now. Every source is asked with a
// short time-out; one that does not answer leaves its field at its default.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quelvo::platform::power {

struct PowerSupplyReading {
  // A system battery is present and no line power is online.
  bool on_battery = false;
  // The system battery's charge, 0..100; none without a system battery.
  std::optional<std::uint8_t> battery_percent;
};

// From a power_supply tree (/sys/class/power_supply, or the folder named by
// QUELVO_POWER_SUPPLY_ROOT): "Mains"/"USB" supplies for line power,
// "Battery" supplies whose `scope` is not "Device" (a mouse, a headset) for
// the battery. Nothing readable reads as on line power without a battery.
PowerSupplyReading read_power_supply(const std::filesystem::path& root);
std::filesystem::path power_supply_root();

struct PowerStatus {
  bool on_battery = false;
  std::optional<std::uint8_t> battery_percent;
  bool low_power_mode = false;  // battery saver
};

// UPower's OnBattery and its display device's percentage where UPower
// answers, else the power_supply tree; low power when power-profiles-daemon's
// active profile is "power-saver".
PowerStatus read_power_status();

}  // namespace quelvo::platform::power
