#pragma once
// The machine's power state from the kernel's power-supply class: system
// batteries (not those of mice and headsets) and line-power supplies.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quelvo::platform::power {

inline constexpr const char* kPowerSupplyRoot = "/sys/class/power_supply";

struct PowerState {
  bool on_battery = false;
  bool battery_low = false;  // at or under 20 %, or critical
};

struct PowerReading {
  PowerState state;
  // The first system battery's charge, 0..100; none without one.
  std::optional<std::uint8_t> battery_percent;
  // The errno when the class could not be listed; none when it was read or is
  // simply absent (no supplies at all counts as no system battery).
  std::optional<int> error;
};

PowerReading read_power_supply(const std::filesystem::path& root = kPowerSupplyRoot);

}  // namespace quelvo::platform::power
