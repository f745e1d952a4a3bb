/*
 * Feeds read_power_supply() made-up power-supply folders and checks the battery and low-charge
 * answers, then how it treats a root that is missing or is not a folder. Each table case writes
 * its supplies into a fresh temporary Tree, one small file per attribute.
 */
#include "quelvo/platform/power/power_supply.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace quelvo::platform::power {
namespace {
namespace fsys = std::filesystem;

// Removes its folder when it goes out of scope, so cases cannot see each other's supplies. Copying
// it would remove the folder twice.
struct Tree {
  fsys::path root;
  Tree() {
    std::string t = (fsys::temp_directory_path() / "power-XXXXXX").string();
    root = ::mkdtemp(t.data());
  }
  ~Tree() { fsys::remove_all(root); }
  void write(const fsys::path& rel, const std::string& text) const {
    fsys::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
};

// One entry of the class: a folder name and its files as pairs of file name and content. An
// attribute that is not listed has no file at all, which is how a case tests a missing one.
struct Supply {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;
};

// 21 and 20 percent stand on either side of the low limit, which includes 20. The USB case has a
// discharging battery with line power online, and line power must win. The mouse case has low
// charge and is discharging, yet its scope keeps it out of both answers.
TEST(PowerSupply, Table) {
  struct Case {
    const char* why;
    std::vector<Supply> supplies;
    bool on_battery, low;
  } cases[] = {
      {"desktop without battery", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, false, false},
      {"laptop on line power", {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "50"}}}}, false, false},
      {"laptop unplugged", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "21"}}}}, true, false},
      {"at 20 percent", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "20"}}}}, true, true},
      {"usb line power online", {{"usb", {{"type", "USB_PD"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, false, false},
      {"critical level", {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity_level", "Critical"}}}}, true, true},
      {"no line supply, charging", {{"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "90"}}}}, false, false},
      {"unknown capacity is not low", {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity_level", "Unknown"}}}}, true, false},
      {"mouse battery ignored", {{"hid-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}, {"status", "Discharging"}}}}, false, false},
  };
  for (const auto& c : cases) {
    Tree t;
    for (const auto& s : c.supplies) {
      // The newline imitates sysfs, whose attribute files end with one.
      for (const auto& [file, value] : s.files) t.write(fsys::path(s.name) / file, std::string(value) + "\n");
    }
    PowerReading r = read_power_supply(t.root);
    EXPECT_EQ(r.state.on_battery, c.on_battery) << c.why;
    EXPECT_EQ(r.state.battery_low, c.low) << c.why;
    EXPECT_FALSE(r.error) << c.why;
  }
}

TEST(PowerSupply, MissingRootIsSilentUnreadableRootTellsWhy) {
  PowerReading missing = read_power_supply("/nonexistent/power_supply");
  EXPECT_FALSE(missing.state.on_battery);
  EXPECT_FALSE(missing.state.battery_low);
  EXPECT_FALSE(missing.error);

  Tree t;
  // A plain file stands where the folder should be, so listing it fails with ENOTDIR. That must be
  // reported, while the missing path above stays silent.
  t.write("power_supply", "not a folder\n");
  PowerReading broken = read_power_supply(t.root / "power_supply");
  EXPECT_FALSE(broken.state.on_battery);
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(*broken.error, ENOTDIR);
}

}  // namespace
}  // namespace quelvo::platform::power
