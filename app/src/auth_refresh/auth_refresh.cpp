#include "auth_refresh/auth_refresh.h"

#include <quelvo/base/http.h>
#include <quelvo/base/log.h>
#include <quelvo/base/utf8.h>
#include <quelvo/records/identity.h>

#include <cstdlib>
#include <future>
#include <limits>

#include "commands/dispatcher.h"
#include "commands/secrets.h"
#include "context/config.h"
#include "lib/app.h"
#include "lib/runtime.h"
#include "lib/shell_state.h"
#include "lib/threads.h"

namespace quelvo::app::auth_refresh {

namespace {

// Used for the warning in persist_pair alone; the write itself goes through app.store().
constexpr std::string_view kStoreFile = "store.json";
// persist_pair writes these three keys and load_stored_tokens reads them back, so a renamed key
// must stay the same for both and for pairs already on disk.
constexpr std::string_view kAccessKey = "compute.accessToken";
constexpr std::string_view kRefreshKey = "compute.refreshToken";
constexpr std::string_view kExpiresKey = "compute.expiresAt";

// An addition overflows only when both operands have the same sign, so the sign of b tells which
// limit to return. A huge expires_in thus gives a far expiry instead of wrapping into the past.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}
// Here overflow needs operands of opposite signs: a negative b means the result was too large, a
// positive one that it was too small. expires_at comes unchecked from the page, so extreme values
// can reach this.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

struct Outcome {
  // The default is transient, so a path that sets no kind leads to a retry and leaves the session
  // alone.
  enum class Kind { success, superseded, unauthorized, transient } kind = Kind::transient;
  records::RefreshResponse response;
  std::string text;  // Transient's
};

// Sorts an answer by what the loop may conclude from it. A network error, an unreadable 2xx body
// and a status such as 500 or 403 are all transient, because none of them is taken as proof that
// the refresh token is dead.
Outcome classify(Result<http::Response, http::Error> answer) {
  Outcome o;
  if (!answer) {
    o.text = "network: " + answer.error().message;
    return o;
  }
  if (answer->status >= 200 && answer->status <= 299) {
    auto r = records::parse_refresh_response(answer->body);
    if (!r) {
      o.text = "decode: " + r.error().text();
      return o;
    }
    o.kind = Outcome::Kind::success;
    o.response = std::move(*r);
    return o;
  }
  if (answer->status == 401) {
    auto body = records::parse_auth_error_body(answer->body);
    // A 401 whose body cannot be parsed counts as plain unauthorized, which gets one retry instead
    // of the superseded grace period.
    o.kind = body && body->superseded() ? Outcome::Kind::superseded : Outcome::Kind::unauthorized;
    return o;
  }
  o.text = fmt::format("http {}", answer->status);
  return o;
}

// The refresh token of the pair the loop's own refresh brought, and the
// lifetime (expiresIn) that answer gave it.
using KnownLifetime = std::optional<std::pair<std::string, std::int64_t>>;

// How long the access token of `held` lives: what its refresh answered, or
// the token's own iat and exp claims; none when neither is known.
std::optional<std::int64_t> token_lifetime(const StoredTokens& held, const KnownLifetime& known) {
  // The lifetime is tied to its refresh token, so a pair handed over later with another token does
  // not inherit it and falls back to its claims.
  if (known && known->first == held.refresh_token) return known->second;
  auto iat = state::jwt_claim(held.access_token, "iat");
  auto exp = state::jwt_claim(held.access_token, "exp");
  // With iat 1000 and exp 4600 the lifetime is 3600 s; an exp before iat is ignored, since a
  // negative lifetime would make nearly every expiry look too far ahead.
  if (iat && exp && *exp >= *iat) return saturating_sub(*exp, *iat);
  return std::nullopt;
}

// Tells the page with a null payload that the session is over. Both callers empty the pair first,
// so compute_access_token no longer returns the revoked token when the event goes out.
void emit_revoked(App& app, std::string_view done_line) {
  if (auto ok = app.emit("auth_session_revoked", json::Value()); !ok) {
    log::warn(kTarget, "auth-refresh: emit auth_session_revoked failed: {}", ok.error());
  } else {
    log::warn(kTarget, "{}", done_line);
  }
}

// Writes the pair where the page keeps it, in one save: a new access token
// beside the refresh token it replaced (already spent) would sign the person
// out at the next start. False when it did not reach the disk.
bool persist_pair(App& app, const StoredTokens& t) {
  std::vector<std::pair<std::string, json::Value>> keys;
  keys.emplace_back(kAccessKey, json::Value::from_string(t.access_token));
  keys.emplace_back(kRefreshKey, json::Value::from_string(t.refresh_token));
  // The expiry is saved as decimal text, a form parse_expires_at accepts when the pair is read
  // back.
  keys.emplace_back(kExpiresKey, json::Value::from_string(std::to_string(t.expires_at)));
  auto ok = app.store().set_many(std::move(keys));
  if (!ok) {
    log::warn(kTarget, "auth-refresh: writing the refreshed pair to {} failed: {}", kStoreFile, ok.error());
    return false;
  }
  return true;
}

// The credential-store copy runs on the blocking pool; the loop waits for it.
void mirror_refresh_token(App& app, const std::string& refresh_token) {
  auto store = app.credential_store.get();
  if (!store) {
    log::warn(kTarget, "auth-refresh: keychain mirror of the refreshed token failed: {}",
              "secure-store: the credential store is not set up");
    return;
  }
  // The pool runs every task (on this thread when it has none to give), and
  // the task answers however it ends: the wait below always gets an answer.
  std::promise<Result<void, std::string>> promise;
  // The future has to be taken before the promise is moved into the task. The shared_ptr keeps the
  // closure copyable, which a promise held directly would prevent.
  auto result = promise.get_future();
  app.runtime().spawn_blocking(
      [store, refresh_token, done = std::make_shared<std::promise<Result<void, std::string>>>(std::move(promise))] {
        try {
          done->set_value(commands::store_secret(*store, "compute.refreshToken", refresh_token));
        } catch (...) {
          // The exception travels through the future and is thrown again by result.get() on the
          // loop's thread. If the task is destroyed without running, the abandoned promise makes
          // get() throw as well.
          done->set_exception(std::current_exception());
        }
      });
  Result<void, std::string> ok;
  try {
    ok = result.get();
  } catch (const std::exception& e) {
    ok = fail(std::string(e.what()));
  } catch (...) {
    ok = fail(std::string("the task failed"));
  }
  // A failed mirror is only logged: the pair in memory stays valid and the loop still announces it
  // to the page.
  if (!ok) log::warn(kTarget, "auth-refresh: keychain mirror of the refreshed token failed: {}", ok.error());
}

}  // namespace

// ---------------------------------------------------------------- config and state

AuthConfig auth_config() {
  // start_auth_refresh copies this into the state once, so a later change to the environment does
  // not reach a running loop.
  AuthConfig c;
  const char* env = std::getenv("PUBLIC_AUTH_SSO_URL");
  c.sso_url = env != nullptr && utf8::is_valid(env) ? std::string(env) : std::string(config::auth_manager());
  return c;
}

// Destroying a std::thread that is still joinable ends the process, and the loop uses this object
// through a plain pointer, so the thread must be finished before the members go.
AuthRefreshState::~AuthRefreshState() { stop_loop(); }

// Returns a copy, so the loop can work with it through a whole request without holding the lock.
std::optional<StoredTokens> AuthRefreshState::pair() const {
  std::lock_guard lock(pair_mu_);
  return pair_;
}
void AuthRefreshState::store_pair(StoredTokens tokens) {
  std::lock_guard lock(pair_mu_);
  pair_ = std::move(tokens);
}
void AuthRefreshState::clear_pair() {
  std::lock_guard lock(pair_mu_);
  pair_.reset();
}
// Comparison and replacement share one lock, so no handover can slip in between. If token A was
// sent and the page has stored B meanwhile, this answers false and B stays.
bool AuthRefreshState::replace_pair_if_current(const std::string& sent_refresh_token, StoredTokens next) {
  std::lock_guard lock(pair_mu_);
  if (!pair_ || pair_->refresh_token != sent_refresh_token) return false;
  pair_ = std::move(next);
  return true;
}
bool AuthRefreshState::clear_pair_if_current(const std::string& sent_refresh_token) {
  std::lock_guard lock(pair_mu_);
  if (!pair_ || pair_->refresh_token != sent_refresh_token) return false;
  pair_.reset();
  return true;
}

void AuthRefreshState::publish_generation(std::uint64_t value) {
  // The value is stored before the signal, so a loop woken by it already reads the new generation.
  generation_.store(value);
  wake_.notify();
}

void AuthRefreshState::start_loop(std::function<void()> body) {
  auto started = start_thread("auth-refresh", std::move(body));
  if (!started) {
    // On failure loop_ stays empty and stop_loop has nothing to join; the state still accepts
    // tokens, but nothing renews them.
    log::error(kTarget, "auth-refresh: the loop did not start: {}", started.error());
    return;
  }
  loop_ = std::move(*started);
}

void AuthRefreshState::stop_loop() {
  // The flag goes up before the signal, because the loop looks at it right after its wait. A
  // request in flight is finished first, so the join can take that long. A thread cannot join
  // itself, hence the id check.
  stopping_.store(true);
  wake_.notify();
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

void set_refresh_tokens(AuthRefreshState& state, std::string access_token, std::string refresh_token,
                        std::int64_t expires_at) {
  // The pair must be in place before the generation moves, or the woken loop could still find the
  // old one. Between the two steps the pair is new while the generation is old, a gap the
  // *_if_current methods cover by comparing tokens.
  state.store_pair(StoredTokens{std::move(access_token), std::move(refresh_token), expires_at});
  if (state.between_store_and_publish) state.between_store_and_publish();
  state.publish_generation(state.generation() + 1);
}

std::pair<SupersededTracker, bool> superseded_since(SupersededTracker tracker, const std::string& refresh_token,
                                                    std::int64_t now, std::int64_t grace) {
  // With a grace of 300, a token first seen at 1000 is still held at 1240 (240 s) and given up at
  // 1300. A clock set back counts as 0 s elapsed, and a different token starts again from now.
  if (tracker && tracker->first == refresh_token) {
    const std::int64_t elapsed = std::max<std::int64_t>(0, saturating_sub(now, tracker->second));
    return {std::move(tracker), elapsed >= grace};
  }
  return {SupersededTracker(std::in_place, refresh_token, now), grace <= 0};
}

std::optional<std::int64_t> parse_expires_at(const json::Value& value) {
  std::optional<std::int64_t> n;
  if (value.is_number()) {
    if (auto r = json::read_integer<std::int64_t>(value, json::Context::value())) n = *r;
  } else if (value.is_string()) {
    std::string_view t = utf8::trim_unicode_space(value.as_string());
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    // A lone sign or blank text has no digits and must not be read as 0.
    if (t.empty()) return std::nullopt;
    std::int64_t acc = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      if (__builtin_mul_overflow(acc, 10, &acc)) return std::nullopt;
      // Negative numbers are built downwards, so the smallest int64 is read without overflow.
      // "+42" goes 4, then 42; "1.5" stops at the point and gives none.
      if (negative ? __builtin_sub_overflow(acc, c - '0', &acc) : __builtin_add_overflow(acc, c - '0', &acc))
        return std::nullopt;
    }
    n = acc;
  }
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

std::optional<StoredPair> load_stored_tokens(const shell::SettingsStore& store) {
  auto refresh = state::store_get_string(store, kRefreshKey);
  auto access = state::store_get_string(store, kAccessKey);
  if (!refresh || !access) return std::nullopt;
  StoredPair p{std::move(*access), std::move(*refresh), std::nullopt};
  // An unreadable expiry does not discard the pair; the loop puts the current time in its place.
  if (auto v = store.get(kExpiresKey)) p.expires_at = parse_expires_at(*v);
  return p;
}

// ---------------------------------------------------------------- the loop

void start_auth_refresh(App& app) {
  if (app.auth_refresh.filled()) return;
  auto state = std::make_shared<AuthRefreshState>(auth_config());
  // Only the caller whose fill succeeds goes on to start a thread; the check above merely saves
  // building a state for nothing.
  if (!app.auth_refresh.fill(state)) return;
  // The thread keeps a reference only: the slot holds the state for the
  // life of the application.
  state->start_loop([&app, raw = state.get()] {
    // This shared_ptr has an empty owner: it points at the state but does not count as a
    // reference, so dropping it cannot delete the state.
    auth_refresh_loop(app, std::shared_ptr<AuthRefreshState>(std::shared_ptr<void>(), raw));
  });
}

// Each pass waits, decides whether a refresh is due and sends at most one request. Every outcome
// returns to the wait, so retries are spaced by the interval unless a signal cuts it short.
void auth_refresh_loop(App& app, const std::shared_ptr<AuthRefreshState>& state) {
  Clock& clock = *app.clock;
  const AuthConfig& cfg = state->config();
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  const http::Client client(options);  // cannot fail to build
  std::string url = cfg.sso_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/labeler/token";
  // At least one second, so that a configured interval of 0 does not turn the loop into a busy
  // spin.
  const auto interval = std::chrono::seconds(std::max<std::uint64_t>(cfg.poll_interval_secs, 1));
  const auto threshold = static_cast<std::int64_t>(cfg.refresh_threshold_secs);
  log::info(kTarget, "auth-refresh: loop starting (sso={}, poll={}s, threshold={}s)", cfg.sso_url,
            cfg.poll_interval_secs, cfg.refresh_threshold_secs);

  // These three carry over from pass to pass and belong to the loop's thread alone, so they need
  // no lock.
  std::uint32_t unauthorized_streak = 0;
  SupersededTracker superseded_tracker;
  KnownLifetime known_lifetime;
  for (;;) {
    clock.wait(state->wake(), interval);
    if (state->stopping()) return;

    auto held = state->pair();  // 4
    if (!held) continue;
    const std::string sent_refresh_token = held->refresh_token;
    const std::int64_t now = clock.unix_seconds();  // 5
    const std::int64_t remaining = saturating_sub(held->expires_at, now);
    // An expiry further ahead than the token lives was stored while the clock
    // was ahead: it says nothing of when the token really ends.
    const auto lifetime = token_lifetime(*held, known_lifetime);
    // An expiry at 10000 with the clock at 4000 leaves 6000 s, too much for a token that lives
    // 3600 s, so it is refreshed now. Exactly the full lifetime is normal for a fresh token.
    if (lifetime && remaining > *lifetime) {
      log::warn(kTarget,
                "auth-refresh: the expiry lies {}s ahead, more than the token's lifetime of {}s (stored while the "
                "clock was ahead); refreshing now",
                remaining, *lifetime);
    } else {
      // With a threshold of 300, 301 s left means waiting and 300 s means refreshing; an expiry
      // already past also refreshes.
      if (remaining > threshold) continue;
      log::info(kTarget, "auth-refresh: token expires in <= {}s, refreshing", cfg.refresh_threshold_secs);
    }
    // Taken before sending, to be compared when a 401 arrives. A handover between copying the pair
    // and this line escapes that comparison; clear_pair_if_current catches it by the token.
    const std::uint64_t sent_generation = state->generation();
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = records::write_refresh_request({"refresh_token", cfg.client_id, sent_refresh_token});
    Outcome outcome = classify(client.send(std::move(request)));  // 6

    switch (outcome.kind) {
      // The pair, the streak and the tracker stay as they are, so a 401, a timeout and another 401
      // still make a streak of 2.
      case Outcome::Kind::transient:
        log::warn(kTarget, "auth-refresh: transient failure ({}); will retry next tick", outcome.text);
        break;

      case Outcome::Kind::success: {
        unauthorized_streak = 0;
        superseded_tracker.reset();
        const auto& r = outcome.response;
        // expires_in counts from the answer's arrival, so the clock is read again: 3600 s received
        // at 1000 expires at 4600.
        StoredTokens next{r.access_token, r.refresh_token, saturating_add(clock.unix_seconds(), r.expires_in)};
        // Must come before the disk, the credential store and the event, so that a dropped result
        // cannot overwrite the newer pair in any of them.
        if (!state->replace_pair_if_current(sent_refresh_token, next)) {
          log::info(kTarget,
                    "auth-refresh: refreshed, but the pair was replaced or cleared while the request was in flight; "
                    "dropping this result");
          break;
        }
        known_lifetime.emplace(next.refresh_token, std::max<std::int64_t>(r.expires_in, 0));
        // The save comes before the event because the payload tells the page whether the pair
        // reached the disk.
        const bool persisted = persist_pair(app, next);
        mirror_refresh_token(app, next.refresh_token);
        auto payload = json::parse(records::write_tokens_refreshed(
            {next.access_token, next.refresh_token, next.expires_at, persisted}));
        auto emitted = app.emit("auth_token_refreshed", payload ? std::move(*payload) : json::Value());
        if (!emitted)
          log::warn(kTarget, "auth-refresh: emit auth_token_refreshed failed: {}", emitted.error());
        else
          log::info(kTarget, "auth-refresh: refreshed (new expiry in {}s)", r.expires_in);
        break;
      }

      case Outcome::Kind::unauthorized: {
        // The 401 concerns the old pair, so it must not count against the new one.
        if (state->generation() != sent_generation) {
          unauthorized_streak = 0;
          log::info(kTarget,
                    "auth-refresh: 401 on a pair that was replaced mid-flight — superseded, not revoked; "
                    "re-evaluating with the new pair");
          break;
        }
        if (unauthorized_streak < std::numeric_limits<std::uint32_t>::max()) ++unauthorized_streak;
        if (unauthorized_streak == 1) {
          log::warn(kTarget,
                    "auth-refresh: refresh rejected (401) — could be a superseded token; holding the session and "
                    "retrying next tick");
          break;
        }
        // Starts the count afresh, so that a pair handed over later also gets its one retry.
        unauthorized_streak = 0;
        // Only the pair this 401 answered is revoked: one handed over since
        // (stored, its generation not yet published) is the page's renewal.
        if (!state->clear_pair_if_current(sent_refresh_token)) {
          log::info(kTarget,
                    "auth-refresh: 401 on a pair that was replaced mid-flight — superseded, not revoked; "
                    "re-evaluating with the new pair");
          break;
        }
        emit_revoked(app, "auth-refresh: refresh token rejected (401) twice in a row — session revoked");
        break;
      }

      case Outcome::Kind::superseded: {
        unauthorized_streak = 0;
        if (state->generation() != sent_generation) {
          superseded_tracker.reset();
          log::info(kTarget,
                    "auth-refresh: 401 SESSION_SUPERSEDED on a pair replaced mid-flight; re-evaluating with the new "
                    "pair");
          break;
        }
        // Another holder may have spent our token and saved its successor. Taking that pair
        // through set_refresh_tokens also raises the signal, so the next pass judges it without
        // waiting out the interval.
        if (auto stored = load_stored_tokens(app.store()); stored && stored->refresh_token != sent_refresh_token) {
          superseded_tracker.reset();
          log::info(kTarget,
                    "auth-refresh: 401 SESSION_SUPERSEDED; the store holds a different pair, taking it and "
                    "re-evaluating");
          // Without a stored expiry the current time is used, which leaves nothing remaining and
          // makes the next pass refresh.
          set_refresh_tokens(*state, stored->access_token, stored->refresh_token,
                             stored->expires_at.value_or(clock.unix_seconds()));
          break;
        }
        const std::int64_t at = clock.unix_seconds();
        // The exchange empties the tracker, and it is put back only while the grace lasts, so a
        // later session starts without an old first-seen time.
        auto [tracker, expired] =
            superseded_since(std::exchange(superseded_tracker, std::nullopt), sent_refresh_token, at,
                             kSupersededGraceSecs);
        if (!expired) {
          const std::int64_t used = std::max<std::int64_t>(0, saturating_sub(at, tracker->second));
          superseded_tracker = std::move(tracker);
          log::info(kTarget,
                    "auth-refresh: 401 SESSION_SUPERSEDED; our copy was spent by another refresh and nothing newer "
                    "is stored yet, holding the session ({}s of {}s grace used)",
                    used, kSupersededGraceSecs);
          break;
        }
        // If the page has handed over another pair in the meantime, nothing is cleared and no
        // sign-out is announced.
        if (state->clear_pair_if_current(sent_refresh_token))
          emit_revoked(app, fmt::format("auth-refresh: refresh token superseded for {}s with nothing newer in the "
                                        "store; the session went on without this device, signing out",
                                        kSupersededGraceSecs));
        break;
      }
    }
  }
}

std::optional<std::string> compute_access_token(App& app) {
  auto state = app.auth_refresh.get();
  if (!state) return std::nullopt;
  auto pair = state->pair();
  if (!pair) return std::nullopt;
  return pair->access_token;
}

// ---------------------------------------------------------------- commands

Result<void, std::string> auth_refresh_set_tokens(App& app, std::string_view access_token,
                                                  std::string_view refresh_token, std::int64_t expires_at) {
  auto state = app.auth_refresh.get();
  if (!state) return fail(std::string("auth-refresh state not initialised"));
  // Trimming comes before the empty check, so a token of spaces alone is refused and the current
  // pair is kept. expires_at is not checked: a past value simply makes the woken loop refresh at
  // once.
  std::string_view access = utf8::trim_unicode_space(access_token);
  std::string_view refresh = utf8::trim_unicode_space(refresh_token);
  if (access.empty() || refresh.empty()) return fail(std::string("auth_refresh_set_tokens: empty token"));
  set_refresh_tokens(*state, std::string(access), std::string(refresh), expires_at);
  log::info(kTarget, "auth-refresh: tokens set (expires_at={}, in {}s)", expires_at,
            saturating_sub(expires_at, app.clock->unix_seconds()));
  return {};
}

Result<void, std::string> auth_refresh_clear(App& app) {
  auto state = app.auth_refresh.get();
  if (!state) return fail(std::string("auth-refresh state not initialised"));
  // A request in flight is not cancelled, but its renewed pair is dropped, because
  // replace_pair_if_current finds nothing to replace.
  state->clear_pair();  // no new generation: the loop is not woken
  log::info(kTarget, "auth-refresh: tokens cleared");
  return {};
}

void bind_auth_refresh(Dispatcher& d) {
  (void)d.bind("auth_refresh_set_tokens", [](const CommandContext& c, const Args& a) -> shell::Answer {
    auto r = auth_refresh_set_tokens(*c.app, a.text("accessToken"), a.text("refreshToken"), a.i64("expiresAt"));
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
  (void)d.bind("auth_refresh_clear", [](const CommandContext& c, const Args&) -> shell::Answer {
    auto r = auth_refresh_clear(*c.app);
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
}

}  // namespace quelvo::app::auth_refresh
