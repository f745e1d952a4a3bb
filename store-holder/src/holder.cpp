#include "quelvo/store_holder/holder.h"

#include <exception>

#include <fmt/format.h>

#include "quelvo/store_holder/op.h"

namespace quelvo::store_holder {

namespace {

std::string answer_text(const json::Value& v) { return json::write_sorted(v); }

// A missing key, a value that is no string and an operation that is no object all give empty text,
// so a numeric `op_id` is refused like a missing one.
std::string string_member(const json::Value& op, std::string_view key) {
  const auto* v = op.is_object() ? op.find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Decrements without going below zero.
void release_pending(std::atomic<std::uint32_t>& count) {
  std::uint32_t cur = count.load();
  // A failed exchange reloads `cur`, so a change by another thread is seen and zero is tested
  // again before the next try.
  while (cur != 0 && !count.compare_exchange_weak(cur, cur - 1)) {
  }
}

}  // namespace

Holder::Holder(Config config, StoreState state)
    : config_(std::move(config)), state_(std::move(state)), facts_(config_.facts) {}

Result<std::unique_ptr<Holder>, IoError> Holder::open(Config config) {
  // Both defaults must be in place before the store is opened, because the call below dereferences
  // them.
  if (!config.log) config.log = std::make_shared<Silent>();
  if (config.clock == nullptr) config.clock = &system_clock();
  auto state = QUELVO_TRY(store_holder_open(config.root, *config.log, *config.clock));
  // Without a local list every gateway a wire policy names is taken.
  if (!config.allowed_gateways) {
    config.log->warn(
        "store: most nie ustawił `Config::allowed_gateways` — polityka z drutu nie ma lokalnej poręczy bram (§12)");
  }
  return std::unique_ptr<Holder>(new Holder(std::move(config), std::move(state)));
}

// A second registration for a kind replaces the first. No lock is taken, so routes have to be set
// before other threads call `op`.
void Holder::set_route(std::string kind, OpFunction fn) { routes_[std::move(kind)] = std::move(fn); }

DeviceFacts Holder::device_facts_snapshot() const {
  std::lock_guard lock(facts_mu_);
  return facts_;
}

void Holder::set_device_facts(DeviceFacts facts) {
  std::lock_guard lock(facts_mu_);
  facts_ = std::move(facts);
}

bool Holder::op_cancelled(std::optional<Clock::MonoTime> deadline) const {
  if (cancel_.load() || purge_cancel_.load() || pending_disable_.load() != 0) return true;
  return deadline && clock().monotonic() >= *deadline;
}

void Holder::close() {
  std::lock_guard op_lock(op_mu_);
  closed_ = true;
}

Result<void, IoError> Holder::reopen() {
  std::lock_guard op_lock(op_mu_);
  auto fresh = store_holder_open(config_.root, log(), clock());
  if (fresh) {
    with_state([&](StoreState& s) { s = std::move(*fresh); });
    purge_cancel_.store(false);
  }
  closed_ = false;
  reopened_.notify_all();
  if (!fresh) return fail(std::move(fresh.error()));
  return {};
}

std::string Holder::op(std::string_view body) {
  auto parsed = json::parse(body, json::ReadOptions{json::kDefaultMaxDepth, json::Duplicates::keep_all});
  if (!parsed) return answer_text(store_op_error("", "bad_json", "opis operacji nie jest poprawnym JSON-em"));
  const json::Value* op = &*parsed;
  if (const auto* inner = parsed->is_object() ? parsed->find("op") : nullptr; inner != nullptr && inner->is_object()) {
    op = inner;
  }
  std::string op_id = string_member(*op, "op_id");
  std::string kind = string_member(*op, "kind");
  if (op_id.empty()) {
    return answer_text(
        store_op_error("", "missing_op_id", "op bez `op_id` — nie da się zagwarantować idempotencji"));
  }

  // A policy that switches storage off must not wait behind a long transfer:
  // while it waits, the running op's cancel test is true.
  bool raised = false;
  if (kind == "apply_policy") {
    bool disabling = with_state([&](StoreState& s) { return is_disabling_policy(*op, s.policy.policy_version); });
    if (disabling && !with_state([&](StoreState& s) { return has_remembered_op(s.registry, op_id); })) {
      pending_disable_.fetch_add(1);
      raised = true;
    }
  }

  std::unique_lock op_lock(op_mu_);
  reopened_.wait(op_lock, [this] { return !closed_; });
  if (raised) release_pending(pending_disable_);

  if (auto remembered = with_state([&](StoreState& s) { return recall_op_result(s.registry, op_id); })) {
    log().info(fmt::format("op {} ({}): powtórzenie — oddaję zapamiętany wynik", op_id, kind));
    return *remembered;
  }
  log().info(fmt::format("op {} ({}): start", op_id, kind));
  std::string answer = run(op_id, kind, *op);
  with_state([&](StoreState& s) { tmp_housekeeping(s, log()); });
  log().info(fmt::format("op {} ({}): koniec", op_id, kind));
  return answer;
}

std::string Holder::run(const std::string& op_id, const std::string& kind, const json::Value& op) {
  json::Value answer;
  auto route = routes_.find(kind);
  if (route == routes_.end()) {
    answer = store_op_error(op_id, "unsupported_op", fmt::format("nieznany rodzaj opa: {}", kind));
  } else {
    try {
      answer = route->second(*this, op_id, op);
    } catch (const std::exception& e) {
      log().warn(fmt::format("op {} ({}): przerwany błędem wewnętrznym ({})", op_id, kind, e.what()));
      answer = store_op_error(op_id, "internal_error", "op przerwany błędem wewnętrznym");
    } catch (...) {
      log().warn(fmt::format("op {} ({}): przerwany błędem wewnętrznym", op_id, kind));
      answer = store_op_error(op_id, "internal_error", "op przerwany błędem wewnętrznym");
    }
  }
  std::string text = answer_text(answer);
  // The answer is replaced, not cut, so the caller still receives valid JSON.
  if (text.size() > kMaxAnswerBytes) {
    text = answer_text(store_op_error(op_id, "result_too_large", "wynik przekroczył 32 KiB — proś o mniejszą stronę"));
  }
  // The decision looks at the function's own answer, while the text recorded is the one returned,
  // so a replay gives the same bytes even for an answer that was too large.
  if (should_remember(answer)) {
    with_state([&](StoreState& s) {
      // A failed record does not change the answer; the same id will simply run again.
      if (auto r = record_op_result(s.registry, op_id, text); !r) {
        log().warn(fmt::format("op {}: nie zapisałem wyniku do indeksu ({})", op_id, r.error().kind_words()));
      }
      report_compaction(s.registry, log());
    });
  }
  return text;
}

}  // namespace quelvo::store_holder
