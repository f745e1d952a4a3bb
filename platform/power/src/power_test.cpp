#include <quelvo/platform/power/power.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

namespace quelvo::platform::power {
namespace {

namespace fs = std::filesystem;

class PowerSupplyTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quelvo-power-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }
  void supply(const std::string& name, std::vector<std::pair<std::string, std::string>> files) {
    fs::create_directories(root_ / name);
    for (const auto& [f, v] : files) std::ofstream(root_ / name / f) << v << "\n";
  }
  fs::path root_;
};

TEST_F(PowerSupplyTree, LineAndBatteryTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> supplies;
    bool on_battery;
    std::optional<std::uint8_t> percent;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false, std::nullopt},
      {"ac on", {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "20"}}}},
       false, 20},
      {"ac off", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "21"}}}},
       true, 21},
      {"ac unknown", {{"AC", {{"type", "Mains"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "55"}}}}, false, 55},
      {"desktop, no battery", {{"AC", {{"type", "Mains"}, {"online", "0"}}}}, false, std::nullopt},
      {"peripheral battery ignored",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"hid-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}}}},
       false, std::nullopt},
      {"usb line power", {{"usb", {{"type", "USB"}, {"online", "1"}}}, {"BAT1", {{"type", "Battery"}, {"capacity", "7"}}}},
       false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [n, files] : c.supplies) supply(n, files);
    auto r = read_power_supply(root_);
    EXPECT_EQ(r.on_battery, c.on_battery);
    EXPECT_EQ(r.battery_percent, c.percent);
  }
}

}  // namespace
}  // namespace quelvo::platform::power
