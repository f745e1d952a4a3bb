/*
 * Checks device selection and the reported layer figure with hand-made device lists, so no
 * graphics hardware is involved. The selection cases run through one table, and each case also
 * captures the diagnostic lines, because the integrated graphics warning is part of the expected
 * behaviour. The second test calls the two small mapping functions directly with boundary inputs.
 */
#include "quelvo/llm_sidecar/devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lines.h"

namespace quelvo::llm_sidecar {
namespace {

DeviceInfo dev(std::string name, std::string type) { return {std::move(name), std::move(type), 0, 0}; }

TEST(SidecarDevices, ChooseComputeDevice) {
  // The name is printed when a comparison fails, which tells the rows apart. offload_supported is
  // what the probe answers; the row with 12 configured layers sets it to false to show that an
  // explicit count does not depend on it.
  struct Case {
    const char* name;
    std::vector<DeviceInfo> devices;
    std::optional<std::uint32_t> configured;
    bool offload_supported;
    ComputeChoice want;
    bool igpu_warning;
  };
  const Case cases[] = {
      {"gpu wins over igpu", {dev("CPU", "cpu"), dev("Iris", "igpu"), dev("RTX", "gpu")}, std::nullopt, true,
       {"RTX", kAllLayers}, false},
      {"only an igpu", {dev("CPU", "cpu"), dev("Iris", "igpu")}, std::nullopt, true, {"Iris", kAllLayers}, true},
      {"igpu with layers 0", {dev("CPU0", "cpu"), dev("Iris", "igpu")}, 0u, true, {"CPU0", 0}, false},
      {"no gpu but layers asked", {dev("CPU", "cpu")}, 20u, true, {"CPU", 20}, false},
      {"offload unsupported", {dev("CPU", "cpu"), dev("RTX", "gpu")}, std::nullopt, false, {"CPU", 0}, false},
      {"no device at all", {}, std::nullopt, true, {"CPU", 0}, false},
      {"configured layers on a gpu", {dev("RTX", "gpu")}, 12u, false, {"RTX", 12}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    // Created anew for each row, so a warning from one case cannot satisfy or spoil the next.
    LineCapture capture([&](int, std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(choose_compute_device(c.devices, c.configured, [&] { return c.offload_supported; }), c.want) << c.name;
    if (c.igpu_warning) {
      EXPECT_THAT(lines, ::testing::ElementsAre("SIDECAR_WARN offloading to INTEGRATED graphics (Iris) - a discrete "
                                                "card, if present, is not being used"));
    } else {
      // Silence is checked as well: the row with an igpu and 0 layers must not warn, since nothing
      // is offloaded.
      EXPECT_TRUE(lines.empty()) << c.name;
    }
  }
}

TEST(SidecarDevices, TypeWordsAndStatusLayers) {
  EXPECT_EQ(device_type_word(0), "cpu");
  EXPECT_EQ(device_type_word(2), "igpu");
  EXPECT_EQ(device_type_word(3), "accel");
  EXPECT_EQ(device_type_word(7), "other");
  EXPECT_EQ(status_gpu_layers(0, std::vector<std::uint32_t>{32}), 0u);
  EXPECT_EQ(status_gpu_layers(kAllLayers, std::nullopt), std::nullopt);
  // An empty list counts like an absent one, so there is no maximum to cap with.
  EXPECT_EQ(status_gpu_layers(kAllLayers, std::vector<std::uint32_t>{}), std::nullopt);
  EXPECT_EQ(status_gpu_layers(kAllLayers, std::vector<std::uint32_t>{12, 32}), 32u);
  EXPECT_EQ(status_gpu_layers(20, std::nullopt), 20u);
  EXPECT_EQ(status_gpu_layers(20, std::vector<std::uint32_t>{8}), 8u);
}

}  // namespace
}  // namespace quelvo::llm_sidecar
