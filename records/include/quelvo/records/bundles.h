#pragma once
// The bundle commands' results: installed bundles (snake_case keys), install
// outcomes and scheduled bundles (camelCase keys). No field is left out; an
// absent value is written as null.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/result.h"
#include "quelvo/records/envelope.h"
#include "quelvo/records/time.h"

namespace quelvo::records {

struct InstalledBundle {
  std::string id;
  BundleKind kind = BundleKind::node_script;
  std::string version;
  std::string payload_hash;
  std::filesystem::path installed_path;
  std::string envelope_nonce;
  std::string capabilities_json;  // written as one JSON string, never nested
  Timestamp installed_at;         // written in UTC ending in Z
  bool auto_start = false;
  std::optional<std::string> schedule;
  std::optional<std::string> serve_path;
  std::optional<std::string> public_hostname;
  std::optional<bool> auto_start_remote_override;
};

struct InstallOutcome {
  std::string source_token;
  std::optional<InstalledBundle> installed;
  std::optional<std::string> error;
};

struct CronEntry {
  std::string bundle_id;
  std::string schedule;
  std::optional<Timestamp> next_fire;  // written in UTC ending in +00:00
};

// A path that is not valid UTF-8 cannot be written: the error is
// "path contains invalid UTF-8 characters", for the whole list as well.
// `indent` spaces per level (manifest.json takes 2), compact when 0.
Result<std::string, std::string> write_installed_bundle(const InstalledBundle& b, int indent = 0);
Result<std::string, std::string> write_installed_bundles(const std::vector<InstalledBundle>& list);
Result<std::string, std::string> write_install_outcomes(const std::vector<InstallOutcome>& list);
std::string write_cron_entries(const std::vector<CronEntry>& list);

// The form write_installed_bundle gives: the first nine keys required, the
// four optional ones missing or null for none, unknown keys skipped.
Result<InstalledBundle, json::Error> read_installed_bundle(std::string_view text);

}  // namespace quelvo::records
