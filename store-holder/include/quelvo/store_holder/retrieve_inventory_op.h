#pragma once
// The retrieve op (push held units to a gateway sink) and the inventory op
// (what the holder holds: a page of the index, a digest of all of it, or the
// replica events since a version), each answer fitted under the 32 KiB cap.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quelvo/base/json.h"
#include "quelvo/store_holder/gateway.h"
#include "quelvo/store_holder/holder.h"

namespace quelvo::store_holder {

inline constexpr std::size_t kInventoryPageLimit = 600;

// Room for the items of one answer: the cap less 512 bytes for the other
// members and the op_id; 0 when the op_id alone is too long.
std::size_t inventory_budget(std::string_view op_id);

// The leading values whose compact texts, plus one byte each, fit in
// `budget` (the first is always kept), and whether any was left out.
std::pair<std::vector<json::Value>, bool> fit_items(std::vector<json::Value> values, std::size_t budget);

json::Value store_op_retrieve(Holder& holder, const TransferSettings& settings, const std::string& op_id,
                              const json::Value& op);
json::Value store_op_inventory(Holder& holder, const std::string& op_id, const json::Value& op);

// Routes "retrieve" and "inventory".
void install_retrieve_inventory_ops(Holder& holder, std::shared_ptr<const TransferSettings> settings);

}  // namespace quelvo::store_holder
