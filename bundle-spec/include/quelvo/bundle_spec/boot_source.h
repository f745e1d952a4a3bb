#pragma once
// The one main script the bundle host's runtime runs: a data prelude, the
// capability-surface script, an installer that builds the surface with the
// machine state and tuning, and the bootstrap. Only the data differs between
// bundles; the two scripts are fixed texts of the host.

#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/json.h"
#include "quelvo/bundle_spec/launch_settings.h"
#include "quelvo/bundle_spec/machine_state.h"
#include "quelvo/records/asset_bundle.h"

namespace quelvo::bundle_spec {

// The runtime capability object: the `script` grant written out (deny-all
// when there is none) plus "privileged". Keys sorted at every level.
json::Value runtime_caps_json(const records::AssetBundleCapabilities& caps);

struct BootData {
  std::string script_id;
  json::Value caps;
  std::optional<json::Value> session;
  MachineState machine;
  std::optional<Coexistence> tuning;
};

struct BootScripts {
  std::string_view capability_surface;
  std::string_view bootstrap;
};

// A JSON value as a JavaScript expression: compact, keys sorted, with the
// JSON bytes except that a "__proto__" key is written as a computed key so
// that it stays an own property instead of setting the prototype.
std::string write_js_literal(const json::Value& v);

// Joins the pieces; cannot fail.
std::string build_boot_source(const BootData& data, const BootScripts& scripts);

}  // namespace quelvo::bundle_spec
