#pragma once
// The store op: fetch the listed units from the first allowed source and
// keep them, one download at a time, each unit decided on its own against
// the device, the policy and the space left.

#include <memory>
#include <string>

#include "quelvo/base/json.h"
#include "quelvo/store_holder/gateway.h"
#include "quelvo/store_holder/holder.h"

namespace quelvo::store_holder {

inline constexpr std::uint64_t kStoreOpByteLimit = 67108864;  // 64 MiB declared, and downloaded, per op

// Runs under the op lock; the state lock is held only between downloads.
json::Value store_op_store(Holder& holder, const TransferSettings& settings, const std::string& op_id,
                           const json::Value& op);

// Routes "store" to store_op_store with these settings.
void install_store_op(Holder& holder, std::shared_ptr<const TransferSettings> settings);

}  // namespace quelvo::store_holder
