/*
 * Gathers facts from a temporary folder with the power and network roots pointed at a path that
 * does not exist, so the result does not depend on the host's battery or link.
 */
#include "quelvo/store_holder/device_facts.h"

#include <cerrno>

#include "test_support.h"

namespace quelvo::store_holder {
namespace {
using testing::TempDir;
using testing::write_file;

TEST(DeviceFacts, GatheredFacts) {
  TempDir d;
  FactsSources src;
  src.power_supply_root = d.path() / "none";
  // With this off the metered reading is skipped, so link_metered must keep its default.
  src.ask_network_manager = false;
  src.net.proc_net_root = d.path() / "none";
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
