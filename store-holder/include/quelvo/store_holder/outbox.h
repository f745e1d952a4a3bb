#pragma once
// How the network learns what the holder found or did on its own: the
// pending replica events go to the gateway's events endpoint in small
// batches, and the same request with an empty list is the presence beacon.

#include <cstddef>
#include <string_view>

#include "quelvo/base/http.h"
#include "quelvo/store_holder/holder.h"
#include "quelvo/store_holder/op.h"

namespace quelvo::store_holder {

inline constexpr std::size_t kEventsPerPush = 256;
inline constexpr std::size_t kEventsBodyBudget = 4096;

enum class FlushKind {
  nothing,           // no request was made
  sent,              // the gateway took the batch (`count` events; 0 for a bare beacon)
  beacon_tolerated,  // a bare beacon answered 400 by a gateway that does not know empty lists yet
  failed,            // no answer, or a refusal; the events stay pending
};

struct FlushOutcome {
  FlushKind kind = FlushKind::nothing;
  std::size_t count = 0;
  friend bool operator==(const FlushOutcome&, const FlushOutcome&) = default;
};

// Whether a response body contains "replica_events" anywhere (case-sensitive).
bool body_mentions_replica_events(std::string_view body);

// Sends the oldest pending events (at most 256, and no more than fit a body
// of 4096 bytes) to "<gateway base>/i/holders/events"; with `beacon`, sends
// even an empty list. Only a 2xx answer counts as taken: then the
// acknowledgement watermark moves past the batch. The state lock is never
// held during the request. `presence_log` throttles the beacon's messages to
// one an hour; the presence worker, the only caller, owns it.
FlushOutcome store_holder_flush_events(Holder& holder, const http::Client& client, IntervalGate& presence_log,
                                       bool beacon);

}  // namespace quelvo::store_holder
