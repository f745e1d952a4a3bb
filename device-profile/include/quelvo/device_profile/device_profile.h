#pragma once
// What the machine the node runs on is: one reading of its facts with the
// platform binding, the GPU the facts name and the discrete GPU the
// inference back ends should see, the compact DEVICE-v1 reading handed to
// bundle starts, and the signed observation bound to a worker id.

#include <quelvo/base/clock.h>
#include <quelvo/base/crypto.h>
#include <quelvo/base/json.h>
#include <quelvo/base/result.h>
#include <quelvo/platform/gpu/gpu.h>
#include <quelvo/records/device_profile.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::device_profile {

using records::DeviceKind;
using records::DeviceType;
using records::HardwareFacts;
using records::OsKind;
using records::PlatformBinding;
using records::PlatformV1;
using GpuAdapter = platform::gpu::GpuAdapter;

struct DeviceFacts {
  HardwareFacts hardware;
  PlatformBinding binding;
};

// A system outside OsKind; this Linux build never gives it.
struct UnknownPlatform {};
inline constexpr std::string_view kUnknownPlatformMessage =
    "device-profile: this system has no name in the contract (macos|windows|linux|android|ios)";
std::string_view device_platform_unknown_message();

// --- model: text rules, GPU choice, the reading --------------------------

// Unicode white space collapsed to single spaces and trimmed; none for an
// empty result or a placeholder ("n/a", "unknown", "to be filled by
// o.e.m.", ...; compared in ASCII lower case).
std::optional<std::string> normalize_fact_text(std::string_view text);
// Normalized, then none when it holds a control character (below U+0020,
// U+007F to U+009F) or more than `max_code_points` code points.
std::optional<std::string> sanitize_fact_text(std::string_view text, std::size_t max_code_points);

// Bytes in GiB rounded half away from zero to one decimal; none unless the
// result is finite and above 0.
std::optional<double> gib_one_decimal(std::uint64_t bytes);

// The adapter the facts name: named hardware adapters, the first with the
// most dedicated memory (ties keep the earlier one; vendor plays no part).
std::optional<GpuAdapter> pick_profile_gpu(const std::vector<GpuAdapter>& adapters);
// The discrete GPU for the inference back ends: NVIDIA (0x10DE) of any size,
// AMD (0x1002) above 2 GiB; most dedicated memory wins, ties the earlier.
std::optional<GpuAdapter> pick_gpu(const std::vector<GpuAdapter>& adapters);

// The machine's adapters in enumeration order (at most 16), names normalized.
std::vector<GpuAdapter> list_gpus();

// The major version: the first run of ASCII digits; 0 for none or an
// overflow. Windows 10 with a build of 22000 or more is 11.
std::uint32_t os_major_version(OsKind os, const std::optional<std::string>& version);
PlatformV1 profile_platform(const PlatformBinding& binding);

// Where one reading looks (tests point them at fixtures).
struct FactsSources {
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::vector<std::filesystem::path> os_release = {"/etc/os-release", "/usr/lib/os-release"};
  // Total memory in bytes; sysinfo(2) by default.
  std::function<std::optional<std::uint64_t>()> total_memory;
  // The adapters; list_gpus by default.
  std::function<std::vector<GpuAdapter>()> gpus;
};

// One reading of the machine. Slow (it asks the graphics stack): callers run
// it on the blocking pool.
Result<DeviceFacts, UnknownPlatform> device_facts(const std::string& app_version, const FactsSources& sources = {});

// --- binding: the DEVICE-v1 reading and its summary ----------------------

// The time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string collected_at_text(Clock::WallTime t);

// The DEVICE-v1 object, with its caps and ranges; none when kind and os
// disagree, or when its compact text exceeds 1024 bytes.
std::optional<json::Value> native_device_reading(const DeviceFacts& facts, Clock::WallTime now);

// "hasDevice={} kind={} os={}" of a snapshot (nullptr: no snapshot).
std::string device_binding(const json::Value* snapshot);

// --- observation: the signed profile --------------------------------------

struct ObservationStamp {
  std::string collected_at;
  std::string nonce;  // 16 random bytes, standard base64 with padding
};

// What the host launcher knows of the running inference sidecar.
struct LlmRuntimeSummary {
  std::optional<std::string> backend;
  std::optional<std::string> gpus;  // "discrete", "integrated" or "none"
  std::optional<std::uint32_t> gpu_layers;
  std::optional<bool> gpu_offload;
};

inline constexpr std::string_view kObservationPrefix = "quelvo-device-profile-v1\n";

// A system random generator that fails is a broken invariant: the process
// ends.
ObservationStamp observation_nonce_and_time(const Clock& clock);
json::Value device_observation_build(const DeviceFacts& facts, std::string_view worker_id,
                                     const ObservationStamp& stamp, const std::optional<LlmRuntimeSummary>& runtime);
// Compact, keys in UTF-8 byte order at every depth.
std::string canonical_json(const json::Value& value);
// The prefix line, then the observation's canonical text.
std::string canonical_observation_bytes(const json::Value& observation);
// Pure Ed25519 over the canonical bytes with the key from the 32-byte seed;
// the 64 bytes in standard base64 with padding. Fails only on a seed that is
// not 32 bytes.
Result<std::string, std::string> sign_observation(const json::Value& observation, crypto::ByteView seed);
// {"observation":…,"signature_b64":…} in canonical form.
std::string encode_signed_observation(const json::Value& observation, const std::string& signature_b64);

}  // namespace quelvo::device_profile
