/*
 * Checks the device profile writers against exact text: unknown facts, floats, the nested report,
 * the enumeration strings and the signed profile. The last test also shows when a legacy profile
 * can be made from the hardware facts.
 */
#include "quelvo/records/device_profile.h"

#include <cmath>
#include <gtest/gtest.h>

namespace quelvo::records {
namespace {

// No key may disappear when nothing is known; a reader finds all six members with null.
TEST(DeviceProfile, NothingKnownIsWrittenAsNullsInDeclaredOrder) {
  EXPECT_EQ(write_hardware_facts({}),
            R"({"model_id":null,"cpu":null,"cores":null,"ram_gb":null,"gpu_name":null,"vram_gb":null})");
}

TEST(DeviceProfile, FloatsKeepTheirPointAndNonFiniteIsNull) {
  // Fields are filled by position: model, CPU, cores, RAM, GPU, video memory. The CPU name has
  // quotes to test escaping, and the video memory is not a number, a value JSON cannot express, so
  // null is expected.
  HardwareFacts h{"m", "cpu \"x\"", 8u, 16.0, "gpu", std::nan("")};
  EXPECT_EQ(write_hardware_facts(h),
            R"({"model_id":"m","cpu":"cpu \"x\"","cores":8,"ram_gb":16.0,"gpu_name":"gpu","vram_gb":null})");
  h.vram_gb = 7.5;
  // Only the tail is checked, since the earlier members were compared in full above.
  EXPECT_NE(write_hardware_facts(h).find(R"("vram_gb":7.5})"), std::string::npos);
}

TEST(DeviceProfile, ReportWithABindingWithoutOsVersion) {
  DeviceProfileReport r;
  // The binding has no OS version and shows null, while the older shape carries a plain number and
  // shows 0 for the same device.
  r.platform = {DeviceKind::desktop, OsKind::windows, std::nullopt, "2.1.8", "x86_64", DeviceType::desktop};
  r.platform_v1 = {OsKind::windows, 0, DeviceType::desktop, "2.1.8"};
  EXPECT_EQ(write_device_profile_report(r),
            R"({"platform":{"kind":"desktop","os":"windows","os_version":null,"app_version":"2.1.8","arch":"x86_64",)"
            R"("device_type":"desktop"},"hardware":{"model_id":null,"cpu":null,"cores":null,"ram_gb":null,)"
            R"("gpu_name":null,"vram_gb":null},"platformV1":{"os":"windows","os_version":0,"device_type":"desktop",)"
            R"("app_version":"2.1.8"}})");
}

// Covers the values that the report test does not use; windows and desktop are checked there.
TEST(DeviceProfile, EnumerationStrings) {
  EXPECT_STREQ(to_string(DeviceKind::mobile), "mobile");
  EXPECT_STREQ(to_string(OsKind::macos), "macos");
  EXPECT_STREQ(to_string(OsKind::linux), "linux");
  EXPECT_STREQ(to_string(OsKind::android), "android");
  EXPECT_STREQ(to_string(OsKind::ios), "ios");
  EXPECT_STREQ(to_string(DeviceType::phone), "phone");
  EXPECT_STREQ(to_string(DeviceType::tablet), "tablet");
  EXPECT_STREQ(to_string(DeviceType::unknown), "unknown");
}

TEST(DeviceProfile, SignedProfileAndItsLegacyShape) {
  // Only the cores, RAM and GPU name are set, which is just enough for a legacy profile. The three
  // other facts stay empty to show that they are not needed.
  HardwareFacts h{std::nullopt, std::nullopt, 12u, 31.9, "Radeon", std::nullopt};
  // The body already has quotes, and the expected text shows each of them escaped once.
  SignedDeviceProfile ok{R"({"observation":{},"signature_b64":"s"})", std::nullopt, make_legacy_profile(h)};
  EXPECT_EQ(write_signed_device_profile(ok),
            R"({"body":"{\"observation\":{},\"signature_b64\":\"s\"}","signError":null,)"
            R"("legacy":{"core_count":12,"graphicsInfo":{"graphicsCard":"Radeon","webglInfo":{}},"ram_amount":31.9}})");
  // Removing any one of the three needed facts is enough to get no profile; the GPU name stands
  // for them here.
  h.gpu_name.reset();
  EXPECT_FALSE(make_legacy_profile(h));
  // The legacy profile is built after the reset, so it is empty. It does not depend on signing,
  // and its null here comes from the missing GPU name and not from the sign error.
  SignedDeviceProfile failed{std::nullopt, "keystore locked", make_legacy_profile(h)};
  EXPECT_EQ(write_signed_device_profile(failed), R"({"body":null,"signError":"keystore locked","legacy":null})");
}

}  // namespace
}  // namespace quelvo::records
