/*
 * Builds the JSON in which a holder states its device facts, applied policy, current usage and
 * whether it takes new assignments. The device facts are copied first, and then one with_state
 * call reads the registry, the policy and the space reserved by partial files, so the figures and
 * the decision come from the same view of the state. The decision itself is a function of plain
 * values and can be tested without a holder. Sums that feed it saturate, since a wrapped total
 * would look small and pass the limit checks.
 */
#include "quelvo/store_holder/declaration.h"

namespace quelvo::store_holder {
namespace {

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// An absent value becomes null, so a reader can tell unknown from zero.
json::Value opt_u64(const std::optional<std::uint64_t>& v) { return v ? json::Value::from_u64(*v) : json::Value(); }

// Control characters (C0, DEL and C1) removed, then at most 32 characters.
std::string clean_network_type(const std::string& in) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < in.size() && chars < 32;) {
    auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the length of the UTF-8 sequence, so that the limit counts characters
    // and a cut never falls inside one.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    // A sequence cut short by the end of the input is clamped to what is left. A two-byte lead in
    // last place gets length 1, which also keeps the read of in[i + 1] below within the string.
    len = std::min(len, in.size() - i);
    std::uint32_t cp = c;
    // Two-byte sequences are the only ones that need decoding, because U+0080 to U+009F are
    // encoded in two bytes. For 0xC2 0x85 this gives (2 << 6) | 5 = 133, a control character. For
    // longer sequences cp stays the lead byte, which is above 159.
    if (len == 2) cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3F);
    bool control = cp < 32 || (cp >= 127 && cp <= 159);
    // Removed characters don't use up the limit of 32.
    if (!control) {
      out.append(in, i, len);
      ++chars;
    }
    i += len;
  }
  return out;
}

}  // namespace

// All conditions must hold. The hot and cold limits and max_storage_bytes are reported elsewhere
// but play no part here.
bool accepting_assignments(const DevicePolicy& p, const DeviceFacts& f, std::uint64_t used, std::uint64_t reserved) {
  if (!p.storage_enabled) return false;
  // The match is exact, so "Cellular" does not count as mobile data.
  if (f.network_type == "cellular" && !p.allow_mobile_data) return false;
  // Unknown free space refuses, because the headroom check below has nothing to compare with.
  if (!f.free_bytes) return false;
  if (f.on_battery && f.battery_low && !p.allow_storage_on_battery) return false;
  // Strictly less: with 1000 bytes free and a headroom of 100, 899 reserved bytes pass (999) and
  // 900 do not (1000).
  if (!(add_sat(reserved, p.min_free_bytes_headroom) < *f.free_bytes)) return false;
  // Also strict, so a limit of 0 refuses everything, even for an empty store.
  return add_sat(used, reserved) < p.total_storage_limit_bytes;
}

json::Value store_holder_report_capabilities(Holder& holder) {
  DeviceFacts facts = holder.device_facts_snapshot();
  return holder.with_state([&](StoreState& s) {
    RegistryUsage usage = registry_usage(s.registry);
    std::uint64_t reserved = reserved_part_bytes(s.root);
    const DevicePolicy& p = s.policy;
    auto device = json::Value::object()
                      .set("free_bytes", opt_u64(facts.free_bytes))
                      .set("link_metered", json::Value::from_string(std::string(link_metered_text(facts.link_metered))))
                      .set("link_metered_source",
                           json::Value::from_string(std::string(link_metered_source_text(facts.link_metered_source))))
                      .set("max_storage_bytes", opt_u64(facts.max_storage_bytes))
                      .set("network_type", json::Value::from_string(clean_network_type(facts.network_type)))
                      .set("on_battery", json::Value::from_bool(facts.on_battery));
    auto policy = json::Value::object()
                      .set("cold_storage_limit_bytes", json::Value::from_u64(p.cold_storage_limit_bytes))
                      .set("hot_storage_limit_bytes", json::Value::from_u64(p.hot_storage_limit_bytes))
                      .set("policy_version", json::Value::from_u64(p.policy_version))
                      .set("storage_enabled", json::Value::from_bool(p.storage_enabled));
    // The two active counters are read from the holder itself, while the other figures come from
    // the state.
    auto current = json::Value::object()
                       .set("active_downloads", json::Value::from_u64(holder.active_downloads.load()))
                       .set("active_uploads", json::Value::from_u64(holder.active_uploads.load()))
                       .set("cold_used_bytes", json::Value::from_u64(usage.cold_used_bytes))
                       .set("events_pending", json::Value::from_u64(pending_event_count(s.registry)))
                       .set("hot_used_bytes", json::Value::from_u64(usage.hot_used_bytes))
                       .set("inventory_version", json::Value::from_u64(s.registry.version))
                       .set("reserved_bytes", json::Value::from_u64(reserved))
                       .set("stored_units", json::Value::from_u64(usage.stored_units));
    bool accepting = accepting_assignments(p, facts, add_sat(usage.hot_used_bytes, usage.cold_used_bytes), reserved);
    return json::Value::object()
        .set("accepting_assignments", json::Value::from_bool(accepting))
        .set("applied_policy", std::move(policy))
        .set("background_execution_supported", json::Value::from_bool(facts.background_execution_supported))
        .set("car_supported", json::Value::from_bool(false))
        .set("cid_supported", json::Value::from_bool(true))
        .set("cold_storage_supported", json::Value::from_bool(true))
        .set("current_usage", std::move(current))
        .set("device_capability", std::move(device))
        .set("holder_version", json::Value::from_string(kHolderVersion))
        .set("hot_storage_supported", json::Value::from_bool(true))
        .set("range_read_supported", json::Value::from_bool(true))
        .set("storage_backend", json::Value::from_string("filesystem"))
        .set("stream_upload_supported", json::Value::from_bool(true))
        .set("version", json::Value::from_i64(1));
  });
}

// Sorted keys make the text depend on the values alone and not on the order of the set calls.
std::string holder_declaration_text(Holder& holder) { return json::write_sorted(store_holder_report_capabilities(holder)); }

}  // namespace quelvo::store_holder
