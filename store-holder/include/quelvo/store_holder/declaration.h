#pragma once
// The holder's self-description for the network: what it supports, the
// device, the applied policy, how full it is, and whether it takes work.

#include <string>

#include "quelvo/base/json.h"
#include "quelvo/store_holder/holder.h"

namespace quelvo::store_holder {

inline constexpr const char* kHolderVersion = "quelvo-store-holder/0.1.0";

// Built from one consistent view: the facts first, then the state under one
// hold of the state lock.
json::Value store_holder_report_capabilities(Holder& holder);
// Compact, keys in ascending byte order at every depth.
std::string holder_declaration_text(Holder& holder);

// The acceptance rule, for the figures the declaration reports.
bool accepting_assignments(const DevicePolicy& policy, const DeviceFacts& facts, std::uint64_t used_bytes,
                           std::uint64_t reserved_bytes);

}  // namespace quelvo::store_holder
