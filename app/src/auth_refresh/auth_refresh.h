#pragma once
// The compute token pair kept fresh while the application runs: one loop on
// a thread of its own wakes every 60 s, or at once when a new pair is handed
// over, and trades the refresh token at the auth manager's /labeler/token
// when the access token expires within 300 s, or when its expiry lies
// further ahead than the token lives (stored while the clock was ahead). A
// new pair goes back into memory, into store.json (in one save) and into the
// credential store, and to the page as `auth_token_refreshed`. A refresh token rejected twice in a row, or spent
// by another holder with nothing newer turning up for 300 s, ends the
// session (`auth_session_revoked`).

#include <quelvo/base/clock.h>
#include <quelvo/base/json.h>
#include <quelvo/base/result.h>
#include <quelvo/shell/store.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quelvo::app {
class App;
class Dispatcher;
}  // namespace quelvo::app

namespace quelvo::app::auth_refresh {

inline constexpr std::string_view kTarget = "quelvo_app_ui_lib::auth_refresh";
inline constexpr std::int64_t kSupersededGraceSecs = 300;

struct AuthConfig {
  std::string sso_url;  // PUBLIC_AUTH_SSO_URL as given, or the built-in base
  std::string client_id = "quelvo-mobile";
  std::uint64_t refresh_threshold_secs = 300;
  std::uint64_t poll_interval_secs = 60;
};
// PUBLIC_AUTH_SSO_URL when set and valid UTF-8, else the build's auth manager.
AuthConfig auth_config();

// The pair as held in memory: always complete.
struct StoredTokens {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds
  friend bool operator==(const StoredTokens&, const StoredTokens&) = default;
};

// The pair as read from the settings store: its expiry may be missing.
struct StoredPair {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::int64_t> expires_at;
};

class AuthRefreshState {
 public:
  explicit AuthRefreshState(AuthConfig config) : config_(std::move(config)) {}
  ~AuthRefreshState();

  const AuthConfig& config() const { return config_; }

  // The pair's lock is held only to copy, compare or replace.
  std::optional<StoredTokens> pair() const;
  void store_pair(StoredTokens tokens);
  void clear_pair();
  // Replaces the pair only while it still carries `sent_refresh_token`.
  bool replace_pair_if_current(const std::string& sent_refresh_token, StoredTokens next);
  // Empties the pair only while it still carries `sent_refresh_token`.
  bool clear_pair_if_current(const std::string& sent_refresh_token);

  // pair_generation: only set_refresh_tokens advances it; every publication
  // raises the loop's wake-up signal, which its next wait consumes.
  std::uint64_t generation() const { return generation_.load(); }
  void publish_generation(std::uint64_t value);
  Signal& wake() { return wake_; }

  // Runs between set_refresh_tokens' store and its publication (tests pause there).
  std::function<void()> between_store_and_publish;

  // Starts the loop's thread; stop_loop() ends and joins it (tests only: in
  // the application the loop lives as long as the process).
  void start_loop(std::function<void()> body);
  bool stopping() const { return stopping_.load(); }
  void stop_loop();

 private:
  AuthConfig config_;
  mutable std::mutex pair_mu_;
  std::optional<StoredTokens> pair_;  // guarded by pair_mu_
  std::atomic<std::uint64_t> generation_{0};
  Signal wake_;

  std::atomic<bool> stopping_{false};
  std::thread loop_;
};

// Stores the pair under its lock, releases it, then publishes generation + 1.
void set_refresh_tokens(AuthRefreshState& state, std::string access_token, std::string refresh_token,
                        std::int64_t expires_at);

// The tracker of the refresh token the auth manager last called superseded:
// (token, first seen). Answers the new tracker and whether the grace is over.
using SupersededTracker = std::optional<std::pair<std::string, std::int64_t>>;
std::pair<SupersededTracker, bool> superseded_since(SupersededTracker tracker, const std::string& refresh_token,
                                                    std::int64_t now, std::int64_t grace);

// compute.expiresAt: an integer number, or a text holding a decimal integer
// (optional sign); none for anything else or a value not above 0.
std::optional<std::int64_t> parse_expires_at(const json::Value& value);
// compute.refreshToken, compute.accessToken and compute.expiresAt of `store`;
// none when either token is missing.
std::optional<StoredPair> load_stored_tokens(const shell::SettingsStore& store);

// The boot step: registers the state and starts the loop; a second call does nothing.
void start_auth_refresh(App& app);
// The loop itself (start_auth_refresh runs it on its own thread).
void auth_refresh_loop(App& app, const std::shared_ptr<AuthRefreshState>& state);
// The current access token, expiry not looked at; none without state or pair.
std::optional<std::string> compute_access_token(App& app);

// Commands.
Result<void, std::string> auth_refresh_set_tokens(App& app, std::string_view access_token,
                                                  std::string_view refresh_token, std::int64_t expires_at);
Result<void, std::string> auth_refresh_clear(App& app);
void bind_auth_refresh(Dispatcher& d);

}  // namespace quelvo::app::auth_refresh
