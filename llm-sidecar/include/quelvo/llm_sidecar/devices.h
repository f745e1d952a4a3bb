#pragma once
// What the engine decides from the device list: which device it reports as
// its back end and how many layers it asks llama.cpp to offload. Pure, so
// GPU machines can be described by an injected list.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quelvo/llm_sidecar/records.h"

namespace quelvo::llm_sidecar {

inline constexpr std::uint32_t kAllLayers = 0xFFFF'FFFF;

// ggml's numeric device type as a word: "cpu", "gpu", "igpu", "accel", "other".
std::string device_type_word(int ggml_type);

struct ComputeChoice {
  std::string backend_name;
  std::uint32_t gpu_layers = 0;
  friend bool operator==(const ComputeChoice&, const ComputeChoice&) = default;
};

// `supports_offload` is asked only for auto layers with an offload device.
// Writes the integrated-graphics warning when it offloads to one.
ComputeChoice choose_compute_device(const std::vector<DeviceInfo>& devices, std::optional<std::uint32_t> configured,
                                    const std::function<bool()>& supports_offload);

// The status `gpu_layers`: 0, the engine value capped by the largest resident
// layer count, or null for "all" when no count is known.
std::optional<std::uint32_t> status_gpu_layers(std::uint32_t engine_gpu_layers,
                                               const std::optional<std::vector<std::uint32_t>>& layer_counts);

}  // namespace quelvo::llm_sidecar
