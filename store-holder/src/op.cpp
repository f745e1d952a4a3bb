/*
 * Reads store operations given as JSON and judges the answers to them: whether an answer is worth
 * remembering, whether a policy turns storage off, which units parse, and how much time is left.
 * Members are read defensively, so an absent or wrongly typed one leads to a fallback value
 * instead of an error. These functions keep nothing between calls; the interval gate does, holding
 * under its mutex the time it last let a caller through.
 */
#include "quelvo/store_holder/op.h"

#include <algorithm>
#include <array>

namespace quelvo::store_holder {

json::Value store_op_error(std::string_view op_id, std::string_view code, std::string_view detail) {
  return json::Value::object()
      .set("detail", json::Value::from_string(std::string(detail)))
      .set("error", json::Value::from_string(std::string(code)))
      .set("ok", json::Value::from_bool(false))
      .set("op_id", json::Value::from_string(std::string(op_id)));
}

bool is_deterministic_code(std::string_view code) {
  static constexpr std::array<std::string_view, 8> kCodes = {
      "bad_cid", "bad_json", "bad_nonce", "missing_size", "missing_op_id", "unsupported_op", "unsupported_mode",
      "units_exceed_op_limit"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

// The checks run in order of weight. A true "ok" decides at once, then a string "error" decides
// alone, and "failed" is looked at just when neither did. There a single reason outside the list
// spoils the answer: "bad_cid" alone is remembered, "bad_cid" beside "busy" is not. An empty
// "failed" array counts as remembered.
bool should_remember(const json::Value& answer) {
  if (!answer.is_object()) return false;
  if (const auto* ok = answer.find("ok"); ok != nullptr && ok->is_bool() && ok->as_bool()) return true;
  if (const auto* error = answer.find("error"); error != nullptr && error->is_string()) {
    return is_deterministic_code(error->as_string());
  }
  if (const auto* failed = answer.find("failed"); failed != nullptr && failed->is_array()) {
    for (const auto& f : failed->items()) {
      const auto* reason = f.is_object() ? f.find("reason") : nullptr;
      if (reason == nullptr || !reason->is_string() || !is_deterministic_code(reason->as_string())) return false;
    }
    return true;
  }
  return false;
}

bool is_disabling_policy(const json::Value& op, std::uint64_t applied_version) {
  const auto* policy = op.is_object() ? op.find("policy") : nullptr;
  if (policy == nullptr || !policy->is_object()) return false;
  // The raw member is inspected before the policy is decoded, so that a policy which merely omits
  // "storage_enabled" does not count as disabling.
  const auto* enabled = policy->find("storage_enabled");
  if (enabled == nullptr || !enabled->is_bool() || enabled->as_bool()) return false;
  auto p = device_policy_from_value(*policy);
  // Version 0 does not disable, and a repeat of the applied version still does: with 5 applied,
  // versions 5 and 6 pass and 4 does not.
  return p && p->policy_version != 0 && !p->storage_enabled && p->policy_version >= applied_version;
}

// Each array element ends up in exactly one of the two lists, in input order. A bare string is
// taken as the cid, without a size and not cold.
ParsedUnits parse_units(const json::Value& op) {
  ParsedUnits out;
  const auto* units = op.is_object() ? op.find("units") : nullptr;
  if (units == nullptr || !units->is_array()) return out;
  for (const auto& u : units->items()) {
    std::string text;
    std::optional<std::uint64_t> bytes;
    bool cold = false;
    if (u.is_object()) {
      if (const auto* c = u.find("cid"); c != nullptr && c->is_string()) text = c->as_string();
      if (const auto* b = u.find("bytes"); b != nullptr && b->is_number()) bytes = b->as_number().as_u64();
      if (const auto* t = u.find("temperature"); t != nullptr && t->is_string()) cold = t->as_string() == "cold";
    } else if (u.is_string()) {
      text = u.as_string();
    }
    if (auto cid = cid_parse(text)) {
      out.units.push_back(OpUnit{*cid, bytes, cold});
    } else {
      out.unparsed.push_back(std::move(text));
    }
  }
  return out;
}

namespace {

// A non-negative integer member, or none.
std::optional<std::uint64_t> non_negative(const json::Value& op, std::string_view key) {
  const auto* v = op.is_object() ? op.find(key) : nullptr;
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_number().as_u64();
}

}  // namespace

std::chrono::milliseconds op_remaining(const json::Value& op, const Clock& clock) {
  // Values from here up are points in unix milliseconds, smaller ones are durations. A
  // "deadline_s" of 30 becomes 30000 ms from now, while 1700000000 becomes 1700000000000 and is
  // read as a point in time.
  constexpr std::uint64_t kAbsoluteFrom = 100000000000ULL;
  std::optional<std::uint64_t> v = non_negative(op, "deadline_ms");
  if (!v) {
    // Consulted when "deadline_ms" gives no usable number. The product saturates instead of
    // wrapping round to a small value.
    if (auto s = non_negative(op, "deadline_s")) v = *s > UINT64_MAX / 1000 ? UINT64_MAX : *s * 1000;
  }
  std::uint64_t remaining = kDeadlineCapMs;
  if (v) {
    remaining = *v;
    if (*v >= kAbsoluteFrom) {
      // A clock before the epoch is raised to 0 first; cast directly, a negative time would become
      // a huge one and make the deadline look passed.
      auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.unix_ms()));
      // Comparing before subtracting avoids unsigned wrap, so a passed deadline leaves 0.
      remaining = now > *v ? 0 : *v - now;
    }
    remaining = std::min<std::uint64_t>(remaining, kDeadlineCapMs);
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(remaining));
}

Clock::MonoTime op_deadline(const json::Value& op, const Clock& clock) {
  // The remainder is fixed here and added to monotonic time, so later wall-clock changes do not
  // move the deadline.
  return clock.monotonic() + op_remaining(op, clock);
}

bool IntervalGate::pass(const Clock& clock, Clock::Duration interval) {
  std::lock_guard lock(mu_);
  auto now = clock.monotonic();
  // The first call passes. A refused call leaves `last_` alone, so frequent callers still get
  // through: with an hour's interval and a pass at 0 s, 3599 s is refused and 3600 s passes.
  if (!last_ || now - *last_ >= interval) {
    last_ = now;
    return true;
  }
  return false;
}

}  // namespace quelvo::store_holder
