/*
 * Exercises the compact device reading and its one-line summary with a fixed time and one
 * plausible sample machine. Most tests copy that sample, change one or a few fields and look at
 * what the reading does with them. Two outcomes are kept apart: a bad single value turns into null
 * inside a reading that still exists, while a disagreeing binding or too many bytes gives no
 * reading at all. The summary is checked with a real reading and with parsed objects of the wrong
 * shape.
 */
#include <gtest/gtest.h>

#include "quelvo/device_profile/device_profile.h"

namespace quelvo::device_profile {
namespace {

// 2023-11-14T22:13:20.123Z
const Clock::WallTime kNow = Clock::WallTime(std::chrono::milliseconds(1'700'000'000'123));

// The model id is left unset, which is why it shows as null in the expected text. Kind, os and
// device type keep their defaults, which the expected text shows as desktop and linux.
DeviceFacts sample() {
  DeviceFacts f;
  f.hardware.cpu = "AMD Ryzen 7 7840U";
  f.hardware.cores = 16;
  f.hardware.ram_gb = 32.0;
  f.hardware.gpu_name = "NVIDIA GeForce RTX 4070";
  f.hardware.vram_gb = 11.9;
  f.binding.os_version = "12";
  f.binding.app_version = "1.4.0";
  f.binding.arch = "x86_64";
  return f;
}

TEST(NativeReading, KeyOrderAndValues) {
  auto r = native_device_reading(sample(), kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write_sorted(*r),
            R"({"collected_at":"2023-11-14T22:13:20.123Z",)"
            R"("hardware":{"cores":16,"cpu":"AMD Ryzen 7 7840U","gpu_name":"NVIDIA GeForce RTX 4070","model_id":null,"ram_gb":32.0,"vram_gb":11.9},)"
            R"("platform":{"app_version":"1.4.0","arch":"x86_64","device_type":"desktop","kind":"desktop","os":"linux","os_version":"12"},)"
            R"("platform_v1":{"app_version":"1.4.0","device_type":"desktop","os":"linux","os_version":12},)"
            R"("source":"native","v":1})");
  // The object itself keeps that order for any writer.
  EXPECT_EQ(json::write(*r), json::write_sorted(*r));
}

// Most cases put one value just past its limit, and each expects only that value to become null.
// In the control case the literal is split so that the b isn't read as another hex digit of \x7f.
TEST(NativeReading, CapsAndRanges) {
  struct Case {
    const char* why;
    void (*change)(DeviceFacts&);
    const char* pointer;  // member of the reading expected null
  } cases[] = {
      {"cpu of 97 code points", [](DeviceFacts& f) { f.hardware.cpu = std::string(97, 'c'); }, "hardware.cpu"},
      {"2048 processors", [](DeviceFacts& f) { f.hardware.cores = 2048; }, "hardware.cores"},
      {"ram over 4096", [](DeviceFacts& f) { f.hardware.ram_gb = 4096.1; }, "hardware.ram_gb"},
      {"ram under 0.1", [](DeviceFacts& f) { f.hardware.ram_gb = 0.05; }, "hardware.ram_gb"},
      {"vram over 1024", [](DeviceFacts& f) { f.hardware.vram_gb = 1024.5; }, "hardware.vram_gb"},
      {"gpu name of 129", [](DeviceFacts& f) { f.hardware.gpu_name = std::string(129, 'g'); }, "hardware.gpu_name"},
      {"model of 65", [](DeviceFacts& f) { f.hardware.model_id = std::string(65, 'm'); }, "hardware.model_id"},
      {"arch of 17", [](DeviceFacts& f) { f.binding.arch = std::string(17, 'a'); }, "platform.arch"},
      {"os version of 33", [](DeviceFacts& f) { f.binding.os_version = std::string(33, '1'); }, "platform.os_version"},
      {"control in cpu", [](DeviceFacts& f) { f.hardware.cpu = "a\x7f" "b"; }, "hardware.cpu"},
  };
  for (const auto& c : cases) {
    // A fresh sample for each case keeps one change from leaking into the next.
    DeviceFacts f = sample();
    c.change(f);
    auto r = native_device_reading(f, kNow);
    ASSERT_TRUE(r) << c.why;
    std::string p = c.pointer;
    // The pointer is split at its first dot: "hardware.cpu" looks up "hardware", then "cpu" inside
    // it.
    auto dot = p.find('.');
    const json::Value* v = r->find(p.substr(0, dot))->find(p.substr(dot + 1));
    // The key must be present and hold null; a key that had been left out would fail here.
    ASSERT_NE(v, nullptr) << c.why;
    EXPECT_TRUE(v->is_null()) << c.why;
    // The app version is untouched in these cases, so the platform summary must survive, even when
    // os_version is overlong.
    EXPECT_FALSE(r->find("platform_v1")->is_null()) << c.why;
  }
  // At the caps themselves the values stay.
  DeviceFacts at = sample();
  // Three values sit exactly on their upper limit and vram on its lower one, which pins the bounds
  // as inclusive.
  at.hardware.cpu = std::string(96, 'c');
  at.hardware.cores = 1024;
  at.hardware.ram_gb = 4096;
  at.hardware.vram_gb = 0.1;
  auto r = native_device_reading(at, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("hardware")->find("cpu")->as_string().size(), 96u);
  EXPECT_FALSE(r->find("hardware")->find("cores")->is_null());
  EXPECT_FALSE(r->find("hardware")->find("ram_gb")->is_null());
  EXPECT_FALSE(r->find("hardware")->find("vram_gb")->is_null());
}

TEST(NativeReading, LongVersionNullsItsPlatformSummary) {
  DeviceFacts f = sample();
  // One character over the cap of 32 makes the version null, and platform_v1 is built only when
  // there is a version.
  f.binding.app_version = std::string(33, '1');
  auto r = native_device_reading(f, kNow);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->find("platform")->find("app_version")->is_null());
  EXPECT_TRUE(r->find("platform_v1")->is_null());
}

TEST(NativeReading, NoneForDisagreeingBindingOrOver1024Bytes) {
  DeviceFacts mobile_linux = sample();
  mobile_linux.binding.kind = DeviceKind::mobile;
  EXPECT_FALSE(native_device_reading(mobile_linux, kNow));
  DeviceFacts desktop_ios = sample();
  desktop_ios.binding.os = OsKind::ios;
  EXPECT_FALSE(native_device_reading(desktop_ios, kNow));
  // Kind and os are changed together here, showing that it was the mismatch that cost the two
  // readings above.
  DeviceFacts mobile_android = sample();
  mobile_android.binding.kind = DeviceKind::mobile;
  mobile_android.binding.os = OsKind::android;
  EXPECT_TRUE(native_device_reading(mobile_android, kNow));

  // Every text at its cap in four-byte characters: far over 1024 bytes.
  const std::string big = "\xF0\x9F\x98\x80";
  auto repeat = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += big;
    return s;
  };
  DeviceFacts huge = sample();
  // These three texts alone hold (96 + 128 + 64) × 4 = 1152 bytes, although each is within its cap
  // in code points.
  huge.hardware.cpu = repeat(96);
  huge.hardware.gpu_name = repeat(128);
  huge.hardware.model_id = repeat(64);
  EXPECT_FALSE(native_device_reading(huge, kNow));
  DeviceFacts fits = sample();
  // The cpu text grows from 17 to 384 bytes, which still leaves the whole reading within the
  // limit.
  fits.hardware.cpu = repeat(96);
  auto r = native_device_reading(fits, kNow);
  ASSERT_TRUE(r);
  EXPECT_LE(json::write_sorted(*r).size(), 1024u);
}

TEST(DeviceBindingSummary, Table) {
  EXPECT_EQ(device_binding(nullptr), "hasDevice=false kind=null os=null");
  auto r = native_device_reading(sample(), kNow);
  EXPECT_EQ(device_binding(&*r), "hasDevice=true kind=desktop os=linux");
  // A numeric kind prints as null while the valid os beside it is still reported.
  json::Value odd = *json::parse(R"({"platform":{"kind":1,"os":"linux"}})");
  EXPECT_EQ(device_binding(&odd), "hasDevice=true kind=null os=linux");
  // Here platform is a string, so neither member is looked up, but a snapshot exists and hasDevice
  // stays true.
  json::Value none = *json::parse(R"({"platform":"x"})");
  EXPECT_EQ(device_binding(&none), "hasDevice=true kind=null os=null");
}

}  // namespace
}  // namespace quelvo::device_profile
