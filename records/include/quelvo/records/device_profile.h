#pragma once
// What the device is, as the web interface asks for it: the platform
// binding, the hardware facts, a compact platform summary, and the signed
// observation. Outer records use camelCase keys, nested ones snake_case;
// every key is always written, an absent value as null.

#include <cstdint>
#include <optional>
#include <string>

namespace quelvo::records {

enum class DeviceKind { desktop, mobile };
enum class OsKind { macos, windows, linux, android, ios };
enum class DeviceType { phone, tablet, desktop, unknown };

const char* to_string(DeviceKind kind);
const char* to_string(OsKind os);
const char* to_string(DeviceType type);

struct PlatformBinding {
  DeviceKind kind = DeviceKind::desktop;
  OsKind os = OsKind::linux;
  std::optional<std::string> os_version;
  std::string app_version;
  std::string arch;
  DeviceType device_type = DeviceType::desktop;
};

struct PlatformV1 {
  OsKind os = OsKind::linux;
  std::uint32_t os_version = 0;  // the major version; 0 when unknown
  DeviceType device_type = DeviceType::desktop;
  std::string app_version;
};

struct HardwareFacts {
  std::optional<std::string> model_id;
  std::optional<std::string> cpu;
  std::optional<std::uint32_t> cores;
  std::optional<double> ram_gb;  // GiB, one decimal
  std::optional<std::string> gpu_name;
  std::optional<double> vram_gb;
};

struct DeviceProfileReport {
  PlatformBinding platform;
  HardwareFacts hardware;
  PlatformV1 platform_v1;
};

// The older compact shape of a few facts.
struct LegacyProfile {
  std::uint32_t core_count = 0;
  std::string graphics_card;
  double ram_amount = 0;
};

// Made only when the facts have `cores`, `ram_gb` and `gpu_name`.
std::optional<LegacyProfile> make_legacy_profile(const HardwareFacts& hardware);

struct SignedDeviceProfile {
  std::optional<std::string> body;        // the signed observation as JSON text
  std::optional<std::string> sign_error;  // why signing failed; none when `body` is there
  std::optional<LegacyProfile> legacy;
};

// Floats in the shortest form that reads back (16.0 keeps its ".0");
// non-finite ones as null.
std::string write_platform_binding(const PlatformBinding& b);
std::string write_platform_v1(const PlatformV1& p);
std::string write_hardware_facts(const HardwareFacts& h);
std::string write_device_profile_report(const DeviceProfileReport& r);
// {"body":…,"signError":…,"legacy":{"core_count":…,"graphicsInfo":{"graphicsCard":…,"webglInfo":{}},"ram_amount":…}}
std::string write_signed_device_profile(const SignedDeviceProfile& p);

}  // namespace quelvo::records
