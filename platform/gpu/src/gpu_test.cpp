/*
 * Runs the adapter mapping on hand-made Vulkan devices and the drm fallback on a fake sysfs tree,
 * then queries the real machine. The Tree fixture owns a temporary directory and writes the same
 * files and links the drm code reads. The last two tests are complementary:
 * QUELVO_EXPECT_NO_VULKAN decides which of them runs and which skips.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>

#include "quelvo/platform/gpu/gpu.h"

namespace quelvo::platform::gpu {
namespace {
namespace fsys = std::filesystem;
using T = VulkanDevice::Type;

// Equal `b` means equal UUIDs, which the mapping takes as the same device.
std::array<std::uint8_t, 16> uuid(std::uint8_t b) {
  std::array<std::uint8_t, 16> u{};
  u.fill(b);
  return u;
}

TEST(VulkanMapping, FromPropertyStructs) {
  const std::uint64_t GiB = 1ULL << 30;
  // Six devices become five adapters, as the fourth and fifth entries share uuid(3). The explicit
  // length 20 keeps the NUL and the bytes after it in the name, which a plain literal would lose.
  std::vector<VulkanDevice> devices = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", 0x10005, T::cpu, uuid(1), {{8 * GiB, true}}},
      {std::string("Radeon 780M\0garbage", 20), 0x1002, T::integrated, uuid(2), {{16 * GiB, true}, {GiB, false}}},
      {"NVIDIA GeForce RTX 4070", 0x10DE, T::discrete, uuid(3), {{GiB / 4, true}, {12 * GiB, true}, {32 * GiB, false}}},
      {"NVIDIA GeForce RTX 4070 (second driver)", 0x10DE, T::discrete, uuid(3), {{12 * GiB, true}}},
      {"virtio \xff\xfe gpu", 0x1af4, T::virtual_gpu, std::nullopt, {{2 * GiB, true}}},
      {"", 0x8086, T::other, std::nullopt, {}},
  };
  std::vector<GpuAdapter> a = adapters_from_vulkan(devices);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].name, "llvmpipe (LLVM 15.0.6, 256 bits)");
  EXPECT_TRUE(a[0].software);
  EXPECT_EQ(a[0].dedicated_video_memory, 0u) << "a CPU device has no video memory of its own";
  EXPECT_EQ(a[1].name, "Radeon 780M") << "up to the NUL";
  EXPECT_FALSE(a[1].software);
  EXPECT_EQ(a[1].dedicated_video_memory, 0u) << "integrated: its heap is system memory";
  EXPECT_EQ(a[1].vendor_id, 0x1002u);
  EXPECT_EQ(a[2].dedicated_video_memory, 12 * GiB) << "the largest device-local heap";
  // Index 3 is the virtio device, moved up by the dropped duplicate. Its two invalid bytes are
  // replaced one by one.
  EXPECT_EQ(a[3].name, "virtio \xEF\xBF\xBD\xEF\xBF\xBD gpu") << "the duplicate UUID is gone; bad bytes are U+FFFD";
  EXPECT_EQ(a[3].dedicated_video_memory, 2 * GiB);
  // An empty device name gives no name at all, not an empty string.
  EXPECT_FALSE(a[4].name);

  // Devices without a UUID are never merged, so 20 identical ones reach the cap of 16.
  std::vector<VulkanDevice> many(20, VulkanDevice{"x", 1, T::discrete, std::nullopt, {}});
  EXPECT_EQ(adapters_from_vulkan(many).size(), kMaxAdapters);
}

struct Tree {
  fsys::path root;
  Tree() {
    // mkdtemp fills in the X's in place, so it needs a writable buffer, not a temporary path's
    // c_str().
    std::string t = (fsys::temp_directory_path() / "drm-XXXXXX").string();
    root = ::mkdtemp(t.data());
  }
  ~Tree() { fsys::remove_all(root); }
  void write(const fsys::path& rel, const std::string& text) const {
    fsys::create_directories((root / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // anything reads it.
    std::ofstream(root / rel) << text;
  }
  // Lays out one card. `bus` becomes the last component of the subsystem link, which decides
  // whether the card counts as PCI; a null `vram` leaves the memory file out.
  void card(const char* name, const char* bus, const char* vendor, const char* device, const char* vram) const {
    fsys::path dev = fsys::path("drm") / name / "device";
    fsys::create_directories(root / dev);
    fsys::create_directories(root / "bus" / bus);
    fsys::create_directory_symlink(root / "bus" / bus, root / dev / "subsystem");
    write(dev / "vendor", std::string(vendor) + "\n");
    write(dev / "device", std::string(device) + "\n");
    if (vram != nullptr) write(dev / "mem_info_vram_total", std::string(vram) + "\n");
  }
};

TEST(DrmFallback, FixtureTree) {
  Tree t;
  // Created out of order on purpose: the result must be card0, card1, card3. card2 falls out for
  // its bus, and the connector directory and version file for their names.
  t.card("card1", "pci", "0x1002", "0x744c", "25753026560");
  t.card("card0", "pci", "0x10de", "0x2786", nullptr);
  t.card("card2", "platform", "0x0000", "0x0000", nullptr);
  t.card("card3", "pci", "0x8086", "0x9999", nullptr);
  fsys::create_directories(t.root / "drm" / "card1-DP-1");
  t.write("drm/version", "drm 1.1.0\n");
  t.write("pci.ids",
          "# a comment\n"
          "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
          "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n"
          "\t\t1002 0e3b  a subsystem\n"
          "10de  NVIDIA Corporation\n"
          "\t2786  AD104 [GeForce RTX 4070]\n"
          "8086  Intel Corporation\n");
  // The first path doesn't exist, so the lookup has to move on to the second.
  DrmSources src{t.root / "drm", {t.root / "missing.ids", t.root / "pci.ids"}};
  std::vector<GpuAdapter> a = adapters_from_drm(src);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].vendor_id, 0x10DEu);
  EXPECT_EQ(a[0].name, "AD104 [GeForce RTX 4070]");
  EXPECT_EQ(a[0].dedicated_video_memory, 0u);
  EXPECT_EQ(a[1].vendor_id, 0x1002u);
  EXPECT_EQ(a[1].name, "Navi 31 [Radeon RX 7900 XT/7900 XTX]");
  // This value exceeds 32 bits, so it also checks that the size isn't narrowed on the way.
  EXPECT_EQ(a[1].dedicated_video_memory, 25753026560u);
  EXPECT_EQ(a[2].vendor_id, 0x8086u);
  EXPECT_FALSE(a[2].name) << "not in the database";

  DrmSources no_db{t.root / "drm", {t.root / "missing.ids"}};
  for (const GpuAdapter& g : adapters_from_drm(no_db)) EXPECT_FALSE(g.name);
  // An unreadable root gives an empty list, not an exception.
  EXPECT_TRUE(adapters_from_drm({t.root / "nowhere", {}}).empty());
}

// The machine's own Vulkan: Mesa's lavapipe at least, listed as software.
TEST(GpuReal, LavapipeIsSoftware) {
  if (std::getenv("QUELVO_EXPECT_NO_VULKAN") != nullptr) GTEST_SKIP();
  std::vector<GpuAdapter> a = list_adapters();
  bool lavapipe = false;
  for (const GpuAdapter& g : a) {
    if (g.name && g.name->find("llvmpipe") != std::string::npos) {
      lavapipe = true;
      EXPECT_TRUE(g.software);
      EXPECT_EQ(g.dedicated_video_memory, 0u);
    }
  }
  EXPECT_TRUE(lavapipe) << "mesa-vulkan-drivers is installed by scripts/setup";
}

TEST(GpuWithoutDriver, VulkanListsNothing) {
  if (std::getenv("QUELVO_EXPECT_NO_VULKAN") == nullptr) GTEST_SKIP() << "run by platform_gpu_without_vulkan_driver";
  EXPECT_TRUE(enumerate_vulkan().empty());
}

}  // namespace
}  // namespace quelvo::platform::gpu
