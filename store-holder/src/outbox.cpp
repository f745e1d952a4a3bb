// The replica-event outbox and the presence beacon.

#include "quelvo/store_holder/outbox.h"

#include <fmt/format.h>

#include "quelvo/base/json.h"
#include "quelvo/store_holder/gateway.h"
#include "quelvo/store_holder/journal.h"

namespace quelvo::store_holder {
namespace {

constexpr auto kPresenceLogInterval = std::chrono::seconds(3600);
constexpr std::string_view kBodyHead = "{\"replica_events\":[";
constexpr std::string_view kBodyTail = "]}";

bool is_2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

bool body_mentions_replica_events(std::string_view body) {
  return body.find("replica_events") != std::string_view::npos;
}

// Makes at most one request per call, so a long queue needs repeated calls. A default outcome
// means that nothing was attempted: no token, no gateway or a disallowed one, or nothing to send
// without `beacon`.
FlushOutcome store_holder_flush_events(Holder& holder, const http::Client& client, IntervalGate& presence_log,
                                       bool beacon) {
  const Config& config = holder.config();
  if (!config.session_tokens || !config.gateway_base) return {};
  const auto allowed = holder.with_state([](StoreState& s) { return s.policy.allowed_gateways; });
  if (!gateway_allowed(*config.gateway_base, allowed)) {
    holder.log().warn("events: adres bramy spoza `allowed_gateways` — nie wysyłam");
    return {};
  }
  const auto tokens = config.session_tokens();
  if (!tokens || tokens->bearer.empty()) return {};

  // Copies the batch out, so the state is not held during the network call. Events queued
  // meanwhile wait for a later flush.
  std::vector<ReplicaEvent> pending = holder.with_state([](StoreState& s) {
    std::vector<ReplicaEvent> out;
    for (const QueuedEvent& q : s.registry.events) {
      if (out.size() == kEventsPerPush) break;
      if (is_pending(s.registry, q)) out.push_back(q.event);
    }
    return out;
  });

  // The longest prefix whose body stays within the budget.
  std::string items;
  std::size_t count = 0;
  std::uint64_t highest = 0;
  for (const ReplicaEvent& e : pending) {
    const std::string item = json::write_sorted(replica_event_to_value(e));
    // Computes the exact body size with this item added. The frame takes 21 bytes, so items of 100
    // and 90 bytes give 121, then 212 with the comma.
    const std::size_t grown = kBodyHead.size() + items.size() + (count > 0 ? 1 : 0) + item.size() + kBodyTail.size();
    if (grown > kEventsBodyBudget) break;
    if (count > 0) items.push_back(',');
    items += item;
    ++count;
    highest = std::max(highest, e.seq);
  }
  if (count == 0 && !beacon) return {};
  const bool bare = count == 0;

  // A base ending in "///" still gives a single slash before the path.
  std::string_view base = *config.gateway_base;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  http::Request post;
  post.method = "POST";
  post.url = std::string(base) + "/i/holders/events";
  post.headers = {{"Authorization", "Bearer " + tokens->bearer}, {"Content-Type", "application/json"}};
  post.body = std::string(kBodyHead) + items + std::string(kBodyTail);
  post.follow_redirects = false;  // the bearer goes to the checked gateway only
  post.max_body_bytes = 65536;
  auto answer = client.send(std::move(post));

  // A lambda, because `pass` records the time when it succeeds. It must run just where a message
  // is ready to be logged, or the hour's slot would be used up in silence.
  const auto throttled = [&] { return presence_log.pass(holder.clock(), kPresenceLogInterval); };
  // `too_large` is let through because its error carries the status, which is enough to tell
  // whether the batch was taken.
  if (!answer && answer.error().kind != http::ErrorKind::too_large) {
    if (!bare) {
      holder.log().warn("events: brak łączności z bramą — zostawiam w kolejce");
    } else if (throttled()) {
      holder.log().warn("events: beacon obecności — brak łączności z bramą");
    }
    return {FlushKind::failed, 0};
  }
  // An answer whose body is too long still has its status.
  const int status = answer ? answer->status : answer.error().status;
  if (is_2xx(status)) {
    if (!bare) {
      holder.with_state([&](StoreState& s) {
        // Events are acknowledged by raising the watermark to the highest number sent, not by
        // erasing them here. The comparison keeps it from moving backwards.
        if (highest > s.registry.ack_watermark) s.registry.ack_watermark = highest;
      });
    }
    return {FlushKind::sent, count};
  }
  // Any other answer, redirects included, leaves the events pending.
  if (!bare) {
    holder.log().warn(fmt::format("events: brama odmówiła ({}) — zostawiam w kolejce", status));
    return {FlushKind::failed, 0};
  }
  // `answer` is tested again because the status may come from a `too_large` error, which leaves no
  // body to search. A 400 is tolerated just for an empty list, and just when its body names the
  // member; with events aboard it has already been reported as a failure above.
  if (status == 400 && answer && body_mentions_replica_events(answer->body)) {
    if (throttled()) {
      holder.log().info(
          "events: beacon obecności — brama nie zna jeszcze pustej listy (400); adres holdera i tak został zapisany");
    }
    return {FlushKind::beacon_tolerated, 0};
  }
  if (throttled()) holder.log().warn(fmt::format("events: beacon obecności odrzucony ({})", status));
  return {FlushKind::failed, 0};
}

}  // namespace quelvo::store_holder
