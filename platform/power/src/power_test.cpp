// The power status against python3-dbusmock's UPower and
// power-profiles-daemon on a private system bus, over a fake power-supply
// class that says otherwise where the services should win.
#include "quelvo/platform/power/power.h"

#include <gtest/gtest.h>
#include <quelvo/testing/mock_system_bus.h>
#include <stdlib.h>

#include <fstream>
#include <string>

namespace quelvo::platform::power {
namespace {
namespace fsys = std::filesystem;

// Each test gets its own bus and its own fake power-supply folder, and names the services it wants
// by calling upower() and the like. The fake folder is reached through an environment variable,
// which belongs to the whole process and is therefore taken back in TearDown.
class PowerServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before anything is made. TearDown still runs afterwards, so it has to cope
    // with a null bus and an empty root.
    if (!testing::MockSystemBus::dbusmock_available()) GTEST_SKIP() << "python3-dbusmock is not installed";
    auto b = testing::MockSystemBus::start();
    ASSERT_TRUE(b) << b.error();
    bus = std::move(*b);
    std::string t = (fsys::temp_directory_path() / "power-services-XXXXXX").string();
    root = ::mkdtemp(t.data());
    // The kernel's view: on line power, the battery at 64 percent.
    write("AC/type", "Mains");
    write("AC/online", "1");
    write("BAT0/type", "Battery");
    write("BAT0/capacity", "64");
    ::setenv("QUELVO_POWER_SUPPLY_ROOT", root.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUELVO_POWER_SUPPLY_ROOT");
    bus.reset();
    if (!root.empty()) fsys::remove_all(root);
  }
  void write(const std::string& rel, const std::string& text) {
    fsys::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text << "\n";
  }
  // The template's starting properties are passed as JSON text. display_device() calls a method on
  // the service started here, so this must come first.
  void upower(bool on_battery) {
    ASSERT_TRUE(bus->start_template("upower", "org.freedesktop.UPower",
                                    std::string("{\"OnBattery\": ") + (on_battery ? "true" : "false") + "}"));
  }
  // The display device: a battery, discharging, at `percent`.
  void display_device(double percent, bool present) {
    auto r = bus->call("org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.DBus.Mock.SetupDisplayDevice",
                       {"2", "2", std::to_string(percent), "10.0", "50.0", "5.0", "3600", "0",
                        present ? "true" : "false", "battery", "1"});
    ASSERT_TRUE(r) << r.error();
  }
  std::unique_ptr<testing::MockSystemBus> bus;
  fsys::path root;
};

// No service is started, so the bus is there but nobody answers on it. The values must be those
// SetUp wrote: line power online and 64 percent.
TEST_F(PowerServices, WithoutServicesTheKernelsReadingStands) {
  PowerStatus s = read_power_status();
  EXPECT_FALSE(s.on_battery);
  EXPECT_EQ(s.battery_percent, 64);
  EXPECT_FALSE(s.low_power_mode);
}

// Both answers differ from the fake folder's line power and 64 percent, so a pass shows that
// UPower replaced them.
TEST_F(PowerServices, UPowerWinsOverTheKernelsReading) {
  upower(true);
  display_device(20.5, true);
  PowerStatus s = read_power_status();
  EXPECT_TRUE(s.on_battery) << "UPower says on battery";
  EXPECT_EQ(s.battery_percent, 21) << "its display device's percentage, a half rounded up";
}

// The mock offers 5 percent for a device that is not present. The kernel's 64 must survive,
// although UPower is running and answers OnBattery.
TEST_F(PowerServices, ADisplayDeviceThatIsNotPresentLeavesThePercentage) {
  upower(false);
  display_device(5.0, false);
  PowerStatus s = read_power_status();
  EXPECT_FALSE(s.on_battery);
  EXPECT_EQ(s.battery_percent, 64);
}

TEST_F(PowerServices, BatterySaverFromThePowerProfilesDaemon) {
  struct Case {
    const char* profile;
    bool low;
  } cases[] = {{"power-saver", true}, {"balanced", false}, {"performance", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // A new bus for each profile lets the daemon start afresh with that profile; it goes away at
    // the end of the round.
    auto b = testing::MockSystemBus::start();
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE((*b)->start_template("power_profiles_daemon", "net.hadess.PowerProfiles",
                                     std::string("{\"ActiveProfile\": \"") + c.profile + "\"}"));
    // Only the exact name "power-saver" means battery saver; the other two profiles must read as
    // false.
    EXPECT_EQ(read_power_status().low_power_mode, c.low);
  }
}

}  // namespace
}  // namespace quelvo::platform::power
