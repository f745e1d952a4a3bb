/*
 * Applies a storage policy received in an op: parses it, bounds it by what the device and the
 * local gateway guard permit, writes it, then brings the held units into line. The checks on its
 * content come before the write, so a refused op leaves both the policy and the units as they
 * were. The write, the evictions and the search for hot units share one hold of the state lock,
 * and a failed write ends the op before a unit is removed. The answer gives the values after
 * clamping, with its unit lists cut to fixed budgets.
 */
#include "quelvo/store_holder/apply_policy_op.h"

#include <algorithm>

#include <fmt/format.h>

#include "quelvo/store_holder/gateway.h"
#include "quelvo/store_holder/op.h"
#include "quelvo/store_holder/registry.h"
#include "quelvo/store_holder/store.h"

namespace quelvo::store_holder {
namespace {

// The lists of evicted units and their events, kept within their budget.
struct EvictedLists {
  // Entry i here and entry i of `events` describe the same eviction.
  std::vector<std::string> units;
  json::Value events = json::Value::array();
  std::size_t cost = 0;

  // An event that does not fit is left out of both lists although its unit is gone; a later,
  // shorter one may still fit.
  void offer(const ReplicaEvent& e) {
    json::Value v = replica_event_to_value(e);
    // The 4 covers the identifier's two quotes and comma, plus the comma after the event.
    const std::size_t c = e.cid.size() + json::write(v).size() + 4;
    if (cost + c > kEvictedBudget) return;
    cost += c;
    units.push_back(e.cid);
    events.push(std::move(v));
  }
};

}  // namespace

// A version equal to the applied one goes through, so limits can be changed without raising the
// number; a lower one is refused.
json::Value store_op_apply_policy(Holder& holder, const std::string& op_id, const json::Value& op) {
  const json::Value* wire = op.find("policy");
  if (wire == nullptr) return store_op_error(op_id, "missing_policy", "op `apply_policy` bez pola `policy`");
  // The lookup needs an object, so a policy of `null` or a string ends in the same refusal as a
  // missing flag.
  const json::Value* enabled = wire->is_object() ? wire->find("storage_enabled") : nullptr;
  if (enabled == nullptr || !enabled->is_bool()) {
    return store_op_error(op_id, "bad_policy",
                          "brak jawnego `storage_enabled` typu bool — wyłączenie magazynu kasuje dane, więc musi "
                          "przyjść wprost z drutu");
  }
  auto read = device_policy_from_value(*wire);
  if (!read) return store_op_error(op_id, "bad_policy", "polityka ma pole o niewłaściwym typie");
  DevicePolicy policy = std::move(*read);
  if (policy.policy_version == 0) return store_op_error(op_id, "bad_policy_version", "`policy_version` musi być ≥ 1");
  const std::uint64_t applied = holder.with_state([](StoreState& s) { return s.policy.policy_version; });
  if (policy.policy_version < applied) {
    return store_op_error(op_id, "stale_policy_version",
                          fmt::format("`policy_version` {} niższa niż zastosowana {} — starej polityki nie cofamy",
                                      policy.policy_version, applied));
  }

  const DeviceFacts facts = holder.device_facts_snapshot();
  // No guard leaves the gateway list as sent, while an empty guard rejects every entry.
  const std::optional<std::vector<std::string>> guard = holder.config().allowed_gateways;
  std::vector<std::string> clamped;
  std::vector<std::string> rejected;
  if (facts.max_storage_bytes) {
    const std::uint64_t ceiling = *facts.max_storage_bytes;
    // The pairs hold addresses of fields in `policy`, so the loop changes it in place: 20 GiB
    // under a 10 GiB ceiling becomes 10 GiB.
    for (auto [name, field] : {std::pair{"total_storage_limit_bytes", &policy.total_storage_limit_bytes},
                               std::pair{"hot_storage_limit_bytes", &policy.hot_storage_limit_bytes},
                               std::pair{"cold_storage_limit_bytes", &policy.cold_storage_limit_bytes}}) {
      if (*field > ceiling) {
        *field = ceiling;
        clamped.emplace_back(name);
      }
    }
  }
  // This bound works the other way: the headroom is raised to a floor, with or without a device
  // ceiling.
  if (policy.min_free_bytes_headroom < kMinFreeHeadroom) {
    policy.min_free_bytes_headroom = kMinFreeHeadroom;
    clamped.emplace_back("min_free_bytes_headroom");
  }
  if (guard) {
    std::vector<std::string> origins;
    for (const auto& g : *guard) {
      if (auto o = gateway_origin(g)) origins.push_back(*o);
    }
    std::vector<std::string> kept;
    for (auto& g : policy.allowed_gateways) {
      auto o = gateway_origin(g);
      if (o && std::find(origins.begin(), origins.end(), *o) != origins.end()) {
        kept.push_back(std::move(g));
      } else {
        rejected.push_back(std::move(g));
      }
    }
    policy.allowed_gateways = std::move(kept);
    if (!rejected.empty()) clamped.emplace_back("allowed_gateways");
  }
  for (const auto& g : rejected) {
    holder.log().warn(fmt::format("apply_policy: {} — brama {} spoza lokalnej poręczy", "policy_gateway_rejected", g));
  }
  if (!clamped.empty()) {
    std::string names;
    for (const auto& c : clamped) names += (names.empty() ? "\"" : ", \"") + c + "\"";
    holder.log().warn(fmt::format("apply_policy: zaciśnięte pola [{}]", names));
  }
  // Comes after the clamping, so a ceiling of 0 is caught too. A total of 5 with hot and cold both
  // at 0 leaves no room for a unit and is refused; without a known ceiling the same limits pass.
  if (facts.max_storage_bytes && policy.storage_enabled &&
      (policy.total_storage_limit_bytes == 0 ||
       (policy.hot_storage_limit_bytes == 0 && policy.cold_storage_limit_bytes == 0))) {
    return store_op_error(op_id, "bad_policy", "sufit urządzenia zostawia zerową pojemność przy `storage_enabled:true`");
  }

  EvictedLists evicted;
  std::vector<std::string> hot_over;
  std::optional<IoError> write_failure = holder.with_state([&](StoreState& s) -> std::optional<IoError> {
    if (auto w = write_policy(s, policy); !w) return w.error();
    if (policy.storage_enabled) {
      // Copies, because erasing from the index below would leave references to its entries
      // dangling.
      std::vector<Wpis> cold;
      for (const auto& [text, w] : s.registry.units) {
        if (w.temperature == Temperature::cold) cold.push_back(w);
      }
      // The lowest `seq` is evicted first; ties keep the order of the index.
      std::stable_sort(cold.begin(), cold.end(), [](const Wpis& a, const Wpis& b) { return a.seq < b.seq; });
      std::uint64_t usage = 0;
      for (const auto& w : cold) usage = w.bytes > UINT64_MAX - usage ? UINT64_MAX : usage + w.bytes;
      for (const Wpis& w : cold) {
        // With a limit of 250 MiB, units of 300, 100 and 200 MiB in `seq` order take the usage
        // from 600 to 300 to 200, and the last one stays.
        if (usage <= policy.cold_storage_limit_bytes) break;
        auto cid = cid_parse(w.cid);
        // A unit that cannot be removed keeps its entry and its share of `usage`, so later units
        // are evicted in its place.
        if (!cid || !remove_unit(s, *cid)) continue;
        s.registry.units.erase(w.cid);
        if (auto e = record_replica_event(s.registry, holder.clock(), "evicted", w.cid, w.bytes, true, std::nullopt,
                                          false)) {
          evicted.offer(*e);
        }
        // The sum above may have saturated, so the subtraction stops at 0 instead of wrapping.
        usage = w.bytes > usage ? 0 : usage - w.bytes;
      }
    } else {
      for (const ReplicaEvent& e : wipe_store(s, holder.log(), holder.clock()).events) evicted.offer(e);
    }
    const RegistryUsage usage = registry_usage(s.registry);
    // Hot units over the limit are named for the caller, not deleted. The 3 is two quotes and a
    // comma, so a 59-character identifier costs 62.
    if (usage.hot_used_bytes > policy.hot_storage_limit_bytes) {
      std::size_t cost = 0;
      for (const auto& [text, w] : s.registry.units) {
        if (w.temperature != Temperature::hot || cost + text.size() + 3 > kHotOverLimitBudget) continue;
        cost += text.size() + 3;
        hot_over.push_back(text);
      }
    }
    return std::nullopt;
  });
  if (write_failure) {
    return store_op_error(op_id, "policy_write_failed", fmt::format("zapis polityki: {}", write_failure->kind_words()));
  }

  // Counted anew after the changes, so these figures are complete even where the lists were cut.
  const RegistryUsage usage = holder.with_state([](StoreState& s) { return registry_usage(s.registry); });
  return json::Value::object()
      .set("applied_policy", json::Value::object()
                                 .set("cold_storage_limit_bytes", json::Value::from_u64(policy.cold_storage_limit_bytes))
                                 .set("hot_storage_limit_bytes", json::Value::from_u64(policy.hot_storage_limit_bytes))
                                 .set("min_free_bytes_headroom", json::Value::from_u64(policy.min_free_bytes_headroom))
                                 .set("policy_version", json::Value::from_u64(policy.policy_version))
                                 .set("storage_enabled", json::Value::from_bool(policy.storage_enabled))
                                 .set("total_storage_limit_bytes",
                                      json::Value::from_u64(policy.total_storage_limit_bytes)))
      .set("clamped", json::Value::from_strings(clamped))
      .set("current_usage", json::Value::object()
                                .set("cold_used_bytes", json::Value::from_u64(usage.cold_used_bytes))
                                .set("hot_used_bytes", json::Value::from_u64(usage.hot_used_bytes))
                                .set("stored_units", json::Value::from_u64(usage.stored_units)))
      .set("evicted", json::Value::from_strings(evicted.units))
      .set("hot_over_limit", json::Value::from_strings(hot_over))
      .set("ok", json::Value::from_bool(true))
      .set("op_id", json::Value::from_string(op_id))
      .set("rejected_gateways", json::Value::from_strings(rejected))
      .set("replica_events", std::move(evicted.events));
}

void install_apply_policy_op(Holder& holder) {
  holder.set_route("apply_policy", [](Holder& h, const std::string& op_id, const json::Value& op) {
    return store_op_apply_policy(h, op_id, op);
  });
}

}  // namespace quelvo::store_holder
