/*
 * Asks the Vulkan loader for the machine's physical devices, copies what matters into plain
 * structs and maps those to adapters. The mapping is separate from the querying, so it can run on
 * made-up devices. Querying goes from the library to global functions, an instance, then functions
 * obtained from that instance; a failure along the way yields an empty list, which sends the
 * listing on to the drm fallback.
 */
#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <quelvo/base/utf8.h>

#include "quelvo/platform/gpu/gpu.h"

namespace quelvo::platform::gpu {

std::vector<GpuAdapter> adapters_from_vulkan(const std::vector<VulkanDevice>& devices) {
  std::vector<GpuAdapter> out;
  std::set<std::array<std::uint8_t, 16>> seen;
  for (const VulkanDevice& d : devices) {
    // The cap counts accepted adapters, so duplicates use up no slot.
    if (out.size() == kMaxAdapters) break;
    // Two drivers can expose the same device (say a vendor's and Mesa's).
    if (d.uuid && !seen.insert(*d.uuid).second) continue;
    GpuAdapter a;
    // Without a NUL, find gives npos and substr keeps the whole name.
    std::string name = d.device_name.substr(0, d.device_name.find('\0'));
    if (!name.empty()) a.name = utf8::lossy(name);
    a.vendor_id = d.vendor_id;
    a.software = d.type == VulkanDevice::Type::cpu;
    if (d.type == VulkanDevice::Type::discrete || d.type == VulkanDevice::Type::virtual_gpu) {
      for (const auto& h : d.heaps) {
        // Heaps aren't summed: local heaps of 0.25 and 12 GiB give 12 GiB, and a 32 GiB heap that
        // isn't device-local is ignored.
        if (h.device_local) a.dedicated_video_memory = std::max(a.dedicated_video_memory, h.size);
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

namespace {

VulkanDevice::Type type_of(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return VulkanDevice::Type::integrated;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return VulkanDevice::Type::discrete;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return VulkanDevice::Type::virtual_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return VulkanDevice::Type::cpu;
    default: return VulkanDevice::Type::other;
  }
}

// The loader, opened once for the process and never closed: drivers keep
// threads and atexit handlers that must not outlive their code.
void* loader() {
  // A static local is initialised once, even with several threads calling. A null result is kept
  // too, so a failed load isn't tried again.
  static void* handle = [] {
    void* h = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    return h;
  }();
  return handle;
}

}  // namespace

std::vector<VulkanDevice> enumerate_vulkan() {
  std::vector<VulkanDevice> out;
  void* lib = loader();
  if (lib == nullptr) return out;
  auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(lib, "vkGetInstanceProcAddr"));
  if (get_proc == nullptr) return out;
  // With a null instance only global functions can be looked up; the others need the instance
  // created below.
  auto create = reinterpret_cast<PFN_vkCreateInstance>(get_proc(nullptr, "vkCreateInstance"));
  auto version_of = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(get_proc(nullptr, "vkEnumerateInstanceVersion"));
  if (create == nullptr) return out;
  // A 1.0 loader has no vkEnumerateInstanceVersion, so 1.0 stands unless the call reports more.
  std::uint32_t loader_version = VK_API_VERSION_1_0;
  if (version_of != nullptr) (void)version_of(&loader_version);
  const bool v11 = loader_version >= VK_API_VERSION_1_1;

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "quelvo";
  // A 1.0 implementation may refuse an instance that asks for a higher version.
  app.apiVersion = v11 ? VK_API_VERSION_1_1 : VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (create(&info, nullptr, &instance) != VK_SUCCESS) return out;

  auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get_proc(instance, "vkDestroyInstance"));
  auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get_proc(instance, "vkEnumeratePhysicalDevices"));
  auto props1 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(get_proc(instance, "vkGetPhysicalDeviceProperties"));
  auto props2 = v11 ? reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
                          get_proc(instance, "vkGetPhysicalDeviceProperties2"))
                    : nullptr;
  auto memory = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
      get_proc(instance, "vkGetPhysicalDeviceMemoryProperties"));
  std::uint32_t count = 0;
  // The first call only obtains the count, the second fills the array. Any missing function leaves
  // the list empty but still reaches the destroy call.
  if (enumerate != nullptr && props1 != nullptr && memory != nullptr &&
      enumerate(instance, &count, nullptr) == VK_SUCCESS && count > 0) {
    std::vector<VkPhysicalDevice> devices(count);
    VkResult r = enumerate(instance, &count, devices.data());
    // VK_INCOMPLETE means more devices appeared between the two calls; those written are still
    // valid. `count` now holds how many, and the resize drops unused handles.
    if (r == VK_SUCCESS || r == VK_INCOMPLETE) {
      devices.resize(count);
      for (VkPhysicalDevice pd : devices) {
        VulkanDevice d;
        VkPhysicalDeviceProperties p{};
        VkPhysicalDeviceIDProperties ids{};
        ids.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
        // A 1.0 device cannot answer the 1.1 query even through a 1.1 loader.
        props1(pd, &p);
        if (props2 != nullptr && p.apiVersion >= VK_API_VERSION_1_1) {
          VkPhysicalDeviceProperties2 p2{};
          p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
          // The chained struct is filled by the same call; its sType must be set beforehand, as
          // the driver identifies it by that.
          p2.pNext = &ids;
          props2(pd, &p2);
          p = p2.properties;
          std::array<std::uint8_t, 16> uuid{};
          std::memcpy(uuid.data(), ids.deviceUUID, uuid.size());
          d.uuid = uuid;
        }
        // The length is bounded by the array size, so the read stays inside it even without a
        // terminator.
        d.device_name.assign(p.deviceName, ::strnlen(p.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));
        d.vendor_id = p.vendorID;
        d.type = type_of(p.deviceType);
        VkPhysicalDeviceMemoryProperties m{};
        memory(pd, &m);
        for (std::uint32_t i = 0; i < m.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
          d.heaps.push_back({m.memoryHeaps[i].size, (m.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0});
        }
        out.push_back(std::move(d));
      }
    }
  }
  // The one exit once the instance exists; a return added above would leak it. The results are
  // copies and don't refer to the instance.
  if (destroy != nullptr) destroy(instance, nullptr);
  return out;
}

// The first Vulkan device always maps to an adapter, so an empty list means Vulkan gave none. The
// sources aren't merged: a single software device is enough to keep drm from being read.
std::vector<GpuAdapter> list_adapters(const DrmSources& drm) {
  std::vector<GpuAdapter> adapters = adapters_from_vulkan(enumerate_vulkan());
  if (!adapters.empty()) return adapters;
  return adapters_from_drm(drm);
}

}  // namespace quelvo::platform::gpu
