#pragma once
// The delete op (the network evicts units) and the verify op (the network
// audits units with a 16-byte challenge: the holder re-reads each unit,
// proves its bytes still form its identifier and answers a digest over the
// challenge and the bytes). Neither moves bytes over the network.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/json.h"
#include "quelvo/store_holder/holder.h"

namespace quelvo::store_holder {

// 32 hex digits (either case), else 22 base64url characters (padding
// optional); anything else gives none.
std::optional<std::array<std::uint8_t, 16>> parse_nonce(std::string_view text);

json::Value store_op_delete(Holder& holder, const std::string& op_id, const json::Value& op);
json::Value store_op_verify(Holder& holder, const std::string& op_id, const json::Value& op);

// Routes "delete" and "verify".
void install_delete_verify_ops(Holder& holder);

}  // namespace quelvo::store_holder
