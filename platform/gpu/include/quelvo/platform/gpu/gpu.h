#pragma once
// The machine's display adapters: Vulkan's physical devices (the loader is
// loaded at run time), or, when Vulkan lists none, the PCI devices of the
// kernel's drm class.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelvo::platform::gpu {

inline constexpr std::size_t kMaxAdapters = 16;

struct GpuAdapter {
  std::optional<std::string> name;  // as the driver gives it, valid UTF-8
  std::uint64_t dedicated_video_memory = 0;  // bytes; 0 when none is reported
  std::uint32_t vendor_id = 0;               // PCI vendor id
  bool software = false;                     // a render-only (CPU) device
};

// What Vulkan tells of one physical device, in the terms the mapping needs.
struct VulkanDevice {
  enum class Type { other, integrated, discrete, virtual_gpu, cpu };
  std::string device_name;  // the raw deviceName bytes (up to its first NUL is used)
  std::uint32_t vendor_id = 0;
  Type type = Type::other;
  std::optional<std::array<std::uint8_t, 16>> uuid;  // deviceUUID, when the driver gives it
  struct Heap {
    std::uint64_t size = 0;
    bool device_local = false;
  };
  std::vector<Heap> heaps;
};

// One adapter per device (a deviceUUID seen before is skipped), at most 16.
// Dedicated memory is the largest device-local heap of discrete and virtual
// GPUs only: an integrated GPU's device-local heap is shared system memory.
std::vector<GpuAdapter> adapters_from_vulkan(const std::vector<VulkanDevice>& devices);

// The physical devices of a Vulkan instance; empty without a loader, an
// instance or a device.
std::vector<VulkanDevice> enumerate_vulkan();

struct DrmSources {
  std::filesystem::path drm_root = "/sys/class/drm";
  // The PCI id database; a missing one leaves the names none.
  std::vector<std::filesystem::path> pci_ids = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
};

// card<N> entries (not their connectors) that are PCI devices, in card order.
std::vector<GpuAdapter> adapters_from_drm(const DrmSources& sources = {});

// Vulkan's adapters, or the drm ones when Vulkan lists no device at all.
std::vector<GpuAdapter> list_adapters(const DrmSources& drm = {});

}  // namespace quelvo::platform::gpu
