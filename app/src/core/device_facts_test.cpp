/*
 * Checks that a missing power-supply folder passes silently, while unreadable sources give default
 * values and one log line each.
 */
#include "core/device_facts.h"

#include <gtest/gtest.h>
#include <quelvo/base/log.h>
#include <stdlib.h>

#include <fstream>

namespace quelvo::app::core {
namespace {
namespace fsys = std::filesystem;

TEST(DeviceFactsReadings, FailuresAreLoggedInTheLinuxWords) {
  std::string tmpl = (fsys::temp_directory_path() / "app-facts-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own mutable buffer.
  fsys::path dir = ::mkdtemp(tmpl.data());
  std::ofstream(dir / "a-file") << "x\n";
  log::Capture logs;

  PowerState missing = power_status_at(dir / "missing");
  EXPECT_FALSE(missing.on_battery || missing.battery_low);
  EXPECT_TRUE(logs.messages(kDeviceFactsTarget).empty()) << "no power-supply class: no battery, silently";

  // A regular file where a folder is expected fails with ENOTDIR, 20 on Linux; the missing route
  // file gives ENOENT, 2.
  PowerState unreadable = power_status_at(dir / "a-file");
  EXPECT_FALSE(unreadable.on_battery || unreadable.battery_low);
  EXPECT_EQ(network_type_at({dir / "no-proc", dir}), "unknown");
  EXPECT_EQ(logs.messages(kDeviceFactsTarget),
            (std::vector<std::string>{
                "store: power_supply read failed (os error 20) — power state stays unknown (reported as on_battery=false)",
                "store: /proc/net/route unreadable (error 2) — network type stays unknown"}));
  fsys::remove_all(dir);
}

}  // namespace
}  // namespace quelvo::app::core
