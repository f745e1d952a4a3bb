#pragma once
// The pieces of an op that the dispatcher and the op bodies share: the error
// record, the remember rule, deadlines, the units list and a rate gate.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/clock.h"
#include "quelvo/base/json.h"
#include "quelvo/store_holder/cid.h"
#include "quelvo/store_holder/device_policy.h"

namespace quelvo::store_holder {

inline constexpr std::size_t kMaxAnswerBytes = 32768;
inline constexpr std::int64_t kDeadlineCapMs = 240000;

// {"detail","error","ok":false,"op_id"}.
json::Value store_op_error(std::string_view op_id, std::string_view code, std::string_view detail);
// Codes that a repeat would answer the same way.
bool is_deterministic_code(std::string_view code);
// The remember rule over an op's own answer object.
bool should_remember(const json::Value& answer);
// An apply_policy whose policy switches storage off at a version not below
// the applied one.
bool is_disabling_policy(const json::Value& op, std::uint64_t applied_version);

struct OpUnit {
  Cid cid;
  std::optional<std::uint64_t> bytes;
  bool cold = false;
};
struct ParsedUnits {
  std::vector<OpUnit> units;
  std::vector<std::string> unparsed;  // as given; "" for elements neither object nor string
};
ParsedUnits parse_units(const json::Value& op);

// The remaining time of an op (deadline_ms, else deadline_s, else the cap),
// never more than 4 minutes; values from 1e11 ms on are absolute Unix times.
std::chrono::milliseconds op_remaining(const json::Value& op, const Clock& clock);
Clock::MonoTime op_deadline(const json::Value& op, const Clock& clock);

// Opens at most once per interval.
class IntervalGate {
 public:
  bool pass(const Clock& clock, Clock::Duration interval);

 private:
  std::mutex mu_;
  std::optional<Clock::MonoTime> last_;  // guarded by mu_
};

}  // namespace quelvo::store_holder
