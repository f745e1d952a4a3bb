/*
 * Claims the worker for this machine at the backend, reads who holds it and gives it back.
 * claim_runtime_in_background moves the announcement to the blocking pool, where credentials are
 * awaited, the claim is sent and classify_claim turns the answer into a verdict that leads to a
 * retry, a pause of the hosts or a poke of the arbitration watcher. A refusal stays in
 * LeaseState's atomics, which recheck_runtime_claim consults to say whether a start may go ahead.
 * Reads and releases are sent once, without retries.
 */
#include "core/runtime_claim.h"

#include <quelvo/base/log.h>
#include <quelvo/base/url.h>
#include <quelvo/base/utf8.h>

#include <algorithm>
#include <future>
#include <random>
#include <thread>

#include "commands/compute_lifecycle.h"
#include "core/broker_stop.h"
#include "lib/runtime.h"
#include "lib/shell_state.h"

namespace quelvo::app::core {

using namespace std::chrono_literals;

namespace {

// Drawing a number changes the engine, which all callers share, so each draw is made under the
// mutex. The result is at least 0 and below 1, which claim_backoff scales into jitter.
double default_random() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::string bearer_header(const std::string& bearer) { return "Bearer " + bearer; }

std::string transport_text(const http::Error& e) {
  return std::string(http::to_string(e.kind)) + ": " + e.message;
}

}  // namespace

// --- wire --------------------------------------------------------------------

std::string backend_base_url(const char* env_value, std::string_view builtin) {
  if (env_value != nullptr) {
    std::string_view v(env_value);
    // A variable that is set but blank or not valid UTF-8 counts as unset, so the built-in address
    // is used.
    if (utf8::is_valid(v) && !utf8::is_blank(v)) return std::string(v);
  }
  return std::string(builtin);
}

std::string_view via_word(Via via) { return via == Via::Click ? "click" : "auto"; }

std::string claim_body(std::string_view worker_id, Via via) {
  json::Value body = json::Value::object();
  body.set("worker_id", json::Value::from_string(std::string(worker_id)));
  body.set("via", json::Value::from_string(std::string(via_word(via))));
  return json::write_sorted(body);
}

std::optional<json::Value> read_json_response(const http::Response& response) {
  auto v = json::parse(response.body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<RuntimeArbitration> parse_runtime_arbitration(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* tag = v.find("runtimeArbitration");
  // An object without the exact "v1" tag gives no arbitration at all, so an answer in another
  // shape is not mistaken for a free worker.
  if (tag == nullptr || !tag->is_string() || tag->as_string() != "v1") return std::nullopt;
  RuntimeArbitration a;
  // A missing or null kind leaves active_runtime empty, which worker_holder reads as Free. An
  // unknown word rejects the whole answer instead, since dropping just the field would make a held
  // worker look free.
  if (const json::Value* kind = v.find("activeRuntime"); kind != nullptr && !kind->is_null()) {
    if (!kind->is_string()) return std::nullopt;
    if (kind->as_string() == "desktop") {
      a.active_runtime = RuntimeKind::Desktop;
    } else if (kind->as_string() == "browser") {
      a.active_runtime = RuntimeKind::Browser;
    } else {
      return std::nullopt;
    }
  }
  // An empty id becomes none, so two empty ids can't compare equal in worker_holder and pass for
  // Ours.
  auto id = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* m = v.find(key);
    if (m == nullptr || !m->is_string() || m->as_string().empty()) return std::nullopt;
    return m->as_string();
  };
  a.active_runtime_id = id("activeRuntimeId");
  a.caller_runtime_id = id("callerRuntimeId");
  const json::Value* d = v.find("draining");
  a.draining = d != nullptr && d->is_bool() && d->as_bool();
  return a;
}

WorkerHolder worker_holder(const RuntimeArbitration& a) {
  // The kind decides whether anyone holds the worker; ids left over without a kind are ignored.
  if (!a.active_runtime) return WorkerHolder::Free;
  if (a.active_runtime_id && a.caller_runtime_id)
    return *a.active_runtime_id == *a.caller_runtime_id ? WorkerHolder::Ours : WorkerHolder::Elsewhere;
  // With either id missing the kind alone settles it: a browser is Elsewhere and a desktop is
  // taken to be this one. When both ids are known, a desktop with a different id is Elsewhere.
  return *a.active_runtime == RuntimeKind::Browser ? WorkerHolder::Elsewhere : WorkerHolder::Ours;
}

std::string_view claim_verdict_name(ClaimVerdict v) {
  switch (v) {
    case ClaimVerdict::Accepted: return "Accepted";
    case ClaimVerdict::Refused: return "Refused";
    case ClaimVerdict::Unauthorized: return "Unauthorized";
    case ClaimVerdict::HeldElsewhere: return "HeldElsewhere";
    case ClaimVerdict::NoVerdict: return "NoVerdict";
  }
  return "NoVerdict";
}

ClaimVerdict classify_claim(std::optional<int> status, const std::optional<std::string>& error) {
  // No status means the request got no HTTP answer, which says nothing about the claim.
  if (!status) return ClaimVerdict::NoVerdict;
  const int s = *status;
  if (s >= 200 && s <= 299) return ClaimVerdict::Accepted;
  if (s == 401) return ClaimVerdict::Unauthorized;
  // A 409 has two meanings, told apart by the error word in the body: kClaimStale means another
  // runtime has the worker, while another word or none is a refusal.
  if (s == 409) return error && *error == kClaimStale ? ClaimVerdict::HeldElsewhere : ClaimVerdict::Refused;
  if (s == 403 || s == 410) return ClaimVerdict::Refused;
  // Whatever is left, such as 500 or an unfollowed 302, decides nothing, so it can neither set nor
  // clear a refusal.
  return ClaimVerdict::NoVerdict;
}

// --- state -------------------------------------------------------------------

LeaseState::LeaseState(LeaseDeps d) : deps(std::move(d)) {
  // Hooks the caller left empty get defaults here, so the functions below call them without
  // checking. The default watch hook captures this, and is therefore valid only while this object
  // lives.
  if (!deps.user_bearer) deps.user_bearer = [] { return state::cached_user_bearer(); };
  if (!deps.stored_access_token) deps.stored_access_token = [] { return std::optional<std::string>(); };
  if (!deps.base_url) deps.base_url = [] { return std::string(); };
  if (!deps.random) deps.random = default_random;
  if (!deps.poke_runtime_watch)
    deps.poke_runtime_watch = [this] {
      {
        // read_now is set before the notify, so a watcher woken by it finds the request already
        // there, and the lock is released first so that the watcher need not wait for it.
        std::lock_guard lock(watch.mu);
        watch.read_now = true;
      }
      watch.wake.notify();
    };
}

// --- credentials, events, the refusal ------------------------------------------

std::optional<std::string> lease_bearer(const std::optional<std::string>& user,
                                        const std::optional<std::string>& stored) {
  if (!user) return stored;
  if (!stored) return user;
  auto ue = state::jwt_exp(*user);
  auto se = state::jwt_exp(*stored);
  // The stored token wins only when both expiries can be read and its own is later: 1600 against
  // 1000 picks stored. A tie or an unreadable expiry keeps the user's bearer.
  if (ue && se && *se > *ue) return stored;
  return user;
}

std::optional<std::string> json_worker_id(const std::optional<std::string>& blob) {
  if (!blob) return std::nullopt;
  auto v = json::parse(*blob);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* id = v->find("workerId");
  // A missing, non-string or empty workerId counts as no worker, so no request goes out with a
  // blank id.
  if (id == nullptr || !id->is_string() || id->as_string().empty()) return std::nullopt;
  return id->as_string();
}

std::optional<WatchCredentials> lease_credentials(LeaseState& s) {
  // While a pool worker is active there are no lease credentials, which makes runtime_read skip
  // its request and give_back_runtime release nothing.
  if (commands::is_pool_worker_active(s.compute())) return std::nullopt;
  auto bearer = lease_bearer(s.deps.user_bearer(), s.deps.stored_access_token());
  if (!bearer) return std::nullopt;
  auto worker = json_worker_id(s.compute().deps.session.current_session_blob());
  if (!worker) return std::nullopt;
  return WatchCredentials{std::move(*bearer), std::move(*worker)};
}

void emit_auth_refresh_needed(LeaseState& s) {
  // Compute control's emit logs its own failures.
  s.compute().deps.emit("auth-refresh-needed", json::Value());
}

void auth_refresh_needed_throttled(LeaseState& s) {
  {
    std::lock_guard lock(s.throttle_mu);
    const auto now = s.clock().monotonic();
    // An event at 0 s holds back those at 1 s and 299 s, and the one at 300 s goes out. The
    // instant is stored under the same lock as the check, so two threads can't both pass; the emit
    // itself runs after the lock is released.
    if (s.last_refresh_event && now - *s.last_refresh_event < 300s) return;
    s.last_refresh_event = now;
  }
  s.compute().deps.emit("auth-refresh-needed", json::Value());
}

void claim_refusal_note(LeaseState& s, ClaimVerdict verdict, std::optional<int> status) {
  const auto now = static_cast<std::uint64_t>(s.clock().unix_seconds());
  // Only a clear yes or no changes the refusal. Unauthorized, HeldElsewhere and NoVerdict leave it
  // as it was, so a network failure can't lift an earlier refusal.
  if (verdict == ClaimVerdict::Accepted) {
    s.refusal.refused.store(false);
  } else if (verdict == ClaimVerdict::Refused) {
    s.refusal.refused.store(true);
    s.refusal.refused_at.store(now);
    log::warn(kRuntimeClaimTarget,
              "runtime-claim: server refused this session with HTTP {} — compute stays down until a claim is "
              "accepted (re-checked at most every {}s) or a worker sign-in succeeds (D8(b))",
              status.value_or(0), kRecheckIntervalSeconds);
  }
}

void pause_after_refusal(LeaseState& s) {
  // The same hosts the person's Stop ends, the bundle Start fell back to too.
  (void)commands::stop_compute_hosts(s.compute(), kRuntimeClaimTarget, "runtime-claim: compute_user_pause after refusal failed");
}

http::Client lease_http_client(const LeaseState& s) {
  http::ClientOptions o;
  o.timeout = 10s;
  o.ca_file = s.deps.ca_file;
  return http::Client(o);
}

// --- claim ---------------------------------------------------------------------

Result<ClaimAnswer, ClaimTransportFailure> claim_worker_runtime(LeaseState& s, const std::string& bearer,
                                                               const std::string& worker_id, Via via) {
  http::Request r;
  r.method = "POST";
  r.url = s.deps.base_url() + "/api/device/worker/runtime/claim";
  r.headers = {{"Authorization", bearer_header(bearer)}, {"Content-Type", "application/json"}};
  r.body = claim_body(worker_id, via);
  // A redirect comes back as its own 3xx status, which classify_claim treats as no verdict, and
  // the bearer isn't carried on to another address.
  r.follow_redirects = false;
  auto answer = lease_http_client(s).send(std::move(r));
  if (!answer) {
    const std::string text = transport_text(answer.error());
    log::warn(kRuntimeClaimTarget, "runtime-claim: claim failed in transport: {}", text);
    // Failing here, rather than inventing a status, lets callers keep status empty and end up with
    // NoVerdict.
    return fail(ClaimTransportFailure{text});
  }
  ClaimAnswer out;
  out.status = answer->status;
  out.body = read_json_response(*answer);
  // The error word is optional: a body that is not JSON, or has no usable "error", still yields an
  // answer with its status.
  if (out.body && out.body->is_object()) {
    const json::Value* e = out.body->find("error");
    if (e != nullptr && e->is_string() && !e->as_string().empty()) out.error = e->as_string();
  }
  return out;
}

std::optional<WatchCredentials> wait_for_session_worker(LeaseState& s) {
  if (commands::is_pool_worker_active(s.compute())) return std::nullopt;
  bool signed_in = false;
  // Twenty tries with a pause before all but the first make 19 sleeps of 500 ms, or 9.5 s of
  // waiting at most.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) s.clock().sleep_for(500ms);
    auto bearer = s.deps.user_bearer();
    if (!bearer) continue;
    // Remembered so that the warning below is logged only when a bearer was seen and the worker id
    // was what stayed missing; being signed out ends quietly.
    signed_in = true;
    auto worker = json_worker_id(s.compute().deps.session.current_session_blob());
    if (worker) return WatchCredentials{std::move(*bearer), std::move(*worker)};
  }
  if (signed_in)
    log::warn(kRuntimeClaimTarget,
              "runtime-claim: signed in, but no session blob with a workerId within {}s — not announcing", 10);
  return std::nullopt;
}

std::chrono::milliseconds claim_backoff(std::uint32_t k, double u) {
  // The base doubles from 5 s at k = 0 to 80 s at k = 4 and stays at 120 s from k = 5 on. The test
  // on k also keeps the shift within the width of the type.
  const double base = k < 5 ? 5.0 * static_cast<double>(1u << k) : 120.0;
  const double clamped = std::clamp(u, 0.0, 1.0);
  // Jitter only lengthens the wait, by up to half: k = 2 with u = 0.5 gives 20 s times 1.25, or
  // 25000 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(base * (1.0 + 0.5 * clamped) * 1000.0));
}

ClaimOutcome claim_runtime_with_retries(LeaseState& s, const ClaimPolicy& policy) {
  std::uint32_t attempts = 0;
  // The last bearer answered with 401, kept across rounds so that a refresh is requested once per
  // stale bearer and not on each retry.
  std::optional<std::string> bearer_401;
  for (;;) {
    // Credentials are fetched again each round, so a retry uses a bearer or worker id that changed
    // during the wait.
    auto creds = wait_for_session_worker(s);
    if (!creds) return {};
    auto answer = claim_worker_runtime(s, creds->bearer, creds->worker_id, policy.via);
    ++attempts;
    const bool attempts_left = attempts < policy.max_attempts;
    // Zero-based for claim_backoff: the first failed attempt has k = 0 and waits 5 to 7.5 s.
    const std::uint32_t k = attempts - 1;
    std::optional<int> status;
    ClaimVerdict verdict = ClaimVerdict::NoVerdict;
    if (answer) {
      status = answer->status;
      verdict = classify_claim(status, answer->error);
    }
    switch (verdict) {
      case ClaimVerdict::Accepted:
      case ClaimVerdict::Refused:
      case ClaimVerdict::HeldElsewhere: return {verdict, status};
      case ClaimVerdict::NoVerdict:
        // Both conditions are needed for a retry. The continue belongs to the outer loop, since a
        // switch has none of its own.
        if (attempts_left && policy.backoff) {
          s.clock().sleep_for(claim_backoff(k, s.deps.random()));
          continue;
        }
        return {ClaimVerdict::NoVerdict, status};
      // Leaves the switch only; the 401 handling follows below it.
      case ClaimVerdict::Unauthorized: break;
    }
    if (!bearer_401 || *bearer_401 != creds->bearer) {
      log::info(kRuntimeClaimTarget,
                "runtime-claim: 401 on the claim — the bearer is stale, not the account; asking for a fresh one");
      emit_auth_refresh_needed(s);
      bearer_401 = creds->bearer;
    }
    // Checked after the refresh request, so even the last attempt asks for a new bearer before
    // giving up.
    if (!attempts_left) return {ClaimVerdict::Unauthorized, status};
    bool fresh = false;
    const auto until = s.clock().monotonic() + policy.fresh_bearer_wait;
    for (;;) {
      // The bearer is compared before the deadline is tested, so a fresh one is noticed even when
      // fresh_bearer_wait is zero.
      auto now_bearer = s.deps.user_bearer();
      if (now_bearer && *now_bearer != creds->bearer) {
        fresh = true;
        break;
      }
      if (s.clock().monotonic() >= until) break;
      s.clock().sleep_for(500ms);
    }
    // A new bearer is tried at once without back-off, though the try still counts towards
    // max_attempts.
    if (fresh) continue;
    if (!policy.backoff) return {ClaimVerdict::Unauthorized, status};
    s.clock().sleep_for(claim_backoff(k, s.deps.random()));
  }
}

void announce_runtime_claim(LeaseState& s, const std::string& label, Via via) {
  auto outcome = claim_runtime_with_retries(s, announce_policy(via));
  // The verdict is recorded before it is acted on, so a refusal is already in force when
  // pause_after_refusal stops the hosts.
  claim_refusal_note(s, outcome.verdict, outcome.status);
  switch (outcome.verdict) {
    case ClaimVerdict::Accepted:
      log::info(kRuntimeClaimTarget, "runtime-claim: announced '{}' (via={}) — this machine holds the worker", label,
                via_word(via));
      break;
    case ClaimVerdict::Refused: pause_after_refusal(s); break;
    case ClaimVerdict::Unauthorized:
      log::warn(kRuntimeClaimTarget,
                "runtime-claim: '{}' still unauthorised after asking for a fresh bearer — giving up on this "
                "announcement, not refusing",
                label);
      break;
    case ClaimVerdict::HeldElsewhere:
      log::info(kRuntimeClaimTarget,
                "runtime-claim: '{}' claim answered 409 {} — another runtime holds the worker; asking the "
                "arbitration watcher to look now",
                label, kClaimStale);
      s.deps.poke_runtime_watch();
      break;
    case ClaimVerdict::NoVerdict: break;
  }
}

bool recheck_runtime_claim(LeaseState& s) {
  // True means a start may go ahead, which needs no request while no refusal stands.
  if (!s.refusal.refused.load()) return true;
  bool expected = false;
  // One re-check runs at a time. A second caller gets false at once instead of waiting, and the
  // Clear guard resets the flag on every way out of the winner.
  if (!s.refusal.recheck_running.compare_exchange_strong(expected, true)) return false;
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{s.refusal.recheck_running};

  const auto now = static_cast<std::uint64_t>(s.clock().unix_seconds());
  const std::uint64_t at = s.refusal.refused_at.load();
  // A zero stamp is due at once, and so is one ahead of the clock, as after the clock was set
  // back; testing that first keeps the unsigned subtraction from wrapping.
  const bool due = at == 0 || at > now || now - at >= kRecheckIntervalSeconds;
  if (!due) return false;
  // Stamped before the attempt, so one that ends without credentials or a verdict also uses up the
  // interval.
  s.refusal.refused_at.store(now);
  auto creds = wait_for_session_worker(s);
  if (!creds) return false;
  // A single claim without retries, because the caller is waiting to learn whether it may start.
  auto answer = claim_worker_runtime(s, creds->bearer, creds->worker_id, Via::Auto);
  std::optional<int> status;
  ClaimVerdict verdict = ClaimVerdict::NoVerdict;
  if (answer) {
    status = answer->status;
    verdict = classify_claim(status, answer->error);
  }
  switch (verdict) {
    case ClaimVerdict::Accepted:
      s.refusal.refused.store(false);
      log::info(kRuntimeClaimTarget, "runtime-claim: re-check accepted — the earlier refusal is forgotten, starting");
      return true;
    case ClaimVerdict::Refused:
      s.refusal.refused.store(true);
      // The clock is read again because the wait for credentials and the request took time; the
      // next interval runs from the refusal itself.
      s.refusal.refused_at.store(static_cast<std::uint64_t>(s.clock().unix_seconds()));
      log::warn(kRuntimeClaimTarget, "runtime-claim: re-check still refused with HTTP {} — next re-check in {}s",
                status.value_or(0), kRecheckIntervalSeconds);
      return false;
    case ClaimVerdict::Unauthorized:
      emit_auth_refresh_needed(s);
      log::info(kRuntimeClaimTarget,
                "runtime-claim: re-check got 401 — asked for a fresh bearer; refusal stays until the next re-check");
      return false;
    case ClaimVerdict::HeldElsewhere:
      log::info(kRuntimeClaimTarget,
                "runtime-claim: re-check answered 409 {} — another runtime holds the worker; not starting",
                kClaimStale);
      return false;
    case ClaimVerdict::NoVerdict:
      log::info(kRuntimeClaimTarget, "runtime-claim: re-check got no verdict — refusal stays until the next re-check");
      return false;
  }
  return false;
}

// The task holds its own shared pointer and a copy of script_id, so the state and label outlive
// this call, which returns without waiting for the claim.
void claim_runtime_in_background(const std::shared_ptr<LeaseState>& s, const std::string& script_id,
                                 StartCause cause) {
  if (commands::is_pool_worker_active(s->compute())) return;
  // The announcement sleeps through its back-off: the blocking pool, not a worker.
  s->compute().runtime().spawn_blocking(
      [s, script_id, cause] { announce_runtime_claim(*s, script_id, via_for(cause)); });
}

// --- read and release ------------------------------------------------------------

ReadResult runtime_read(LeaseState& s) {
  ReadResult out;
  // Worked out before the credentials, so the caller gets the posture even when no request is
  // made.
  out.posture = held_for_machine_reason(s.compute()) ? "paused" : "none";
  auto creds = lease_credentials(s);
  if (!creds) return out;
  // Separates the two empty results: asked false means there were no credentials, while asked true
  // without arbitration means the request brought no usable answer.
  out.asked = true;
  http::Request r;
  r.url = s.deps.base_url() + "/api/device/worker/runtime?worker_id=" + url::encode_query_value(creds->worker_id) +
          "&posture=" + url::encode_query_value(out.posture);
  r.headers = {{"Authorization", bearer_header(creds->bearer)}};
  r.follow_redirects = false;
  auto answer = lease_http_client(s).send(std::move(r));
  if (!answer) {
    log::info(kRuntimeWatchTarget, "[etap2] runtime read failed in transport: {}", transport_text(answer.error()));
    return out;
  }
  if (answer->status == 401) {
    // Repeated 401 reads raise at most one refresh event per 300 s, unlike the claim path, which
    // emits directly.
    auth_refresh_needed_throttled(s);
    return out;
  }
  if (answer->status >= 200 && answer->status <= 299) {
    auto v = read_json_response(*answer);
    if (v) out.arbitration = parse_runtime_arbitration(*v);
    return out;
  }
  log::info(kRuntimeWatchTarget, "[etap2] runtime read: HTTP {}", answer->status);
  return out;
}

// The outcome is only logged and nothing is returned, so callers can't tell whether the server
// took the release.
void release_worker_runtime(LeaseState& s, const WatchCredentials& creds, std::function<bool()> cancelled) {
  http::Request r;
  r.cancelled = std::move(cancelled);
  r.method = "POST";
  r.url = s.deps.base_url() + "/api/device/worker/runtime/release";
  r.headers = {{"Authorization", bearer_header(creds.bearer)}, {"Content-Type", "application/json"}};
  json::Value body = json::Value::object();
  body.set("worker_id", json::Value::from_string(creds.worker_id));
  r.body = json::write_sorted(body);
  r.follow_redirects = false;
  auto answer = lease_http_client(s).send(std::move(r));
  if (!answer) {
    log::info(kRuntimeWatchTarget, "[etap2] release failed in transport: {}", transport_text(answer.error()));
    return;
  }
  log::info(kRuntimeWatchTarget, "[etap2] release: HTTP {}", answer->status);
}

void give_back_runtime(LeaseState& s, std::function<bool()> cancelled) {
  auto creds = lease_credentials(s);
  if (creds) release_worker_runtime(s, *creds, std::move(cancelled));
}

void release_after_stop(const std::shared_ptr<LeaseState>& s) {
  s->compute().runtime().spawn_blocking([s] { give_back_runtime(*s); });
}

void release_within(const std::shared_ptr<LeaseState>& s, std::chrono::milliseconds limit) {
  // Held through a shared pointer by both sides, because the task may still be running after
  // release_within has returned.
  struct Done {
    Signal signal;
    std::atomic<bool> dropped{false};
  };
  auto done = std::make_shared<Done>();
  s->compute().runtime().spawn_blocking([s, done] {
    // Once dropped is set, this predicate, passed on as the request's cancelled hook, answers
    // true.
    give_back_runtime(*s, [done] { return done->dropped.load(); });
    done->signal.notify();
  });
  // Past the limit the release is dropped unfinished.
  if (!s->clock().wait(done->signal, limit)) done->dropped.store(true);
}

}  // namespace quelvo::app::core
