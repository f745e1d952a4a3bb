/*
 * Chooses the device a model runs on together with its layer count, and works out the layer figure
 * for the status. Selection scans the device list by type word in order of preference, and the
 * first device of a type wins. Where offloading is ruled out, the choice falls back to the CPU.
 */
#include "quelvo/llm_sidecar/devices.h"

#include <algorithm>

#include "lines.h"

namespace quelvo::llm_sidecar {

std::string device_type_word(int t) {
  switch (t) {
    case 0: return "cpu";
    case 1: return "gpu";
    case 2: return "igpu";
    case 3: return "accel";
    default: return "other";
  }
}

// A configured count is used as given; supports_offload is asked only when none is configured. So
// 12 layers on a gpu stay 12 even where the probe would answer false.
ComputeChoice choose_compute_device(const std::vector<DeviceInfo>& devices, std::optional<std::uint32_t> configured,
                                    const std::function<bool()>& supports_offload) {
  const auto first_of = [&](std::string_view type) -> const DeviceInfo* {
    for (const auto& d : devices) {
      if (d.type == type) return &d;
    }
    return nullptr;
  };
  const DeviceInfo* offload = first_of("gpu");
  if (offload == nullptr) offload = first_of("igpu");
  if (offload != nullptr) {
    const std::uint32_t layers = configured ? *configured : (supports_offload() ? kAllLayers : 0);
    if (layers != 0) {
      if (offload->type == "igpu") {
        diag("SIDECAR_WARN offloading to INTEGRATED graphics (" + offload->name +
             ") - a discrete card, if present, is not being used");
      }
      return {offload->name, layers};
    }
  } else if (configured && *configured != 0) {
    // Without a GPU an explicit count is still kept: 20 asked gives {"CPU", 20}.
    return {"CPU", *configured};
  }
  const DeviceInfo* cpu = first_of("cpu");
  return {cpu != nullptr ? cpu->name : "CPU", 0};
}

std::optional<std::uint32_t> status_gpu_layers(std::uint32_t engine_gpu_layers,
                                               const std::optional<std::vector<std::uint32_t>>& counts) {
  if (engine_gpu_layers == 0) return 0u;
  // The largest entry caps the figure: 20 against {8} reports 8.
  if (counts && !counts->empty()) return std::min(engine_gpu_layers, *std::max_element(counts->begin(), counts->end()));
  if (engine_gpu_layers == kAllLayers) return std::nullopt;
  return engine_gpu_layers;
}

}  // namespace quelvo::llm_sidecar
