/*
 * Reads and writes a MachineState as JSON. The reader starts from a default state and overwrites
 * the fields it finds, so a partial object is enough, while the writer puts out the full set. Both
 * spell the key names themselves, so a renamed key has to change in both or a written state will
 * not read back.
 */
#include "quelvo/bundle_spec/machine_state.h"

#include <array>

namespace quelvo::bundle_spec {

namespace {
// The position is the numeric value of the Thermal enumerator. This list, the one in read_thermal
// and the enum must keep the same order: "serious" is index 2 and becomes Thermal::serious through
// the cast.
constexpr std::array<std::string_view, 4> kThermalNames{"nominal", "fair", "serious", "critical"};

Result<Thermal, json::Error> read_thermal(const json::Value& v, const json::Context& cx) {
  auto i = json::read_variant(v, {"nominal", "fair", "serious", "critical"}, cx);
  if (!i) return fail(std::move(i).error());
  return static_cast<Thermal>(*i);
}
}  // namespace

std::string_view thermal_name(Thermal t) { return kThermalNames[static_cast<std::size_t>(t)]; }

// An empty object gives the default state. An unknown thermal name, a repeated key or a
// batteryPercent of 300 makes the read fail.
Result<MachineState, json::Error> read_machine_state(const json::Value& v, const json::Context& cx) {
  MachineState s;
  QUELVO_TRY_VOID(json::Record("MachineState", cx)
                      .defaulted("onBattery", s.on_battery)
                      .defaulted("batteryPercent", s.battery_percent)
                      .defaulted("lowPowerMode", s.low_power_mode)
                      .defaulted("fullscreen", s.fullscreen)
                      .defaulted("vramPressure", s.vram_pressure)
                      .defaulted("thermal", s.thermal, read_thermal)
                      .defaulted("browserTakeover", s.browser_takeover)
                      .defaulted("updateDraining", s.update_draining)
                      .defaulted("supervisorGone", s.supervisor_gone)
                      .read(v));
  return s;
}

Result<MachineState, json::Error> read_machine_state(std::string_view text) {
  return json::read_text(text, [](const json::Value& v, const json::Context& cx) { return read_machine_state(v, cx); });
}

// The keys come out in this fixed order, and an unset battery percentage is written as null.
std::string write_machine_state(const MachineState& s) {
  json::Writer w;
  w.begin_object()
      .field("onBattery", s.on_battery)
      .field("batteryPercent", s.battery_percent)
      .field("lowPowerMode", s.low_power_mode)
      .field("fullscreen", s.fullscreen)
      .field("vramPressure", s.vram_pressure)
      .field("thermal", thermal_name(s.thermal))
      .field("browserTakeover", s.browser_takeover)
      .field("updateDraining", s.update_draining)
      .field("supervisorGone", s.supervisor_gone)
      .end_object();
  return std::move(w).take();
}

}  // namespace quelvo::bundle_spec
