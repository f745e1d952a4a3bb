#pragma once
// The JSON settings on the bundle host's command line besides the machine
// state: the coexistence tuning and the crawl rate-limit policy. Read
// strictly; a refused text ends the run before the bundle starts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/json.h"
#include "quelvo/bundle_spec/machine_state.h"

namespace quelvo::bundle_spec {

// Unset fields are filled and bounded by the capability surface, not here.
struct Coexistence {
  std::optional<std::uint64_t> resident_release_ms;
  std::optional<std::uint64_t> resume_quiet_ms;
  std::optional<double> link_share;
  friend bool operator==(const Coexistence&, const Coexistence&) = default;
};

struct RateLimitPolicy {
  std::uint32_t max_requests = 60;
  std::uint64_t window_ms = 60000;
  friend bool operator==(const RateLimitPolicy&, const RateLimitPolicy&) = default;
};

// Each answers the record or the JSON reader's error text (with position).
Result<MachineState, std::string> parse_machine_state_arg(std::string_view text);
Result<Coexistence, std::string> parse_coexistence_arg(std::string_view text);
Result<RateLimitPolicy, std::string> parse_rate_limit_arg(std::string_view text);

// The tuning as the boot source carries it: only the set fields, in the order
// residentReleaseMs, resumeQuietMs, linkShare; "{}" without a tuning.
std::string write_tuning(const std::optional<Coexistence>& tuning);

}  // namespace quelvo::bundle_spec
