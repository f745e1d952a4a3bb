#pragma once
// The supervisor's view of the machine that a bundle yields to: sent by the
// launcher on the host's command line and as state frames on its control pipe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/json.h"

namespace quelvo::bundle_spec {

enum class Thermal { nominal, fair, serious, critical };

std::string_view thermal_name(Thermal t);

struct MachineState {
  bool on_battery = false;
  std::optional<std::uint8_t> battery_percent;  // none: unknown
  bool low_power_mode = false;
  bool fullscreen = false;
  bool vram_pressure = false;
  Thermal thermal = Thermal::nominal;
  bool browser_takeover = false;
  bool update_draining = false;
  bool supervisor_gone = false;
  friend bool operator==(const MachineState&, const MachineState&) = default;
};

// Every key optional; unknown keys skipped; a repeated key, a wrong type or
// a percentage outside 0..255 refused.
Result<MachineState, json::Error> read_machine_state(const json::Value& v, const json::Context& cx);
// One JSON value with only white space after it.
Result<MachineState, json::Error> read_machine_state(std::string_view text);

// Compact, all nine keys in their fixed order:
// {"onBattery":false,"batteryPercent":null,...,"supervisorGone":false}
std::string write_machine_state(const MachineState& state);

}  // namespace quelvo::bundle_spec
