#pragma once
// The capabilities of an asset bundle: what the backend signs into a bundle
// envelope's `capabilities` and what is kept as text with each installed
// bundle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/json.h"
#include "quelvo/records/capabilities.h"

namespace quelvo::records {

struct AssetBundleCapabilities {
  std::string bundle_id;
  std::string destination;
  std::string version;
  std::uint64_t bundle_size_max = 0;
  std::optional<std::string> serve_path;
  std::optional<std::string> public_hostname;
  std::optional<bool> auto_start;
  std::optional<std::string> schedule;
  std::optional<std::string> entry;
  std::optional<Capabilities> script;
  std::optional<bool> privileged;
  std::optional<std::string> policy;
  friend bool operator==(const AssetBundleCapabilities&, const AssetBundleCapabilities&) = default;
};

// The stored capability text: an object, or an array of the twelve values in
// declared order (the first six required, the rest may be left off the end),
// with only white space after it; nested grants may be arrays too. Errors end
// with the line and column.
Result<AssetBundleCapabilities, json::Error> read_asset_bundle_capabilities(std::string_view text);

// An already parsed value (a verified envelope's `capabilities`), by the same
// rules and forms; a thirteenth array element is an invalid length, and
// errors carry no position.
Result<AssetBundleCapabilities, json::Error> parse_asset_bundle_capabilities(const json::Value& capabilities);

}  // namespace quelvo::records
