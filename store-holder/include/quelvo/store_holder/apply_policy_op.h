#pragma once
// The apply_policy op: check the policy from the wire, clamp it to what the
// device allows, write it, then bring the store in line at once (evict cold
// units over the new cold limit, or empty the store when storage goes off).

#include <string>

#include "quelvo/base/json.h"
#include "quelvo/store_holder/holder.h"

namespace quelvo::store_holder {

inline constexpr std::uint64_t kMinFreeHeadroom = 1073741824;  // 1 GiB
inline constexpr std::size_t kEvictedBudget = 24576;
inline constexpr std::size_t kHotOverLimitBudget = 4096;

json::Value store_op_apply_policy(Holder& holder, const std::string& op_id, const json::Value& op);

// Routes "apply_policy".
void install_apply_policy_op(Holder& holder);

}  // namespace quelvo::store_holder
