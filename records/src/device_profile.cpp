/*
 * Writes device facts as JSON text. The put_ functions each add one object to a writer that is
 * already open, so the same code serves both the single-record writers and the combined report.
 * Member order is fixed by the call order, and facts that are not known are written as null with
 * their keys kept. A smaller legacy shape is derived from the hardware facts and goes out with the
 * signed profile.
 */
#include "quelvo/records/device_profile.h"

#include "quelvo/records/json_io.h"

namespace quelvo::records {
namespace {

// Writes one value at the current place, so inside an object the caller must have written the key
// first.
void put_binding(json::Writer& w, const PlatformBinding& b) {
  w.begin_object()
      .field("kind", to_string(b.kind))
      .field("os", to_string(b.os))
      .field("os_version", b.os_version)
      .field("app_version", b.app_version)
      .field("arch", b.arch)
      .field("device_type", to_string(b.device_type))
      .end_object();
}

// Not a subset of the binding in the same order: device_type comes before app_version here, and
// kind and arch are absent.
void put_v1(json::Writer& w, const PlatformV1& p) {
  w.begin_object()
      .field("os", to_string(p.os))
      .field("os_version", p.os_version)
      .field("device_type", to_string(p.device_type))
      .field("app_version", p.app_version)
      .end_object();
}

// A float that is not finite also ends up as null, and a whole one keeps its point, so 16.0 is not
// shortened to 16.
void put_hardware(json::Writer& w, const HardwareFacts& h) {
  w.begin_object()
      .field("model_id", h.model_id)
      .field("cpu", h.cpu)
      .field("cores", h.cores)
      .field("ram_gb", h.ram_gb)
      .field("gpu_name", h.gpu_name)
      .field("vram_gb", h.vram_gb)
      .end_object();
}

// Gives a put_ function its own writer, turning the nested form into a complete text.
template <class T, class F>
std::string write_with(const T& record, F put) {
  json::Writer w = record_writer();
  put(w, record);
  return std::move(w).take();
}

}  // namespace

// Anything other than desktop is written as mobile.
const char* to_string(DeviceKind kind) { return kind == DeviceKind::desktop ? "desktop" : "mobile"; }

const char* to_string(OsKind os) {
  switch (os) {
    case OsKind::macos: return "macos";
    case OsKind::windows: return "windows";
    case OsKind::linux: return "linux";
    case OsKind::android: return "android";
    case OsKind::ios: return "ios";
  }
  // Fallback for a value outside the cases above, so the result is a valid string and not a null
  // pointer.
  return "linux";
}

const char* to_string(DeviceType type) {
  switch (type) {
    case DeviceType::phone: return "phone";
    case DeviceType::tablet: return "tablet";
    case DeviceType::desktop: return "desktop";
    case DeviceType::unknown: return "unknown";
  }
  return "unknown";
}

// All or nothing: the legacy shape has no place for unknown values, so one missing fact among GPU
// name, RAM and cores gives no profile. The model, CPU and video memory are not looked at. The
// checks must come before the optionals are dereferenced.
std::optional<LegacyProfile> make_legacy_profile(const HardwareFacts& h) {
  if (!h.gpu_name || !h.ram_gb || !h.cores) return std::nullopt;
  return LegacyProfile{*h.cores, *h.gpu_name, *h.ram_gb};
}

std::string write_platform_binding(const PlatformBinding& b) { return write_with(b, put_binding); }
std::string write_platform_v1(const PlatformV1& p) { return write_with(p, put_v1); }
std::string write_hardware_facts(const HardwareFacts& h) { return write_with(h, put_hardware); }

// Each key must be followed at once by its put_ call, which supplies the value for it.
std::string write_device_profile_report(const DeviceProfileReport& r) {
  json::Writer w = record_writer();
  w.begin_object().key("platform");
  put_binding(w, r.platform);
  w.key("hardware");
  put_hardware(w, r.hardware);
  w.key("platformV1");
  put_v1(w, r.platform_v1);
  w.end_object();
  return std::move(w).take();
}

std::string write_signed_device_profile(const SignedDeviceProfile& p) {
  json::Writer w = record_writer();
  // The body is written as a string, so a body that is JSON text arrives escaped inside this
  // record. The legacy key is opened here, and each branch below must write exactly one value for
  // it.
  w.begin_object().field("body", p.body).field("signError", p.sign_error).key("legacy");
  // graphicsInfo holds the card name and a webglInfo object that is always written empty.
  if (p.legacy) {
    w.begin_object()
        .field("core_count", p.legacy->core_count)
        .key("graphicsInfo")
        .begin_object()
        .field("graphicsCard", p.legacy->graphics_card)
        .key("webglInfo")
        .begin_object()
        .end_object()
        .end_object()
        .field("ram_amount", p.legacy->ram_amount)
        .end_object();
  } else {
    w.null();
  }
  w.end_object();
  return std::move(w).take();
}

}  // namespace quelvo::records
