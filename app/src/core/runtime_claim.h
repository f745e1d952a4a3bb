#pragma once
// The runtime lease with the API service: its wire (base address, claim body,
// the arbitration answer, the claim verdict), the credentials every lease
// call carries, the process-wide refusal record, and the claim itself with
// its retries, the announcement after a start and the throttled re-check.

#include <quelvo/base/clock.h>
#include <quelvo/base/http.h>
#include <quelvo/base/json.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/compute.h"
#include "core/runtime_watch_state.h"

namespace quelvo::app::core {

inline constexpr std::string_view kRuntimeClaimTarget = "quelvo_app_ui_lib::core::runtime_claim";
inline constexpr std::string_view kRuntimeWatchTarget = "quelvo_app_ui_lib::core::runtime_watch";
inline constexpr std::string_view kClaimStale = "RUNTIME_CLAIM_STALE";
inline constexpr std::uint64_t kRecheckIntervalSeconds = 600;

// --- wire --------------------------------------------------------------------

// QUELVO_BACKEND_URL as set (untrimmed) unless unset, not UTF-8 or blank; else `builtin`.
std::string backend_base_url(const char* env_value, std::string_view builtin);

enum class Via : std::uint8_t { Click, Auto };
std::string_view via_word(Via via);
inline Via via_for(StartCause cause) { return cause == StartCause::Gesture ? Via::Click : Via::Auto; }

// {"via":...,"worker_id":...}, keys sorted.
std::string claim_body(std::string_view worker_id, Via via);

// The whole body as JSON; none when it is not.
std::optional<json::Value> read_json_response(const http::Response& response);

enum class RuntimeKind : std::uint8_t { Desktop, Browser };

struct RuntimeArbitration {
  std::optional<RuntimeKind> active_runtime;
  std::optional<std::string> active_runtime_id;
  std::optional<std::string> caller_runtime_id;
  bool draining = false;
  friend bool operator==(const RuntimeArbitration&, const RuntimeArbitration&) = default;
};
std::optional<RuntimeArbitration> parse_runtime_arbitration(const json::Value& v);

enum class WorkerHolder : std::uint8_t { Free, Ours, Elsewhere };
WorkerHolder worker_holder(const RuntimeArbitration& a);

enum class ClaimVerdict : std::uint8_t { Accepted = 0, Refused = 1, Unauthorized = 2, HeldElsewhere = 3, NoVerdict = 4 };
std::string_view claim_verdict_name(ClaimVerdict v);
// `status` none: no answer at all.
ClaimVerdict classify_claim(std::optional<int> status, const std::optional<std::string>& error);

// --- state -------------------------------------------------------------------

struct ClaimRefusal {
  std::atomic<bool> refused{false};
  std::atomic<std::uint64_t> refused_at{0};  // Unix seconds
  std::atomic<bool> recheck_running{false};
};

struct LeaseDeps {
  std::shared_ptr<Compute> compute;
  std::function<std::optional<std::string>()> user_bearer;          // the cached user bearer
  std::function<std::optional<std::string>()> stored_access_token;  // the compute token pair's access token
  std::function<std::string()> base_url;                            // backend_base_url
  std::string ca_file;                                              // empty: the system's store
  std::function<double()> random;                                   // uniform in [0, 1)
  std::function<void()> poke_runtime_watch;                         // unset: pokes `watch`
};

class LeaseState {
 public:
  explicit LeaseState(LeaseDeps d);
  LeaseDeps deps;
  Compute& compute() const { return *deps.compute; }
  Clock& clock() const { return deps.compute->clock(); }

  ClaimRefusal refusal;
  RuntimeWatchState watch;
  std::atomic<bool> channel_started{false};
  std::mutex throttle_mu;
  std::optional<Clock::MonoTime> last_refresh_event;  // guarded by throttle_mu
};

// --- credentials, events, the refusal ------------------------------------------

struct WatchCredentials {
  std::string bearer;
  std::string worker_id;
  friend bool operator==(const WatchCredentials&, const WatchCredentials&) = default;
};

// The later-expiring of the two when both expiries read; else the user's.
std::optional<std::string> lease_bearer(const std::optional<std::string>& user, const std::optional<std::string>& stored);
// The blob's non-empty text `workerId`.
std::optional<std::string> json_worker_id(const std::optional<std::string>& blob);
std::optional<WatchCredentials> lease_credentials(LeaseState& s);

void emit_auth_refresh_needed(LeaseState& s);
void auth_refresh_needed_throttled(LeaseState& s);
void claim_refusal_note(LeaseState& s, ClaimVerdict verdict, std::optional<int> status);
void pause_after_refusal(LeaseState& s);

// A fresh client with a 10 s overall time-out.
http::Client lease_http_client(const LeaseState& s);

// --- claim ---------------------------------------------------------------------

struct ClaimAnswer {
  int status = 0;
  std::optional<std::string> error;
  std::optional<json::Value> body;
};
struct ClaimTransportFailure {
  std::string message;
};
Result<ClaimAnswer, ClaimTransportFailure> claim_worker_runtime(LeaseState& s, const std::string& bearer,
                                                               const std::string& worker_id, Via via);

std::optional<WatchCredentials> wait_for_session_worker(LeaseState& s);

struct ClaimPolicy {
  std::chrono::milliseconds fresh_bearer_wait;
  std::uint32_t max_attempts;
  bool backoff;
  Via via;
};
inline ClaimPolicy announce_policy(Via via) { return {std::chrono::seconds(45), 6, true, via}; }
inline constexpr ClaimPolicy kBootClaimPolicy{std::chrono::seconds(20), 2, false, Via::Auto};

// base × (1 + 0.5 u), the base 5 × 2^k s up to k = 4 and 120 s after.
std::chrono::milliseconds claim_backoff(std::uint32_t k, double u);

struct ClaimOutcome {
  ClaimVerdict verdict = ClaimVerdict::NoVerdict;
  std::optional<int> status;
};
ClaimOutcome claim_runtime_with_retries(LeaseState& s, const ClaimPolicy& policy);

void announce_runtime_claim(LeaseState& s, const std::string& label, Via via);
bool recheck_runtime_claim(LeaseState& s);
// Starts the announcement on the blocking pool, unless a pool worker.
void claim_runtime_in_background(const std::shared_ptr<LeaseState>& s, const std::string& script_id,
                                 StartCause cause);

// --- read and release ------------------------------------------------------------

struct ReadResult {
  std::optional<RuntimeArbitration> arbitration;
  std::string posture;  // "paused" or "none", as sent
  bool asked = false;   // a request went out
};
ReadResult runtime_read(LeaseState& s);
void release_worker_runtime(LeaseState& s, const WatchCredentials& creds, std::function<bool()> cancelled = {});
void give_back_runtime(LeaseState& s, std::function<bool()> cancelled = {});
void release_after_stop(const std::shared_ptr<LeaseState>& s);
// Blocks its caller at most `limit`; the release goes on unobserved after.
void release_within(const std::shared_ptr<LeaseState>& s, std::chrono::milliseconds limit);

}  // namespace quelvo::app::core
