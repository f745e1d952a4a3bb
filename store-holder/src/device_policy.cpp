/*
 * Converts the device policy between JSON text, parsed JSON values and the DevicePolicy struct.
 * Both read entry points end in read_policy, so text and values follow the same member rules.
 * Reading starts from a default-constructed policy and overwrites only what is present, while
 * writing emits every field. The writer lists the fields in the same order as the reader, so a
 * written file reads back to an equal policy.
 */
#include "quelvo/store_holder/device_policy.h"

#include <cmath>

namespace quelvo::store_holder {
namespace {

// Reads a double and refuses infinity and NaN, which the writer would refuse as well.
Result<double, json::Error> read_fraction(const json::Value& v, const json::Context& cx) {
  auto d = QUELVO_TRY(json::read_f64(v, cx));
  if (!std::isfinite(d)) return fail(json::invalid_value(v, "a finite number", cx));
  return d;
}

Result<DevicePolicy, json::Error> read_policy(const json::Value& v, const json::Context& cx) {
  DevicePolicy p;
  // Arrays are let through because the record also has a positional form; a string, number, bool
  // or null is refused here.
  if (!v.is_object() && !v.is_array()) return fail(json::invalid_type(v, "struct DevicePolicy", cx));
  // The order of these calls is also the order of the positional form: [7,true] sets
  // policy_version to 7 and storage_enabled to true, and the other fifteen fields keep their
  // defaults. Inserting or moving an entry changes what existing arrays mean.
  QUELVO_TRY_VOID(json::Record("DevicePolicy", cx)
                      .defaulted("policy_version", p.policy_version)
                      .defaulted("storage_enabled", p.storage_enabled)
                      .defaulted("hot_storage_limit_bytes", p.hot_storage_limit_bytes)
                      .defaulted("cold_storage_limit_bytes", p.cold_storage_limit_bytes)
                      .defaulted("total_storage_limit_bytes", p.total_storage_limit_bytes)
                      .defaulted("max_download_bytes_per_second", p.max_download_bytes_per_second)
                      .defaulted("max_upload_bytes_per_second", p.max_upload_bytes_per_second)
                      .defaulted("max_parallel_downloads", p.max_parallel_downloads)
                      .defaulted("max_parallel_uploads", p.max_parallel_uploads)
                      .defaulted("allow_mobile_data", p.allow_mobile_data)
                      .defaulted("allow_storage_on_battery", p.allow_storage_on_battery)
                      .defaulted("storage_class", p.storage_class)
                      .defaulted("max_repair_bandwidth_fraction", p.max_repair_bandwidth_fraction, read_fraction)
                      .defaulted("allowed_gateways", p.allowed_gateways)
                      .defaulted("min_free_bytes_headroom", p.min_free_bytes_headroom)
                      .defaulted("suspect_after_s", p.suspect_after_s)
                      .defaulted("lost_after_s", p.lost_after_s)
                      .read(v));
  return p;
}

}  // namespace

Result<DevicePolicy, json::Error> read_device_policy(std::string_view text) {
  // The limit of 128 counts the outer object too, so an object holding 127 nested arrays is still
  // read and one more level is refused.
  return json::read_text(text, read_policy, 128);
}

Result<DevicePolicy, json::Error> device_policy_from_value(const json::Value& value) {
  // Same member rules as the file: a repeated key is refused, not "later wins".
  json::Context cx{false, true, false};
  return read_policy(value, cx);
}

Result<std::string, json::Error> write_device_policy(const DevicePolicy& p) {
  // A non-finite fraction makes finish() return an error, so no text is produced that the reader
  // would reject.
  json::Writer w(json::WriteOptions{.floats = json::FloatStyle::plain_exponent,
                                    .non_finite = json::NonFinite::fail,
                                    .keys = json::KeyOrder::as_read,
                                    .indent = 2});
  w.begin_object()
      .field("policy_version", p.policy_version)
      .field("storage_enabled", p.storage_enabled)
      .field("hot_storage_limit_bytes", p.hot_storage_limit_bytes)
      .field("cold_storage_limit_bytes", p.cold_storage_limit_bytes)
      .field("total_storage_limit_bytes", p.total_storage_limit_bytes)
      .field("max_download_bytes_per_second", p.max_download_bytes_per_second)
      .field("max_upload_bytes_per_second", p.max_upload_bytes_per_second)
      .field("max_parallel_downloads", p.max_parallel_downloads)
      .field("max_parallel_uploads", p.max_parallel_uploads)
      .field("allow_mobile_data", p.allow_mobile_data)
      .field("allow_storage_on_battery", p.allow_storage_on_battery)
      .field("storage_class", p.storage_class)
      .field("max_repair_bandwidth_fraction", p.max_repair_bandwidth_fraction)
      .field("allowed_gateways", p.allowed_gateways)
      .field("min_free_bytes_headroom", p.min_free_bytes_headroom)
      .field("suspect_after_s", p.suspect_after_s)
      .field("lost_after_s", p.lost_after_s)
      .end_object();
  return std::move(w).finish();
}

}  // namespace quelvo::store_holder
