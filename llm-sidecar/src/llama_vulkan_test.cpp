// The engine on llama.cpp's Vulkan back-end, run on whatever Vulkan driver the
// machine has (Mesa's software driver here), against the same engine on the
// CPU. A program of its own: the device selection below must come before
// ggml's Vulkan back-end is loaded, and the other engine tests stay on the CPU.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "lines.h"
#include "llama_api.h"
#include "llama_engine.h"
#include "quelvo/llm_sidecar/devices.h"
#include "quelvo/platform/gpu/gpu.h"

namespace quelvo::llm_sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class VulkanEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#if !QUELVO_GGML_VULKAN
    skip_ = new std::string("this build has no Vulkan back-end (scripts/setup could not prepare its headers)");
    return;
#endif
    if (platform::gpu::enumerate_vulkan().empty()) {
      skip_ = new std::string("no Vulkan driver is installed (mesa-vulkan-drivers)");
      return;
    }
    // A CPU-type Vulkan device is offered only when selected by index.
    ::setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    root_ = new fs::path(fs::path(::testing::TempDir()) / ("sidecar-vulkan-models-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    for (const char* kind : {"llama", "bert"}) {
      fs::create_directories(*root_ / kind / "rev1");
      fs::copy_file(fs::path(QUELVO_SIDECAR_FIXTURES) / (std::string(kind) + ".gguf"),
                    *root_ / kind / "rev1" / "model.gguf");
    }
    lines_ = new std::vector<std::string>;
    {
      LineCapture capture([](int, std::string_view l) { lines_->emplace_back(l); });
      auto made = new_llama_engine(EngineConfig{*root_, 512, 128, std::nullopt});
      ASSERT_TRUE(made);
      chosen_ = new SidecarStatus((*made)->status());
    }
    // The same choice without the ten-second gap between loads.
    Tuning fast;
    fast.gap = 0s;
    vulkan_ = new LlamaEngine(EngineConfig{*root_, 512, 128, std::nullopt}, kAllLayers, chosen_->backend, fast);
    cpu_ = new LlamaEngine(EngineConfig{*root_, 512, 128, std::nullopt}, 0, "CPU", fast);
  }
  static void TearDownTestSuite() {
    delete cpu_;
    delete vulkan_;
    delete chosen_;
    delete lines_;
    if (root_ != nullptr) fs::remove_all(*root_);
    delete root_;
    delete skip_;
  }
  void SetUp() override {
    if (skip_ != nullptr) GTEST_SKIP() << *skip_;
  }
  static Deadline later() { return std::chrono::steady_clock::now() + 598s; }

  static std::string* skip_;
  static fs::path* root_;
  static std::vector<std::string>* lines_;
  static SidecarStatus* chosen_;  // the real engine's status, before any load
  static LlamaEngine* vulkan_;
  static LlamaEngine* cpu_;
};
std::string* VulkanEngine::skip_ = nullptr;
fs::path* VulkanEngine::root_ = nullptr;
std::vector<std::string>* VulkanEngine::lines_ = nullptr;
SidecarStatus* VulkanEngine::chosen_ = nullptr;
LlamaEngine* VulkanEngine::vulkan_ = nullptr;
LlamaEngine* VulkanEngine::cpu_ = nullptr;

TEST_F(VulkanEngine, TheDeviceIsListedAndChosen) {
  EXPECT_THAT(*lines_, ::testing::Contains(::testing::StartsWith("SIDECAR_INFO loaded Vulkan backend from ")));
  EXPECT_THAT(*lines_, ::testing::Contains("SIDECAR_DEVICE [0] Vulkan0 kind=gpu"));
  EXPECT_THAT(*lines_, ::testing::Contains(::testing::MatchesRegex("SIDECAR_DEVICE \\[[0-9]+\\] CPU kind=cpu")));
  const SidecarStatus& c = *chosen_;
  EXPECT_EQ(c.backend, "Vulkan0");
  EXPECT_EQ(c.gpu_offload, true);
  EXPECT_EQ(c.gpu_layers, std::optional<std::optional<std::uint32_t>>(std::optional<std::uint32_t>()))
      << "all, nothing resident";
  ASSERT_FALSE(c.devices.empty());
  EXPECT_EQ(c.devices[0].name, "Vulkan0");
  EXPECT_EQ(c.devices[0].type, "gpu");
  EXPECT_GT(c.devices[0].total_bytes, 0u);
  // All layers of the resident model are offloaded.
  ASSERT_TRUE(vulkan_->load("llama", later()));
  // Counted once the registry is free (the context made after a load holds it).
  SidecarStatus s = vulkan_->status();
  for (int i = 0; i < 3000 && s.gpu_layers && !*s.gpu_layers; ++i) {
    std::this_thread::sleep_for(20ms);
    s = vulkan_->status();
  }
  ASSERT_TRUE(s.gpu_layers);
  ASSERT_TRUE(*s.gpu_layers) << "the resident model's layer count";
  EXPECT_GT(**s.gpu_layers, 0u);
  EXPECT_LT(**s.gpu_layers, kAllLayers);
}

TEST_F(VulkanEngine, GreedyGenerationGivesTheCpuTokens) {
  for (const char* prompt : {"hello world", "the cat sat on the mat and then"}) {
    GenerateRequest r;
    r.request_id = "r";
    r.model_id = "llama";
    r.prompt = prompt;
    r.max_tokens = 24;
    CancelFlag f1, f2;
    auto on_gpu = vulkan_->generate(r, f1, {}, later());
    auto on_cpu = cpu_->generate(r, f2, {}, later());
    ASSERT_TRUE(on_gpu) << on_gpu.error().text();
    ASSERT_TRUE(on_cpu) << on_cpu.error().text();
    EXPECT_EQ(on_gpu->backend, "Vulkan0");
    EXPECT_TRUE(on_gpu->gpu_offload);
    EXPECT_EQ(on_cpu->backend, "CPU");
    EXPECT_GT(on_cpu->generated_tokens, 0u) << prompt;
    EXPECT_EQ(on_gpu->generated_tokens, on_cpu->generated_tokens) << prompt;
    EXPECT_EQ(on_gpu->text, on_cpu->text) << prompt;
  }
}

TEST_F(VulkanEngine, EmbeddingIsTheCpuVector) {
  const EmbedRequest r{"", "bert", "the cat sat on the mat"};
  const CancelFlag f1, f2;
  auto on_gpu = vulkan_->embed(r, f1, later());
  auto on_cpu = cpu_->embed(r, f2, later());
  ASSERT_TRUE(on_gpu) << on_gpu.error().text();
  ASSERT_TRUE(on_cpu) << on_cpu.error().text();
  EXPECT_EQ(on_gpu->backend, "Vulkan0");
  ASSERT_EQ(on_gpu->vector.size(), on_cpu->vector.size());
  for (std::size_t i = 0; i < on_cpu->vector.size(); ++i) {
    EXPECT_NEAR(on_gpu->vector[i], on_cpu->vector[i], 2e-3f) << "component " << i;
  }
}

// The device facts (the platform's adapter list) and ggml name the same device.
TEST_F(VulkanEngine, DeviceFactsNameTheSameDevice) {
  std::vector<std::string> facts;
  for (const auto& a : platform::gpu::list_adapters()) {
    if (a.name) facts.push_back(*a.name);
  }
  bool seen = false;
  for (const auto& d : llama::list_devices()) {
    if (!d.name || !d.name->starts_with("Vulkan")) continue;
    seen = true;
    EXPECT_THAT(facts, ::testing::Contains(d.description)) << *d.name;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace quelvo::llm_sidecar
