// quelvo-bench-device-profile [runs]
//
// Alternates, `runs` times each (default 30), after one warm-up of both:
//   device_facts   one reading of the device-profile library
//   bare queries   the same system queries written out by hand: a Vulkan
//                  instance, the enumeration, each device's properties and
//                  memory properties; sysinfo(2), /proc/cpuinfo, os-release
// Prints the medians, their ratio (device_facts / bare) and the reading's
// time beside the 2 s a bundle start waits for it at most.
#include <dlfcn.h>
#include <sys/sysinfo.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "quelvo/bench/result.h"
#include "quelvo/device_profile/device_profile.h"

namespace {

using Steady = std::chrono::steady_clock;

// What the hand-written queries found. A source that cannot be read leaves its field at zero or
// empty, and main refuses to go on when the first reading has no processors or no memory.
struct BareResult {
  std::uint64_t ram = 0;
  unsigned processors = 0;
  std::string version;
  unsigned devices = 0;
};

BareResult bare_queries() {
  BareResult r;
  struct sysinfo si{};
  // totalram counts units of mem_unit bytes, and widening first keeps the product in 64 bits:
  // 4,194,304 units of 4096 bytes are 16 GiB.
  if (::sysinfo(&si) == 0) r.ram = static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
  std::ifstream cpu("/proc/cpuinfo");
  // The comparison adds 1 for each line that begins with "processor" and 0 for the rest.
  for (std::string line; std::getline(cpu, line);) r.processors += line.starts_with("processor");
  std::ifstream os("/etc/os-release");
  for (std::string line; std::getline(os, line);) {
    if (line.starts_with("VERSION_ID=")) r.version = line.substr(11);
  }
  void* lib = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  // Without a Vulkan loader the reading still counts, with zero devices.
  if (lib == nullptr) return r;
  auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(lib, "vkGetInstanceProcAddr"));
  // vkCreateInstance is looked up with a null instance because none exists yet; the later
  // functions are looked up through the instance itself.
  auto create = reinterpret_cast<PFN_vkCreateInstance>(gipa(nullptr, "vkCreateInstance"));
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  // Version 1.1 is what makes vkGetPhysicalDeviceProperties2 a core function, usable without an
  // extension.
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance inst = VK_NULL_HANDLE;
  if (create(&info, nullptr, &inst) == VK_SUCCESS) {
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(gipa(inst, "vkEnumeratePhysicalDevices"));
    auto props2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(gipa(inst, "vkGetPhysicalDeviceProperties2"));
    auto mem = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        gipa(inst, "vkGetPhysicalDeviceMemoryProperties"));
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(gipa(inst, "vkDestroyInstance"));
    std::uint32_t n = 0;
    // The first call only asks for the count, the second fills the vector sized from it.
    enumerate(inst, &n, nullptr);
    std::vector<VkPhysicalDevice> devs(n);
    enumerate(inst, &n, devs.data());
    for (VkPhysicalDevice d : devs) {
      VkPhysicalDeviceIDProperties ids{};
      ids.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
      VkPhysicalDeviceProperties2 p{};
      p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
      // Chaining the ID structure makes the driver fill it in the same call. The values are
      // dropped; only the cost of asking matters here.
      p.pNext = &ids;
      props2(d, &p);
      VkPhysicalDeviceMemoryProperties m{};
      mem(d, &m);
      ++r.devices;
    }
    destroy(inst, nullptr);
  }
  ::dlclose(lib);
  return r;
}

// Sorts its own copy and takes the upper middle for an even count: of 30 values, index 15, the
// 16th smallest. The input must not be empty, which main ensures by doing at least one run.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quelvo;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  // One reading of each kind goes untimed, so first-use costs such as loading libraries from disk
  // stay out of the medians. The device count printed at the end comes from this reading.
  BareResult warm = bare_queries();
  if (warm.processors == 0 || warm.ram == 0) bench::reference_failed("the bare queries read no processors or memory");
  (void)device_profile::device_facts("0.0.0");
  std::vector<double> facts_ms, bare_ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Steady::now();
    auto f = device_profile::device_facts("0.0.0");
    auto t1 = Steady::now();
    BareResult b = bare_queries();
    auto t2 = Steady::now();
    // The core count is checked for presence before it is dereferenced below. Equal counts are
    // required so that the ratio does not compare readings that saw different machines.
    if (!f || !f->hardware.cores) bench::reference_failed("device_facts read no processors");
    if (b.processors != *f->hardware.cores) bench::reference_failed("the two readings disagree on the processors");
    facts_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double f = median(facts_ms), b = median(bare_ms);
  // f / 20 is f as a percentage of 2000 ms: 50 ms prints as 2.5%.
  std::printf("device_facts   median %8.2f ms  (%d runs; the start waits at most 2000 ms: %.1f%% of it)\n", f, runs,
              f / 20.0);
  std::printf("bare queries   median %8.2f ms  (%u Vulkan devices)\n", b, warm.devices);
  std::printf("ratio device_facts / bare = %.3f (goal <= 1.2)\n", f / b);
  bench::print_result("device_facts reading", "bare system queries", f / b, "<= 1.2");
  return 0;
}
