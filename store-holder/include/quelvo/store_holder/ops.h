#pragma once
// Every op body the network can send, routed into a holder at once.

#include <memory>

#include "quelvo/store_holder/apply_policy_op.h"
#include "quelvo/store_holder/delete_verify_op.h"
#include "quelvo/store_holder/gateway.h"
#include "quelvo/store_holder/holder.h"
#include "quelvo/store_holder/retrieve_inventory_op.h"
#include "quelvo/store_holder/store_op.h"

namespace quelvo::store_holder {

// store, delete, verify, retrieve, inventory and apply_policy; done once,
// before the holder is shared. The transfers use `settings`.
inline void install_holder_ops(Holder& holder, std::shared_ptr<const TransferSettings> settings) {
  install_store_op(holder, settings);
  install_delete_verify_ops(holder);
  install_retrieve_inventory_ops(holder, settings);
  install_apply_policy_op(holder);
}

}  // namespace quelvo::store_holder
