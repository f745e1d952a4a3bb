/*
 * Puts together the power status from the kernel's power-supply class and two D-Bus services.
 * read_power_status() fills in the kernel's reading first, then overwrites single fields with
 * whatever UPower answers, so a missing bus or service leaves the kernel's values standing.
 * Battery saver comes from the power-profiles service alone.
 */
#include <quelvo/platform/power/power.h>
#include <quelvo/platform/power/power_supply.h>

#include <systemd/sd-bus.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace quelvo::platform::power {

namespace fs = std::filesystem;

namespace {


struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

// Each call waits at most this long: a missing service answers at once, a
// hung one must not hold the sampler.
constexpr std::uint64_t kCallTimeoutUs = 300000;

// Null when the bus cannot be reached. The time-out is set on the connection before it is handed
// out, so it covers each property read made through it.
Bus system_bus() {
  sd_bus* b = nullptr;
  if (sd_bus_open_system(&b) < 0) return nullptr;
  sd_bus_set_method_call_timeout(b, kCallTimeoutUs);
  return Bus(b);
}

// T must fit the D-Bus type letter, because sd-bus writes through a bare pointer: 'b' stores an
// int, not a bool, and 'd' stores a double. An error of any kind becomes an empty answer.
template <class T>
std::optional<T> trivial_property(sd_bus* bus, const char* service, const char* path, const char* iface,
                                  const char* name, char type) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  T value{};
  int r = sd_bus_get_property_trivial(bus, service, path, iface, name, &err, type, &value);
  sd_bus_error_free(&err);
  if (r < 0) return std::nullopt;
  return value;
}

std::optional<std::string> string_property(sd_bus* bus, const char* service, const char* path, const char* iface,
                                           const char* name) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus, service, path, iface, name, &err, &value);
  sd_bus_error_free(&err);
  if (r < 0 || !value) return std::nullopt;
  std::string out(value);
  // sd-bus hands over a malloc'd string, so it is copied and then freed here.
  std::free(value);
  return out;
}

}  // namespace

fs::path power_supply_root() {
  // A variable that is set but empty counts as unset.
  if (const char* set = std::getenv("QUELVO_POWER_SUPPLY_ROOT"); set && *set) return set;
  return "/sys/class/power_supply";
}

PowerStatus read_power_status() {
  PowerStatus s;
  auto supply = read_power_supply(power_supply_root());
  s.on_battery = supply.state.on_battery;
  s.battery_percent = supply.battery_percent;
  Bus bus = system_bus();
  if (!bus) return s;
  if (auto on = trivial_property<int>(bus.get(), "org.freedesktop.UPower", "/org/freedesktop/UPower",
                                      "org.freedesktop.UPower", "OnBattery", 'b'))
    s.on_battery = *on != 0;
  const char* display = "/org/freedesktop/UPower/devices/DisplayDevice";
  auto present = trivial_property<int>(bus.get(), "org.freedesktop.UPower", display, "org.freedesktop.UPower.Device",
                                       "IsPresent", 'b');
  // The percentage is asked for only when UPower says the display device is present; otherwise its
  // number would replace a good kernel reading.
  if (present && *present) {
    if (auto pct = trivial_property<double>(bus.get(), "org.freedesktop.UPower", display,
                                            "org.freedesktop.UPower.Device", "Percentage", 'd');
        pct && *pct >= 0 && *pct <= 100)
      s.battery_percent = static_cast<std::uint8_t>(std::lround(*pct));
  }
  if (auto profile = string_property(bus.get(), "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles",
                                     "net.hadess.PowerProfiles", "ActiveProfile"))
    s.low_power_mode = *profile == "power-saver";
  return s;
}

}  // namespace quelvo::platform::power
