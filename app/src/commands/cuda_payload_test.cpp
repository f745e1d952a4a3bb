/*
 * Checks the log line that cuda_payload_ensure leaves behind and the choice of manifest address.
 * The fixture points the system library directory at an empty folder under the test root, so a
 * test decides through that folder whether a driver is found. The command's answer is "null" in
 * both cases, so the outcome is read from the captured log.
 */
#include "commands/cuda_payload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/shell_test_app.h"

namespace quelvo::app::commands {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class CudaPayloadTest : public testing_support::ShellAppTest {
 protected:
  void SetUp() override {
    ShellAppTest::SetUp();
    if (IsSkipped()) return;
    bind_cuda_payload(*dispatcher_);
    stdfs::create_directories(root_ / "system-lib");
    ::setenv("QUELVO_SYSTEM_LIB_DIR", (root_ / "system-lib").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUELVO_SYSTEM_LIB_DIR");
    ::unsetenv("QUELVO_CUDA_MANIFEST_URL");
    ShellAppTest::TearDown();
  }
  // Polls the capture every 5 ms and returns the first record of the payload target, since the
  // record may come after the command has answered.
  log::Record wait_for_line() {
    while (true) {
      for (const auto& r : capture_->all()) {
        if (r.target == kCudaPayloadTarget) return r;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
};

TEST_F(CudaPayloadTest, WithoutADriverTheRunStaysOnVulkan) {
  EXPECT_EQ(call_text("cuda_payload_ensure"), "null");
  auto line = wait_for_line();
  EXPECT_EQ(line.level, log::Level::info);
  EXPECT_EQ(line.message, "no NVIDIA driver; staying on Vulkan");
}

TEST_F(CudaPayloadTest, WithADriverAnUnreachableHostIsAFailedWarning) {
  // A text file with the right name is enough to get past the driver check, so the run goes on to
  // fetch the manifest.
  std::ofstream(root_ / "system-lib" / "libcuda.so.1") << "fake driver";
  ::setenv("QUELVO_CUDA_MANIFEST_URL", "https://127.0.0.1:1/manifest.json", 1);
  EXPECT_EQ(call_text("cuda_payload_ensure"), "null");
  auto line = wait_for_line();
  EXPECT_EQ(line.level, log::Level::warn);
  EXPECT_TRUE(line.message.starts_with(
      "CUDA payload not available (Manifest(\"transport error for https://127.0.0.1:1/manifest.json: "))
      << line.message;
  EXPECT_TRUE(line.message.ends_with("\")); the worker stays on Vulkan")) << line.message;
}

TEST(CudaManifestUrl, OverrideOnlyWhenItIsHttps) {
  const std::string builtin = [] {
    ::unsetenv("QUELVO_CUDA_MANIFEST_URL");
    return cuda_manifest_url();
  }();
  EXPECT_TRUE(builtin.starts_with("https://"));
  EXPECT_TRUE(builtin.ends_with("/desktop/files/cuda/1/manifest.json"));
  const std::pair<const char*, bool> cases[] = {
      {"https://mirror.example/m.json", true}, {"http://mirror.example/m.json", false},
      {"HTTPS://mirror.example/m.json", false}, {"https:/", false}, {"https://", true},
      {"https://\xff", false},
  };
  for (const auto& [value, used] : cases) {
    ::setenv("QUELVO_CUDA_MANIFEST_URL", value, 1);
    EXPECT_EQ(cuda_manifest_url(), used ? std::string(value) : builtin) << value;
  }
  ::unsetenv("QUELVO_CUDA_MANIFEST_URL");
}

}  // namespace
}  // namespace quelvo::app::commands
