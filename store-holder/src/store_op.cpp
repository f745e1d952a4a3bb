/*
 * Carries out a "store" op: it downloads the requested units that are not yet held from one
 * gateway and answers which were stored and which failed, with a reason for each failure.
 * Conditions on the whole op are tested first, then each unit is tested against policy and disk
 * just before its download. Policy and usage come from one snapshot, so a policy change during the
 * op is not seen, and the loop itself advances the usage as units arrive. The registry is read and
 * changed inside with_state, while the downloads run outside it.
 */
#include "quelvo/store_holder/store_op.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "quelvo/base/disk_space.h"
#include "quelvo/store_holder/device_facts.h"
#include "quelvo/store_holder/op.h"
#include "quelvo/store_holder/registry.h"
#include "quelvo/store_holder/store.h"

namespace quelvo::store_holder {
namespace {

// The test comes before the addition, and UINT64_MAX - a cannot wrap, so an overflowing sum is
// never computed.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

struct Failed {
  std::string cid;
  std::string reason;
};

// The ok member follows from the failures alone, so an op without units succeeds. A unit that was
// already held appears in stored without a matching event.
json::Value answer(const std::string& op_id, const std::vector<std::string>& stored, const std::vector<Failed>& failed,
                   const std::vector<ReplicaEvent>& events) {
  json::Value s = json::Value::array();
  for (const auto& c : stored) s.push(json::Value::from_string(c));
  json::Value f = json::Value::array();
  for (const auto& e : failed) {
    f.push(json::Value::object().set("cid", json::Value::from_string(e.cid)).set("reason",
                                                                                   json::Value::from_string(e.reason)));
  }
  json::Value ev = json::Value::array();
  for (const auto& e : events) ev.push(replica_event_to_value(e));
  return json::Value::object()
      .set("failed", std::move(f))
      .set("ok", json::Value::from_bool(failed.empty()))
      .set("op_id", json::Value::from_string(op_id))
      .set("replica_events", std::move(ev))
      .set("stored", std::move(s));
}

// Opens the file instead of asking for its status, which also shows that this process may read it.
bool opens_for_reading(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

json::Value store_op_store(Holder& holder, const TransferSettings& settings, const std::string& op_id,
                           const json::Value& op) {
  ParsedUnits parsed = parse_units(op);
  std::vector<Failed> failed;
  // Unreadable CIDs are listed first and do not stop the op; the other units are still processed.
  for (const auto& text : parsed.unparsed) failed.push_back({text, "bad_cid"});
  std::vector<std::string> stored;
  std::vector<ReplicaEvent> events;

  // Units without a size add nothing here and are dealt with in the loop. The saturating sum
  // matters, because huge sizes could otherwise wrap round to a total below the limit.
  std::uint64_t declared = 0;
  for (const auto& u : parsed.units) {
    if (u.bytes) declared = add_sat(declared, *u.bytes);
  }
  if (declared > kStoreOpByteLimit) {
    return store_op_error(op_id, "units_exceed_op_limit", "suma jednostek w opie przekracza 64 MiB");
  }

  struct Snapshot {
    DevicePolicy policy;
    std::uint64_t hot = 0, cold = 0, parts = 0;
    std::filesystem::path root;
  };
  // One call gathers all the values, so they describe the same state, and they are returned by
  // value for use after with_state ends.
  Snapshot snap = holder.with_state([](StoreState& s) {
    RegistryUsage usage = registry_usage(s.registry);
    return Snapshot{s.policy, usage.hot_used_bytes, usage.cold_used_bytes, tmp_part_bytes(s.root), s.root};
  });
  const DevicePolicy& policy = snap.policy;

  auto refuse_all = [&](std::string_view reason) {
    for (const auto& u : parsed.units) failed.push_back({cid_format(u.cid), std::string(reason)});
  };
  const DeviceFacts facts = holder.device_facts_snapshot();
  if (facts.network_type == "cellular" && !policy.allow_mobile_data) {
    refuse_all("mobile_data_not_allowed");
    return answer(op_id, stored, failed, events);
  }
  if (facts.on_battery && facts.battery_low && !policy.allow_storage_on_battery) {
    refuse_all("battery_blocked");
    return answer(op_id, stored, failed, events);
  }

  // The first source the policy allows serves every unit of the op. Later sources are not tried,
  // even if this one turns out not to have a unit.
  std::optional<std::pair<std::string, std::string>> source;
  if (const json::Value* sources = op.find("sources"); sources != nullptr && sources->is_array()) {
    for (const auto& s : sources->items()) {
      const json::Value* url = s.is_object() ? s.find("url") : nullptr;
      if (url == nullptr || !url->is_string() || !gateway_allowed(url->as_string(), policy.allowed_gateways)) continue;
      const json::Value* token = s.find("token");
      source.emplace(url->as_string(), token != nullptr && token->is_string() ? token->as_string() : std::string());
      break;
    }
  }
  if (!source) {
    refuse_all("");
    // This rewrites the bad_cid failures too, so all the units get the same reason when no source
    // is usable.
    for (auto& f : failed) f.reason = policy.storage_enabled ? "gateway_not_allowed" : "storage_disabled";
    return answer(op_id, stored, failed, events);
  }

  const Clock::MonoTime deadline = op_deadline(op, holder.clock());
  const CancelFn cancelled = [&holder, deadline] { return holder.op_cancelled(deadline); };
  // One pacer spans the whole op, so the rate limit carries over from unit to unit.
  Pacer pacer(policy.max_download_bytes_per_second, settings.sleep, holder.clock());
  const std::filesystem::path tmp = snap.root / "tmp";
  std::uint64_t downloaded = 0;

  for (const OpUnit& unit : parsed.units) {
    const std::string text = cid_format(unit.cid);
    // Partial files in tmp/ count towards the total limit but not towards the hot or cold one.
    // With parts 5, hot 90 and cold 50 the total is 145, so a limit of 150 leaves room for 5 more
    // bytes.
    const std::uint64_t total = add_sat(add_sat(snap.parts, snap.hot), snap.cold);
    const std::filesystem::path path = unit_path(snap.root, unit.cid);
    // A unit is held if its entry is not marked corrupt and its file opens. Held units are
    // accepted before size and policy are looked at; a corrupt entry or a lost file goes on to be
    // downloaded again.
    const bool indexed = holder.with_state([&](StoreState& s) {
      auto it = s.registry.units.find(text);
      return it != s.registry.units.end() && !it->second.corrupt;
    });
    if (indexed && opens_for_reading(path)) {
      stored.push_back(text);
      continue;
    }
    if (!unit.bytes) {
      failed.push_back({text, "missing_size"});
      continue;
    }
    const std::uint64_t b = *unit.bytes;
    const DeviceFacts now = holder.device_facts_snapshot();
    // The first refusal that applies is the one reported, so the order of the branches decides
    // which reason the caller sees when several hold.
    std::string_view refusal;
    if (!policy.storage_enabled) {
      refusal = "storage_disabled";
    } else if (unit.cold && add_sat(snap.cold, b) > policy.cold_storage_limit_bytes) {
      refusal = "over_cold_limit";
    } else if (!unit.cold && add_sat(snap.hot, b) > policy.hot_storage_limit_bytes) {
      refusal = "over_hot_limit";
    } else if (add_sat(total, b) > policy.total_storage_limit_bytes) {
      refusal = "over_total_limit";
    } else if (now.free_bytes && *now.free_bytes < add_sat(add_sat(snap.parts, b), policy.min_free_bytes_headroom)) {
      // Free space must cover the partial files, the unit and the headroom. With no parts, a
      // headroom of 1000 and 1010 bytes free, 10 bytes fit and 11 do not.
      refusal = "insufficient_headroom";
    } else if (!now.free_bytes) {
      refusal = "free_space_unknown";
    }
    if (!refusal.empty()) {
      failed.push_back({text, std::string(refusal)});
      continue;
    }

    // The cap is the smaller of the declared size and what is left of the op's 64 MiB: after 20
    // MiB, a 10 MiB unit gets min(10, 44) = 10 MiB. The first branch keeps the subtraction from
    // wrapping.
    const std::uint64_t cap = downloaded >= kStoreOpByteLimit ? 0 : std::min(b, kStoreOpByteLimit - downloaded);
    const DownloadRequest request{
        .size = b, .url = source->first, .token = source->second, .limit = cap, .cid = unit.cid};
    holder.active_downloads.fetch_add(1);
    auto got = gateway_download(settings, request, path, tmp, pacer, cancelled, holder.log());
    holder.active_downloads.fetch_sub(1);
    // Measured again because whatever the download left in tmp/ counts against the next unit.
    snap.parts = holder.with_state([](StoreState& s) { return tmp_part_bytes(s.root); });

    if (!got) {
      failed.push_back({text, std::string(got.error().code())});
      // The cancelled unit is listed as failed; the units after it appear neither in stored nor in
      // failed.
      if (got.error().kind == TransferErrorKind::cancelled) break;
      if (got.error().disk_full) {
        // The minute-old reading let this unit through; the next ones are
        // judged on what is free now.
        DeviceFacts fresh = holder.device_facts_snapshot();
        auto free = free_bytes_of(snap.root);
        fresh.free_bytes = free ? std::optional<std::uint64_t>(*free) : std::nullopt;
        holder.set_device_facts(fresh);
        holder.log().warn(fmt::format("store: {} not kept: {} ({}); {} bytes free now", text, quelvo::fs::kDiskFullText,
                                      got.error().text, free ? std::to_string(*free) : std::string("unknown")));
      }
      continue;
    }
    const std::uint64_t n = *got;
    auto recorded = holder.with_state([&](StoreState& s) -> Result<ReplicaEvent, IoError> {
      auto r = record_replica_event(s.registry, holder.clock(), "stored", text, n, true,
                                    unit.cold ? Temperature::cold : Temperature::hot, false);
      if (r) return r;
      // The index must not claim a unit the journal does not know: undo both.
      s.registry.units.erase(text);
      if (auto removed = remove_unit(s, unit.cid); !removed) {
        holder.log().warn(fmt::format("store: nie udało się wycofać bajtów {} ({})", text, removed.error().kind_words()));
      }
      return r;
    });
    // The unit is already undone at this point, so it only has to be reported; usage and the
    // downloaded count stay as they were.
    if (!recorded) {
      failed.push_back({text, "index_write_failed"});
      holder.log().warn(fmt::format("store: indeks nie przyjął {} ({})", text, recorded.error().kind_words()));
      continue;
    }
    events.push_back(*recorded);
    stored.push_back(text);
    (unit.cold ? snap.cold : snap.hot) = add_sat(unit.cold ? snap.cold : snap.hot, n);
    downloaded = add_sat(downloaded, n);
  }
  return answer(op_id, stored, failed, events);
}

void install_store_op(Holder& holder, std::shared_ptr<const TransferSettings> settings) {
  // The handler holds its own shared_ptr, so the settings live at least as long as the installed
  // route.
  holder.set_route("store", [settings](Holder& h, const std::string& op_id, const json::Value& op) {
    return store_op_store(h, *settings, op_id, op);
  });
}

}  // namespace quelvo::store_holder
