// The DEVICE-v1 reading bundle starts carry, and its one-line summary.

#include <quelvo/base/rfc3339.h>

#include <cmath>

#include "quelvo/device_profile/device_profile.h"

namespace quelvo::device_profile {

namespace {

// A desktop must run macOS, Windows or Linux, and any other kind must run Android or iOS. A
// disagreeing pair costs the whole reading, not just one field.
bool binding_agrees(const PlatformBinding& b) {
  if (b.kind == DeviceKind::desktop) return b.os == OsKind::macos || b.os == OsKind::windows || b.os == OsKind::linux;
  return b.os == OsKind::android || b.os == OsKind::ios;
}

// A missing, placeholder, overlong or control-bearing text becomes JSON null. The key is still set
// by the caller, so the shape of the reading stays the same.
json::Value text_or_null(const std::optional<std::string>& text, std::size_t max_code_points) {
  if (!text) return {};
  auto s = sanitize_fact_text(*text, max_code_points);
  return s ? json::Value::from_string(*s) : json::Value();
}

// Both bounds are inclusive: with 0.1 to 4096, the value 4096 stays and 4096.1 becomes null.
// Values are dropped, never clamped.
json::Value ranged(const std::optional<double>& v, double lo, double hi) {
  if (!v || !std::isfinite(*v) || *v < lo || *v > hi) return {};
  return json::Value::from_double(*v);
}

}  // namespace

std::string collected_at_text(Clock::WallTime t) {
  return rfc3339::format(rfc3339::from_time_point(t), rfc3339::Suffix::z, 3);
}

std::optional<json::Value> native_device_reading(const DeviceFacts& facts, Clock::WallTime now) {
  const PlatformBinding& b = facts.binding;
  const HardwareFacts& h = facts.hardware;
  if (!binding_agrees(b)) return std::nullopt;
  std::string collected_at = collected_at_text(now);
  // A four-digit year gives 24 characters, such as 2023-11-14T22:13:20.123Z, well inside the cap.
  if (collected_at.size() > 40) return std::nullopt;
  // Cleaned once and used twice, so platform.app_version and the whole of platform_v1 are null
  // together.
  std::optional<std::string> version = sanitize_fact_text(b.app_version, 32);

  json::Value platform = json::Value::object()
                             .set("kind", json::Value::from_string(records::to_string(b.kind)))
                             .set("os", json::Value::from_string(records::to_string(b.os)))
                             .set("os_version", text_or_null(b.os_version, 32))
                             .set("app_version", version ? json::Value::from_string(*version) : json::Value())
                             .set("arch", text_or_null(b.arch, 16))
                             .set("device_type", json::Value::from_string(records::to_string(b.device_type)));
  json::Value cores;
  if (h.cores && *h.cores >= 1 && *h.cores <= 1024) cores = json::Value::from_u64(*h.cores);
  json::Value hardware = json::Value::object()
                             .set("model_id", text_or_null(h.model_id, 64))
                             .set("cpu", text_or_null(h.cpu, 96))
                             .set("cores", std::move(cores))
                             .set("ram_gb", ranged(h.ram_gb, 0.1, 4096))
                             .set("gpu_name", text_or_null(h.gpu_name, 128))
                             .set("vram_gb", ranged(h.vram_gb, 0.1, 1024));
  json::Value platform_v1;
  if (version) {
    // The major version is taken from the raw text, not the capped one. A version of 33 ones is
    // null in platform, yet here it overflows and gives 0, while "12" gives 12.
    platform_v1 = json::Value::object()
                      .set("os", json::Value::from_string(records::to_string(b.os)))
                      .set("os_version", json::Value::from_u64(os_major_version(b.os, b.os_version)))
                      .set("device_type", json::Value::from_string(records::to_string(b.device_type)))
                      .set("app_version", json::Value::from_string(*version));
  }
  json::Value reading = json::Value::object()
                            .set("v", json::Value::from_u64(1))
                            .set("source", json::Value::from_string("native"))
                            .set("collected_at", json::Value::from_string(collected_at))
                            .set("platform", std::move(platform))
                            .set("hardware", std::move(hardware))
                            .set("platform_v1", std::move(platform_v1));
  // Sorting the object itself lets a plain json::write give the same text as the sorted writer.
  reading.sort_keys();
  // The field caps count code points but this limit counts bytes. Four-byte characters at the caps
  // of cpu, gpu_name and model_id take 384 + 512 + 256 = 1152 bytes, so fields that each pass can
  // still exceed it together.
  if (json::write_sorted(reading).size() > 1024) return std::nullopt;
  return reading;
}

// hasDevice depends only on the pointer. Kind and os are looked up separately, so a missing or
// non-string value prints as null without hiding the other.
std::string device_binding(const json::Value* snapshot) {
  std::string kind = "null", os = "null";
  if (snapshot != nullptr) {
    if (const json::Value* platform = snapshot->find("platform"); platform != nullptr && platform->is_object()) {
      if (const json::Value* k = platform->find("kind"); k != nullptr && k->is_string()) kind = k->as_string();
      if (const json::Value* o = platform->find("os"); o != nullptr && o->is_string()) os = o->as_string();
    }
  }
  return "hasDevice=" + std::string(snapshot != nullptr ? "true" : "false") + " kind=" + kind + " os=" + os;
}

}  // namespace quelvo::device_profile
