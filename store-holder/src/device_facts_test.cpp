#include "quelvo/store_holder/device_facts.h"

#include <cerrno>

#include "test_support.h"

namespace quelvo::store_holder {
namespace {
using testing::TempDir;
using testing::write_file;

struct Supply {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;
};

TEST(DeviceFacts, PowerSupplyTable) {
  struct Case {
    const char* why;
    std::vector<Supply> supplies;
    bool on_battery, low;
  } cases[] = {
      {"desktop without battery", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, false, false},
      {"laptop on line power", {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "50"}}}}, false, false},
      {"laptop unplugged", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "21"}}}}, true, false},
      {"at 20 percent", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "20"}}}}, true, true},
      {"critical level", {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity_level", "Critical"}}}}, true, true},
      {"no line supply, charging", {{"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "90"}}}}, false, false},
      {"mouse battery ignored", {{"hid-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}, {"status", "Discharging"}}}}, false, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& s : c.supplies) {
      for (const auto& [file, value] : s.files) write_file(d.path() / s.name / file, std::string(value) + "\n");
    }
    PowerState p = read_power_supply(d.path());
    EXPECT_EQ(p.on_battery, c.on_battery) << c.why;
    EXPECT_EQ(p.battery_low, c.low) << c.why;
  }
  EXPECT_FALSE(read_power_supply("/nonexistent/power").on_battery);
}

TEST(DeviceFacts, NetworkTypeFromDefaultRoutes) {
  const std::string v4_header = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
  auto v4 = [](const char* iface, const char* dest, int metric) {
    return std::string(iface) + "\t" + dest + "\t0101A8C0\t0003\t0\t0\t" + std::to_string(metric) + "\t00000000\t0\t0\t0\n";
  };
  auto iface = [](const std::filesystem::path& sys, const char* name, const char* type, const char* oper, const char* extra) {
    write_file(sys / name / "type", std::string(type) + "\n");
    write_file(sys / name / "operstate", std::string(oper) + "\n");
    write_file(sys / name / "uevent", "INTERFACE=x\n");
    if (std::string(extra) == "wireless") std::filesystem::create_directories(sys / name / "wireless");
    if (std::string(extra) == "wwan") write_file(sys / name / "uevent", "DEVTYPE=wwan\n");
  };
  struct Case {
    const char* why;
    std::string routes;
    const char* expected;
  } cases[] = {
      {"no default route", v4_header + v4("eth0", "0001A8C0", 100), "unknown"},
      {"ethernet", v4_header + v4("eth0", "00000000", 100), "ethernet"},
      {"cheapest wins", v4_header + v4("eth0", "00000000", 600) + v4("wlan0", "00000000", 100), "wifi"},
      {"equal metrics disagree", v4_header + v4("eth0", "00000000", 100) + v4("wlan0", "00000000", 100), "unknown"},
      {"interface down is passed over", v4_header + v4("down0", "00000000", 1) + v4("wwan0", "00000000", 700), "cellular"},
  };
  for (const auto& c : cases) {
    TempDir d;
    write_file(d.path() / "proc" / "route", c.routes);
    iface(d.path() / "sys", "eth0", "1", "up", "");
    iface(d.path() / "sys", "wlan0", "1", "up", "wireless");
    iface(d.path() / "sys", "wwan0", "65534", "up", "wwan");
    iface(d.path() / "sys", "down0", "1", "down", "");
    EXPECT_EQ(network_type(d.path() / "proc", d.path() / "sys"), c.expected) << c.why;
  }
  TempDir d;
  write_file(d.path() / "proc" / "ipv6_route",
             "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 00000064 00000001 00000000 00000003 eth0\n"
             "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 ffffffff 00000001 00000000 00200200 lo\n");
  iface(d.path() / "sys", "eth0", "1", "up", "");
  EXPECT_EQ(network_type(d.path() / "proc", d.path() / "sys"), "ethernet");
}

TEST(DeviceFacts, GatheredFacts) {
  TempDir d;
  FactsSources src;
  src.power_supply_root = d.path() / "none";
  src.ask_network_manager = false;
  src.proc_net_root = d.path() / "none";
  DeviceFacts f = gather_device_facts(d.path(), src);
  ASSERT_TRUE(f.free_bytes);
  EXPECT_GT(*f.free_bytes, 0u);
  EXPECT_EQ(f.max_storage_bytes, kDeviceStorageCeiling);
  EXPECT_TRUE(f.background_execution_supported);
  EXPECT_EQ(f.link_metered, LinkMetered::unknown);
  EXPECT_EQ(f.network_type, "unknown");
  auto missing = free_bytes_of(d.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace quelvo::store_holder
