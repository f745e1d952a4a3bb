/*
 * Answers two ops of a store holder: one uploads the requested units to a gateway, the other
 * reports what the registry holds. A retrieve first passes checks that refuse the whole op, then
 * handles unit by unit, entering the holder's state for short lookups and doing file and network
 * work outside it. An inventory is built in a single with_state call, so its version and contents
 * describe the same state, and its lists are trimmed to a byte budget.
 * install_retrieve_inventory_ops connects both to the holder's routes.
 */
#include "quelvo/store_holder/retrieve_inventory_op.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "quelvo/store_holder/op.h"
#include "quelvo/store_holder/registry.h"
#include "quelvo/store_holder/store.h"

namespace quelvo::store_holder {
namespace {

json::Value array_of(std::vector<json::Value> items) {
  json::Value a = json::Value::array();
  for (auto& v : items) a.push(std::move(v));
  return a;
}

constexpr std::string_view kDeviceRefusal = "warunki urządzenia nie pozwalają na transfer";

}  // namespace

// Bytes left for list items once 512 are set aside for the other members and the op_id is paid
// for. With room for 32256, an op_id of 2 bytes leaves 32254; one longer than the room gives 0,
// because the unsigned subtraction would wrap to a huge budget.
std::size_t inventory_budget(std::string_view op_id) {
  constexpr std::size_t kRoom = kMaxAnswerBytes - 512;
  return op_id.size() > kRoom ? 0 : kRoom - op_id.size();
}

// Keeps the longest prefix that fits and tells whether anything was dropped. Each value costs its
// written size plus 1 for the comma: sizes 102 and 1 cost 103 and 2, so a budget of 105 keeps both
// and 104 just the first.
std::pair<std::vector<json::Value>, bool> fit_items(std::vector<json::Value> values, std::size_t budget) {
  std::size_t total = 0;
  std::size_t kept = 0;
  for (; kept < values.size(); ++kept) {
    const std::size_t grown = total + json::write(values[kept]).size() + 1;
    // The first value is kept even when it is over the budget. A page would otherwise come back
    // empty and a client following the cursor could not advance.
    if (grown > budget && kept > 0) break;
    total = grown;
  }
  const bool cut = kept < values.size();
  values.resize(kept);
  return {std::move(values), cut};
}

// Refusals for the gateway or the device end the op before a unit is touched. After that a unit
// lands in `sent`, `missing` or `failed`, and a failure alone makes `ok` false: missing units
// leave it true.
json::Value store_op_retrieve(Holder& holder, const TransferSettings& settings, const std::string& op_id,
                              const json::Value& op) {
  ParsedUnits parsed = parse_units(op);
  std::vector<std::string> missing = parsed.unparsed;
  // A copy made once, so a policy change during the uploads does not affect this op.
  const DevicePolicy policy = holder.with_state([](StoreState& s) { return s.policy; });

  const json::Value* sink = op.find("sink");
  const json::Value* url = sink != nullptr && sink->is_object() ? sink->find("url") : nullptr;
  // A sink that is absent, not an object or without a string url becomes an empty URL and goes
  // through the same gateway check as a foreign one.
  const std::string sink_url = url != nullptr && url->is_string() ? url->as_string() : std::string();
  if (!gateway_allowed(sink_url, policy.allowed_gateways)) {
    return store_op_error(op_id, "gateway_not_allowed", "zlew spoza `allowed_gateways`");
  }
  const DeviceFacts facts = holder.device_facts_snapshot();
  if (facts.network_type == "cellular" && !policy.allow_mobile_data) {
    return store_op_error(op_id, "mobile_data_not_allowed", kDeviceRefusal);
  }
  // Running on battery is not enough for a refusal: the charge must also be low and the policy
  // must not allow it.
  if (facts.on_battery && facts.battery_low && !policy.allow_storage_on_battery) {
    return store_op_error(op_id, "battery_blocked", kDeviceRefusal);
  }
  // An absent sink is a null pointer here, so this line depends on gateway_allowed having refused
  // the empty URL.
  const json::Value* token = sink->find("token");
  const std::string sink_token = token != nullptr && token->is_string() ? token->as_string() : std::string();
  const Clock::MonoTime deadline = op_deadline(op, holder.clock());
  const CancelFn cancelled = [&holder, deadline] { return holder.op_cancelled(deadline); };
  // One pacer serves the whole loop, so the byte rate applies across units and does not start
  // afresh with each one.
  Pacer pacer(policy.max_upload_bytes_per_second, settings.sleep, holder.clock());

  json::Value sent = json::Value::array();
  json::Value failed = json::Value::array();
  bool any_failed = false;
  auto fail_unit = [&](const std::string& cid, std::string_view reason) {
    any_failed = true;
    failed.push(json::Value::object()
                    .set("cid", json::Value::from_string(cid))
                    .set("reason", json::Value::from_string(std::string(reason))));
  };
  for (const OpUnit& unit : parsed.units) {
    const std::string text = cid_format(unit.cid);
    // The path is worked out inside with_state and used outside it, so the state is not held
    // during the upload. Units marked corrupt are reported as missing even if their file exists.
    std::optional<std::filesystem::path> path = holder.with_state([&](StoreState& s) -> std::optional<std::filesystem::path> {
      auto it = s.registry.units.find(text);
      if (it == s.registry.units.end() || it->second.corrupt) return std::nullopt;
      return unit_path(s.root, unit.cid);
    });
    if (!path) {
      missing.push_back(text);
      continue;
    }
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) {
      // Saved at once, since later calls may overwrite errno.
      const int e = errno;
      // A registered unit without its file is recorded as a "missing" event, which corrects the
      // registry. Other stat errors say nothing certain about the file, so they are logged and
      // reported as io_error with the registry left as it was.
      if (e == ENOENT) {
        holder.with_state([&](StoreState& s) {
          (void)record_replica_event(s.registry, holder.clock(), "missing", text, 0, true, std::nullopt, false);
        });
        missing.push_back(text);
      } else {
        const IoError io = IoError::from_errno(e, "stat");
        holder.log().warn(fmt::format("retrieve: nie umiem odczytać {} ({})", text, io.kind_words()));
        fail_unit(text, "io_error");
      }
      continue;
    }
    holder.active_uploads.fetch_add(1);
    auto got = gateway_upload(settings, UploadTarget{sink_url, sink_token, unit.cid}, *path, pacer, cancelled,
                              holder.log());
    // Lowered before the result is examined, so the error paths below cannot leave the counter
    // raised.
    holder.active_uploads.fetch_sub(1);
    if (!got) {
      fail_unit(text, got.error().code());
      // Cancellation applies to the whole op. The unit in progress is listed as failed, and the
      // units after it appear in none of the lists; other errors just move on to the next unit.
      if (got.error().kind == TransferErrorKind::cancelled) break;
      continue;
    }
    sent.push(json::Value::object()
                  .set("bytes", json::Value::from_u64(*got))
                  .set("cid", json::Value::from_string(text)));
  }
  return json::Value::object()
      .set("failed", std::move(failed))
      .set("missing", json::Value::from_strings(missing))
      .set("ok", json::Value::from_bool(!any_failed))
      .set("op_id", json::Value::from_string(op_id))
      .set("sent", std::move(sent));
}

json::Value store_op_inventory(Holder& holder, const std::string& op_id, const json::Value& op) {
  return holder.with_state([&](StoreState& s) -> json::Value {
    const Registry& r = s.registry;
    const std::size_t budget = inventory_budget(op_id);
    const json::Value* mode_value = op.find("mode");
    // A missing mode or one that is not a string means "events"; an unknown string is an error at
    // the end.
    const std::string mode = mode_value != nullptr && mode_value->is_string() ? mode_value->as_string() : "events";
    json::Value answer = json::Value::object()
                             .set("inventory_version", json::Value::from_u64(r.version))
                             .set("ok", json::Value::from_bool(true))
                             .set("op_id", json::Value::from_string(op_id));
    if (mode == "page") {
      const json::Value* cursor = op.find("cursor");
      const std::string from = cursor != nullptr && cursor->is_string() ? cursor->as_string() : std::string();
      ManifestPage page = registry_manifest_page(r, from, kInventoryPageLimit);
      std::vector<json::Value> items;
      for (const Wpis& w : page.items) {
        items.push_back(json::Value::object()
                            .set("bytes", json::Value::from_u64(w.bytes))
                            .set("cid", json::Value::from_string(w.cid))
                            .set("temperature", json::Value::from_string(std::string(temperature_name(w.temperature)))));
      }
      auto [kept, cut] = fit_items(std::move(items), budget);
      json::Value next;
      // When the budget cut the page, the cursor has to be the last CID kept. If 600 entries were
      // fetched and 400 fit, page.next would skip the other 200. back() is valid because a cut
      // list holds at least one item.
      if (cut) {
        next = json::Value::from_string(kept.back().find("cid")->as_string());
      } else if (page.next) {
        next = json::Value::from_string(*page.next);
      }
      return std::move(answer).set("items", array_of(std::move(kept))).set("next_cursor", std::move(next));
    }
    if (mode == "manifest") {
      ManifestDigest digest = registry_manifest_digest(r);
      if (digest.skipped > 0) {
        holder.log().warn(fmt::format("inventory: {} wpisów bez poprawnego CID-a pominięto w manifeście", digest.skipped));
      }
      return std::move(answer)
          .set("manifest_sha256", json::Value::from_string(digest.digest))
          .set("skipped_units", json::Value::from_u64(digest.skipped))
          .set("units", json::Value::from_u64(registry_usage(r).stored_units));
    }
    if (mode == "events") {
      std::uint64_t since = 0;
      if (const json::Value* v = op.find("since_version"); v != nullptr && v->is_number()) {
        since = v->as_number().as_u64().value_or(0);
      }
      // The first sequence number the client still needs. At UINT64_MAX the sum would wrap to 0
      // and look older than the floor.
      const std::uint64_t next = since == UINT64_MAX ? since : since + 1;
      // With a floor of 50, since 49 needs event 50 and is served, while since 48 needs 49, which
      // is below the floor, so the client is told of the gap and gets no events.
      if (next < r.floor) {
        return std::move(answer)
            .set("events", json::Value::array())
            .set("events_floor", json::Value::from_u64(r.floor))
            .set("truncated", json::Value::from_bool(true));
      }
      std::vector<json::Value> events;
      for (const QueuedEvent& q : r.events) {
        if (events.size() == kInventoryPageLimit) break;
        if (q.event.seq > since) events.push_back(replica_event_to_value(q.event));
      }
      // Taken before the list is moved. A list that stops exactly at the limit also reports more,
      // so the follow-up call may return no events.
      const bool full = events.size() == kInventoryPageLimit;
      auto [kept, cut] = fit_items(std::move(events), budget);
      return std::move(answer).set("events", array_of(std::move(kept))).set("more", json::Value::from_bool(full || cut));
    }
    return store_op_error(op_id, "unsupported_mode", fmt::format("nieznany tryb inwentarza: {}", mode));
  });
}

void install_retrieve_inventory_ops(Holder& holder, std::shared_ptr<const TransferSettings> settings) {
  // The lambda holds its own shared_ptr, which keeps the settings alive as long as the route.
  holder.set_route("retrieve", [settings](Holder& h, const std::string& op_id, const json::Value& op) {
    return store_op_retrieve(h, *settings, op_id, op);
  });
  holder.set_route("inventory", [](Holder& h, const std::string& op_id, const json::Value& op) {
    return store_op_inventory(h, op_id, op);
  });
}

}  // namespace quelvo::store_holder
