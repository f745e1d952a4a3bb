#pragma once
// Reading an installed bundle folder once more before it runs: the envelope
// verified against the pinned key and the replay log, the capabilities read
// as an asset bundle's, and the entry script resolved strictly inside
// `content`. The content files are not hashed here; the installer did that.
// Both the launcher (before it starts a host) and the bundle host (before it
// runs anything) call it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "quelvo/base/json.h"
#include "quelvo/base/result.h"
#include "quelvo/bundle_spec/launch_settings.h"
#include "quelvo/bundle_spec/machine_state.h"
#include "quelvo/records/asset_bundle.h"
#include "quelvo/signed_payload/replay_log.h"

namespace quelvo::bundle_spec {

struct LoadedBundle {
  std::string script_id;
  std::filesystem::path entry;
  json::Value caps;
  std::optional<json::Value> session;
  MachineState machine;
  std::optional<Coexistence> tuning;
};

struct BundleLoadError {
  enum class Kind { read, malformed, rejected, not_runnable, entry_not_found };
  Kind kind;
  std::string cause;
  // The fixed prefix of the kind followed by the cause.
  std::string text() const;
};

Result<LoadedBundle, BundleLoadError> load_bundle(const std::filesystem::path& folder,
                                                  std::span<const std::uint8_t> key,
                                                  signed_payload::ReplayLog& log);

// Resolves `entry` (already known to be non-empty) inside `content`; the
// `NotRunnable` and `EntryNotFound` failures of loading.
Result<std::filesystem::path, BundleLoadError> resolve_entry(const std::filesystem::path& content,
                                                             const std::string& entry);

// `caps` holds "privileged": true.
bool is_privileged(const LoadedBundle& bundle);

}  // namespace quelvo::bundle_spec
