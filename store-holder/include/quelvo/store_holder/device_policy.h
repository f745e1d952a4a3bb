#pragma once
// The storage policy the network sets for this device, how it is read (from
// an op's `policy` member or from policy.json) and how policy.json is written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/json.h"
#include "quelvo/base/result.h"

namespace quelvo::store_holder {

struct DevicePolicy {
  std::uint64_t policy_version = 0;
  bool storage_enabled = false;
  std::uint64_t hot_storage_limit_bytes = 0;
  std::uint64_t cold_storage_limit_bytes = 0;
  std::uint64_t total_storage_limit_bytes = 0;
  std::uint64_t max_download_bytes_per_second = 0;
  std::uint64_t max_upload_bytes_per_second = 0;
  std::uint32_t max_parallel_downloads = 1;
  std::uint32_t max_parallel_uploads = 1;
  bool allow_mobile_data = false;
  bool allow_storage_on_battery = true;
  std::string storage_class;
  double max_repair_bandwidth_fraction = 0.0;
  std::vector<std::string> allowed_gateways;
  std::uint64_t min_free_bytes_headroom = 1073741824;
  std::uint64_t suspect_after_s = 259200;
  std::uint64_t lost_after_s = 1814400;

  friend bool operator==(const DevicePolicy&, const DevicePolicy&) = default;
};

inline DevicePolicy default_device_policy() { return DevicePolicy{}; }

// The text of policy.json: one object, or the positional array form; only
// white space after it; nesting up to 128 levels. A key given twice, null,
// a wrong type, or a non-finite fraction rejects it.
Result<DevicePolicy, json::Error> read_device_policy(std::string_view text);
// The same rules over an already parsed value (an op's `policy` member,
// parsed with its repeated keys kept).
Result<DevicePolicy, json::Error> device_policy_from_value(const json::Value& value);
// Two-space indented, all 17 keys in declared order, no final line break.
// A non-finite fraction cannot be written: it would make the file unreadable.
Result<std::string, json::Error> write_device_policy(const DevicePolicy& policy);

}  // namespace quelvo::store_holder
