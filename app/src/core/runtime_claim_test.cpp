/*
 * Drives the runtime lease and its callers against a local broker that hands out queued replies,
 * on a clock that is moved by waits or by the test. The wire tests are pure table checks; the
 * others build one lazily made LeaseState over the compute fixture and judge it by recorded
 * requests, log lines, events, the hold and the launcher's state. BootResume adds an installed
 * bundle and a start intent, and Watch adds a second broker for the calls a yield makes. A reply
 * has to be queued before the call that consumes it, and f.deps() is changed before the code under
 * test runs.
 */
#include "core/runtime_claim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <quelvo/base/base64.h>
#include <quelvo/base/log.h>
#include <quelvo/testing/task_broker.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "commands/compute_lifecycle.h"
#include "core/broker_stop.h"
#include "core/compute_testing.h"
#include "core/runtime_watch.h"
#include "setup/boot_resume.h"

namespace quelvo::app::core {
namespace {

using namespace std::chrono_literals;
using quelvo::testing::RecordedRequest;
using quelvo::testing::Reply;
using testing::ComputeFixture;
using ::testing::HasSubstr;
namespace fsys = std::filesystem;

// The read path is a prefix of the other two and a read's target carries a query, so requests() is
// relied on to look up by the bare path.
constexpr const char* kClaim = "/api/device/worker/runtime/claim";
constexpr const char* kRead = "/api/device/worker/runtime";
constexpr const char* kRelease = "/api/device/worker/runtime/release";

// The content type says JSON whatever the body holds, so a body such as "not json" reaches the
// parser and fails there.
Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

// An unsigned token whose payload carries `exp`.
std::string jwt(std::int64_t exp) {
  // The middle part is base64url without padding, as the token format wants; the outer parts are
  // filler, since choosing a bearer needs the expiry only. jwt(1000) carries {"exp":1000}.
  return "h." + base64::encode(R"({"exp":)" + std::to_string(exp) + "}", base64::Alphabet::url_safe, false) + ".s";
}

// Polls in real time, at least 20 s (2000 × 10 ms) before giving up. It serves conditions met by
// other threads, which the manual clock can't bring about by itself.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Common ground for the claim, read and release tests, with w-1 as the worker and b-1 as the
// bearer unless a test replaces them.
class Lease : public ::testing::Test {
 protected:
  // With auto_advance on, a wait moves the clock instead of blocking, so back-offs of minutes cost
  // no real time and can still be measured with clock.monotonic().
  explicit Lease(bool auto_advance = true)
      : clock(ManualClock::WallTime(std::chrono::seconds(1'700'000'000)), auto_advance),
        api(*quelvo::testing::TaskBroker::start()),
        f(clock, api->base_url()) {
    f.set_session(std::nullopt, R"({"workerId":"w-1"})");
  }
  // Made on first use, after a test changed what it needs.
  LeaseState& lease() { return *shared(); }
  // Creation isn't locked, so the first call must not race another one. Later calls return the
  // same lease, which keeps its refusal, watch and throttle state across the steps of a test.
  std::shared_ptr<LeaseState> shared() {
    if (!lease_) {
      LeaseDeps d;
      d.compute = f.shared();
      d.user_bearer = [this]() -> std::optional<std::string> {
        std::lock_guard lock(mu);
        // Models a token refresh in the middle of a claim: once the service has recorded any
        // claim, the bearer switches by itself. The first claim goes out with b-1, and the next
        // look finds b-2.
        if (bearer_after_first_claim && !api->requests(kClaim).empty()) return bearer_after_first_claim;
        return bearer;
      };
      d.stored_access_token = [this]() -> std::optional<std::string> {
        std::lock_guard lock(mu);
        return stored;
      };
      d.base_url = [this] { return api->base_url(); };
      d.random = [this] { return u; };
      // Counts the poke and still sets read_now under the watch's own lock, so the watch reacts as
      // well. lease_ is looked up when the poke runs; capturing the shared pointer instead would
      // make the lease own itself and never be freed.
      d.poke_runtime_watch = [this] {
        ++pokes;
        std::lock_guard lock(lease_->watch.mu);
        lease_->watch.read_now = true;
      };
      lease_ = std::make_shared<LeaseState>(std::move(d));
    }
    return lease_;
  }
  // Counts only events with the payload "null", so one sent with other data would show up as
  // missing. The recorder's lock is held because events may come from other threads.
  int refresh_events() {
    std::lock_guard lock(f.recorded.mu);
    int n = 0;
    for (auto& [name, payload] : f.recorded.events)
      if (name == "auth-refresh-needed" && payload == "null") ++n;
    return n;
  }
  std::vector<RecordedRequest> claims() { return api->requests(kClaim); }

  // Order matters: f is built from clock and api, so both must be declared before it. Destruction
  // runs backwards, so the fixture drops its hold on the lease before the compute and the clock
  // go.
  ManualClock clock;
  std::unique_ptr<quelvo::testing::TaskBroker> api;
  ComputeFixture f;
  std::mutex mu;
  std::optional<std::string> bearer = std::string("b-1");
  std::optional<std::string> bearer_after_first_claim;
  std::optional<std::string> stored;
  // What the lease gets as its random number. 0 gives the shortest back-off, and a fixed value
  // makes the elapsed times exact.
  double u = 0.0;
  std::atomic<int> pokes{0};
  std::shared_ptr<LeaseState> lease_;
};

// --- wire ----------------------------------------------------------------------

TEST(LeaseWire, BaseAddressBodyAndVerdicts) {
  EXPECT_EQ(backend_base_url(nullptr, "https://api.x"), "https://api.x");
  EXPECT_EQ(backend_base_url(" \t ", "https://api.x"), "https://api.x");
  // A byte 0xff can't occur in UTF-8, so the value counts as unusable. The next case has
  // surrounding spaces and a final slash and comes back unchanged: blankness is tested, but
  // nothing is trimmed off.
  EXPECT_EQ(backend_base_url("\xff", "https://api.x"), "https://api.x");
  EXPECT_EQ(backend_base_url(" http://h/ ", "https://api.x"), " http://h/ ");

  // Only a gesture maps to "click"; a boot resume is "auto".
  EXPECT_EQ(claim_body("w-1", via_for(StartCause::BootResume)), R"({"via":"auto","worker_id":"w-1"})");
  EXPECT_EQ(claim_body("w-1", via_for(StartCause::Gesture)), R"({"via":"click","worker_id":"w-1"})");

  struct Case {
    std::optional<int> status;
    std::optional<std::string> error;
    ClaimVerdict verdict;
  };
  // A string_view doesn't convert to std::string by itself, so the table needs this copy for its
  // optional error.
  const std::string stale(kClaimStale);
  // 409 is the one status here where the error text decides: the stale code means another holder,
  // while any other text or none is a refusal. 401 stands apart because it concerns the token. A
  // redirect, a server error and no answer at all give no verdict, so none of them counts as a
  // refusal.
  for (const Case& c : std::vector<Case>{{200, {}, ClaimVerdict::Accepted},
                                         {204, {}, ClaimVerdict::Accepted},
                                         {403, {}, ClaimVerdict::Refused},
                                         {410, {}, ClaimVerdict::Refused},
                                         {409, stale, ClaimVerdict::HeldElsewhere},
                                         {409, std::string("OTHER"), ClaimVerdict::Refused},
                                         {409, {}, ClaimVerdict::Refused},
                                         {401, {}, ClaimVerdict::Unauthorized},
                                         {302, {}, ClaimVerdict::NoVerdict},
                                         {500, {}, ClaimVerdict::NoVerdict},
                                         {std::nullopt, {}, ClaimVerdict::NoVerdict}})
    EXPECT_EQ(classify_claim(c.status, c.error), c.verdict) << c.status.value_or(0);
}

TEST(LeaseWire, ArbitrationAndHolder) {
  struct Case {
    const char* body;
    std::optional<WorkerHolder> holder;  // none: no arbitration
    bool draining = false;
  };
  // The version must be the text "v1", and a runtime word that is unknown or not text voids the
  // whole answer, while a missing or null one means free. Two non-empty ids outrank the kind:
  // browser with "a" and "a" is ours, desktop with "a" and "b" is elsewhere. Two empty ids are no
  // match, so the kind decides. A draining value that isn't a boolean reads as false.
  for (const Case& c : std::vector<Case>{
           {R"({"runtimeArbitration":"v1"})", WorkerHolder::Free},
           {R"({"runtimeArbitration":"v2"})", std::nullopt},
           {R"({"runtimeArbitration":1})", std::nullopt},
           {R"({})", std::nullopt},
           {R"([1])", std::nullopt},
           {R"({"runtimeArbitration":"v1","activeRuntime":"Desktop"})", std::nullopt},
           {R"({"runtimeArbitration":"v1","activeRuntime":3})", std::nullopt},
           {R"({"runtimeArbitration":"v1","activeRuntime":null})", WorkerHolder::Free},
           {R"({"runtimeArbitration":"v1","activeRuntime":"desktop","activeRuntimeId":"","callerRuntimeId":""})",
            WorkerHolder::Ours},
           {R"({"runtimeArbitration":"v1","activeRuntime":"browser","activeRuntimeId":"","callerRuntimeId":""})",
            WorkerHolder::Elsewhere},
           {R"({"runtimeArbitration":"v1","activeRuntime":"browser","activeRuntimeId":"a","callerRuntimeId":"a"})",
            WorkerHolder::Ours},
           {R"({"runtimeArbitration":"v1","activeRuntime":"desktop","activeRuntimeId":"a","callerRuntimeId":"b",)"
            R"("draining":true})",
            WorkerHolder::Elsewhere, true},
           {R"({"runtimeArbitration":"v1","activeRuntime":"desktop","draining":"yes"})", WorkerHolder::Ours},
       }) {
    auto v = json::parse(c.body);
    ASSERT_TRUE(v) << c.body;
    auto a = parse_runtime_arbitration(*v);
    // Checked before the holder, because a row that expects no arbitration has neither side to
    // dereference below.
    ASSERT_EQ(a.has_value(), c.holder.has_value()) << c.body;
    if (!a) continue;
    EXPECT_EQ(worker_holder(*a), *c.holder) << c.body;
    EXPECT_EQ(a->draining, c.draining) << c.body;
  }
}

TEST(LeaseWire, BearerChoiceAndWorkerId) {
  // The later expiry wins from either side. Once one of two tokens can't be read there is nothing
  // to compare and the user's is kept, even when it is the opaque one. A lone token is used as it
  // is.
  const std::string early = jwt(1000), late = jwt(2000);
  EXPECT_EQ(lease_bearer(early, late), late);
  EXPECT_EQ(lease_bearer(late, early), late);
  EXPECT_EQ(lease_bearer(early, std::string("opaque")), early);
  EXPECT_EQ(lease_bearer(std::string("opaque"), late), "opaque");
  EXPECT_EQ(lease_bearer(std::nullopt, late), late);
  EXPECT_EQ(lease_bearer(early, std::nullopt), early);
  EXPECT_EQ(lease_bearer(std::nullopt, std::nullopt), std::nullopt);

  // Text that is empty, a number, a blob that isn't JSON and no blob at all give the same result,
  // so callers have one "no worker" case to handle.
  EXPECT_EQ(json_worker_id(R"({"workerId":"w"})"), "w");
  EXPECT_EQ(json_worker_id(R"({"workerId":""})"), std::nullopt);
  EXPECT_EQ(json_worker_id(R"({"workerId":5})"), std::nullopt);
  EXPECT_EQ(json_worker_id("not json"), std::nullopt);
  EXPECT_EQ(json_worker_id(std::nullopt), std::nullopt);
}

TEST(LeaseWire, BackoffWindows) {
  // Each pair is the base and 1.5 times the base; the upper end is never reached because u stays
  // below 1. For k = 0, u = 0.9999 gives 5000 × 1.49995 = 7499.75 ms, under 7500. At k = 5
  // doubling would give 160 s, but the base is held at 120 s.
  const std::vector<std::pair<std::int64_t, std::int64_t>> windows = {
      {5000, 7500}, {10000, 15000}, {20000, 30000}, {40000, 60000}, {80000, 120000}, {120000, 180000}};
  for (std::uint32_t k = 0; k < windows.size(); ++k) {
    EXPECT_EQ(claim_backoff(k, 0.0).count(), windows[k].first) << k;
    EXPECT_LT(claim_backoff(k, 0.9999).count(), windows[k].second) << k;
  }
  // Far past the cap the base is still 120 s, so a large k neither grows the wait nor overflows
  // it.
  EXPECT_EQ(claim_backoff(9, 0.0).count(), 120000);
}

// --- claim ---------------------------------------------------------------------

TEST_F(Lease, OneClaimCarriesBearerBodyAndNoRedirectFollowed) {
  // The redirect points back at the same service, so a client that followed it would leave a
  // request under /elsewhere.
  Reply moved = json_reply(302, "");
  moved.headers.push_back({"Location", api->base_url() + "/elsewhere"});
  api->enqueue(kClaim, moved);
  // No wait for a fresh bearer, a single attempt and no back-off: the outcome is that of exactly
  // one request. The 302 is reported as the status although it brings no verdict.
  auto out = claim_runtime_with_retries(lease(), {0ms, 1, false, Via::Click});
  EXPECT_EQ(out.verdict, ClaimVerdict::NoVerdict);
  EXPECT_EQ(out.status, 302);
  ASSERT_EQ(claims().size(), 1u);
  EXPECT_EQ(claims()[0].method, "POST");
  EXPECT_EQ(claims()[0].header("Authorization"), "Bearer b-1");
  EXPECT_EQ(claims()[0].body, R"({"via":"click","worker_id":"w-1"})");
  EXPECT_TRUE(api->requests("/elsewhere").empty());
}

TEST_F(Lease, VerdictsFromTheService) {
  struct Case {
    int status;
    const char* body;
    ClaimVerdict verdict;
  };
  // The error text comes from the JSON body, so an empty or unreadable body counts as no error
  // text and a 409 with it is a refusal. The last row carries the stale code under a 500, where it
  // has no effect.
  for (const Case& c : std::vector<Case>{{200, "{}", ClaimVerdict::Accepted},
                                         {403, "{}", ClaimVerdict::Refused},
                                         {410, "", ClaimVerdict::Refused},
                                         {409, R"({"error":"RUNTIME_CLAIM_STALE"})", ClaimVerdict::HeldElsewhere},
                                         {409, R"({"error":"NOPE"})", ClaimVerdict::Refused},
                                         {409, "not json", ClaimVerdict::Refused},
                                         {500, R"({"error":"RUNTIME_CLAIM_STALE"})", ClaimVerdict::NoVerdict}}) {
    api->enqueue(kClaim, json_reply(c.status, c.body));
    auto out = claim_runtime_with_retries(lease(), {0ms, 1, false, Via::Auto});
    EXPECT_EQ(out.verdict, c.verdict) << c.status << " " << c.body;
    EXPECT_EQ(out.status, c.status);
  }
  Reply drop;
  // The connection ends without an answer, so the outcome has no status at all, unlike a 500,
  // which has a status but no verdict. The capture starts after the table, so the line can only
  // come from this claim.
  drop.drop = true;
  api->enqueue(kClaim, drop);
  log::Capture logs;
  auto out = claim_runtime_with_retries(lease(), {0ms, 1, false, Via::Auto});
  EXPECT_EQ(out.verdict, ClaimVerdict::NoVerdict);
  EXPECT_EQ(out.status, std::nullopt);
  EXPECT_TRUE(logs.contains("runtime-claim: claim failed in transport: "));
}

TEST_F(Lease, A401ThenAFreshBearerClaimsAgainAtOnce) {
  // The bearer is b-1 until the first claim is recorded, so the 401 falls on b-1 and the wait for
  // a different bearer ends at once with b-2.
  bearer_after_first_claim = "b-2";
  api->enqueue(kClaim, json_reply(401, "{}"));
  api->enqueue(kClaim, json_reply(200, "{}"));
  // The shortest back-off is 5 s (k = 0, u = 0), so any elapsed time under 5 s shows that none was
  // taken between the two claims.
  const auto t0 = clock.monotonic();
  auto out = claim_runtime_with_retries(lease(), announce_policy(Via::Auto));
  EXPECT_EQ(out.verdict, ClaimVerdict::Accepted);
  ASSERT_EQ(claims().size(), 2u);
  EXPECT_EQ(claims()[1].header("Authorization"), "Bearer b-2");
  EXPECT_EQ(refresh_events(), 1);
  EXPECT_LT(clock.monotonic() - t0, 5s);  // no back-off before the new bearer's claim
}

TEST_F(Lease, TheSameStaleBearerAsksOnce) {
  api->enqueue(kClaim, json_reply(401, "{}"));
  api->enqueue(kClaim, json_reply(401, "{}"));
  // The bearer never changes here. After the 1 s wait runs out, a policy with back-off tries again
  // with the same token, but the refresh event isn't repeated for a token it was already sent for.
  auto out = claim_runtime_with_retries(lease(), {1s, 2, true, Via::Auto});
  EXPECT_EQ(out.verdict, ClaimVerdict::Unauthorized);
  EXPECT_EQ(claims().size(), 2u);
  EXPECT_EQ(refresh_events(), 1);
}

TEST_F(Lease, BootPolicyUnauthorisedAfterOneWithoutAFreshBearer) {
  api->enqueue(kClaim, json_reply(401, "{}"));
  const auto t0 = clock.monotonic();
  // This policy allows two attempts, but without back-off a second one is only worth making with a
  // new token. The 20 s wait passes with b-1 still in place, so the claim ends after one request.
  auto out = claim_runtime_with_retries(lease(), kBootClaimPolicy);
  EXPECT_EQ(out.verdict, ClaimVerdict::Unauthorized);
  EXPECT_EQ(claims().size(), 1u);
  EXPECT_GE(clock.monotonic() - t0, 20s);
}

TEST_F(Lease, BootPolicyUnauthorisedAfterTwoWithAFreshBearer) {
  // The new bearer ends the wait early and earns the second attempt. Its 401 uses up the policy,
  // and being about another token it raises a refresh event of its own.
  bearer_after_first_claim = "b-2";
  api->enqueue(kClaim, json_reply(401, "{}"));
  api->enqueue(kClaim, json_reply(401, "{}"));
  auto out = claim_runtime_with_retries(lease(), kBootClaimPolicy);
  EXPECT_EQ(out.verdict, ClaimVerdict::Unauthorized);
  ASSERT_EQ(claims().size(), 2u);
  EXPECT_EQ(claims()[1].header("Authorization"), "Bearer b-2");
  EXPECT_EQ(refresh_events(), 2);  // one per stale bearer
}

TEST_F(Lease, AnnouncementBacksOffBetweenFailedAttempts) {
  // One failure for each attempt the announcement policy allows.
  for (int i = 0; i < 6; ++i) api->enqueue(kClaim, json_reply(500, "{}"));
  // Makes every factor 1.25. Six attempts have five waits between them: 155 s × 1.25 = 193.75 s,
  // cut to 193 by the cast. A wait after the last attempt would add another 150 s and fail the
  // check.
  u = 0.5;
  const auto t0 = clock.monotonic();
  announce_runtime_claim(lease(), "node-manager", Via::Click);
  EXPECT_EQ(claims().size(), 6u);
  // 5 + 10 + 20 + 40 + 80 s, each × 1.25.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - t0).count(), 193);
}

TEST_F(Lease, NoClaimForAPoolWorkerOrWithoutAWorkerId) {
  // The marker alone blocks the claim, since the bearer and the worker id are both in place.
  // Removing it below leaves the missing worker id as the only reason in the second half.
  f.write_marker("pool_worker_active", "1");
  EXPECT_EQ(claim_runtime_with_retries(lease(), kBootClaimPolicy).verdict, ClaimVerdict::NoVerdict);
  EXPECT_EQ(lease_credentials(lease()), std::nullopt);
  fsys::remove(f.data() / "pool_worker_active");

  // The bearer is still there, so this is the signed-in case in which the blob may yet arrive; an
  // empty id counts as not arrived.
  f.set_session(std::nullopt, R"({"workerId":""})");
  log::Capture logs;
  const auto t0 = clock.monotonic();
  EXPECT_EQ(claim_runtime_with_retries(lease(), kBootClaimPolicy).verdict, ClaimVerdict::NoVerdict);
  // The wait is pinned to the millisecond, so a change in how often or how long the blob is looked
  // for shows up here.
  EXPECT_EQ(clock.monotonic() - t0, 9500ms);
  EXPECT_TRUE(claims().empty());
  // Counted rather than searched for, because the policy has two attempts and a warning from each
  // would satisfy a plain search.
  int warnings = 0;
  for (auto& m : logs.messages(kRuntimeClaimTarget))
    if (m == "runtime-claim: signed in, but no session blob with a workerId within 10s — not announcing") ++warnings;
  EXPECT_EQ(warnings, 1);
}

TEST_F(Lease, ARefusedAnnouncementPausesTheNodeManagerHosts) {
  // Two hosts run, so the test can tell a stop of the compute host from a stop of everything.
  f.launcher.run("node-manager");
  f.launcher.run("site");
  api->enqueue(kClaim, json_reply(403, "{}"));
  log::Capture logs;
  announce_runtime_claim(lease(), "node-manager", Via::Auto);
  EXPECT_TRUE(lease().refusal.refused.load());
  // The stamp is wall time in whole seconds; the 600 s re-check interval is measured from it.
  EXPECT_EQ(lease().refusal.refused_at.load(), static_cast<std::uint64_t>(clock.unix_seconds()));
  EXPECT_EQ(f.launcher.running(), std::vector<std::string>{"site"});
  EXPECT_TRUE(logs.contains("runtime-claim: server refused this session with HTTP 403 — compute stays down until a "
                            "claim is accepted (re-checked at most every 600s) or a worker sign-in succeeds (D8(b))"));

  // A claim held elsewhere is handed to the watch by a poke rather than recorded. The count covers
  // both announcements, so the refusal above sent no poke.
  api->enqueue(kClaim, json_reply(409, R"({"error":"RUNTIME_CLAIM_STALE"})"));
  announce_runtime_claim(lease(), "node-manager", Via::Auto);
  EXPECT_EQ(pokes.load(), 1);
  EXPECT_TRUE(lease().refusal.refused.load());  // held elsewhere changes nothing
}

// A refusal takes down what the person's Stop would: the bundle Start fell
// back to as well, other hosts not.
TEST_F(Lease, ARefusedAnnouncementStopsTheBundleStartFellBackTo) {
  {
    // The scope gives the lock back before the announcement, whose stop has to look at the same
    // field.
    std::lock_guard lock(f.compute().started_mu);
    f.compute().started_fallback = "worker.node";
  }
  f.launcher.run("worker.node");
  f.launcher.run("site");
  api->enqueue(kClaim, json_reply(403, "{}"));
  announce_runtime_claim(lease(), "worker.node", Via::Click);
  EXPECT_TRUE(lease().refusal.refused.load());
  EXPECT_EQ(f.launcher.running(), std::vector<std::string>{"site"});
}

TEST_F(Lease, RecheckAtMostEvery600Seconds) {
  // True means that compute may start, which holds without a request as long as no refusal is on
  // record.
  EXPECT_TRUE(recheck_runtime_claim(lease()));  // nothing refused
  // Stamps the refusal with the current second, so the next re-check is due once 600 s have
  // passed.
  claim_refusal_note(lease(), ClaimVerdict::Refused, 403);
  EXPECT_FALSE(recheck_runtime_claim(lease()));
  clock.advance(599s);
  EXPECT_FALSE(recheck_runtime_claim(lease()));
  EXPECT_TRUE(claims().empty());

  // 599 + 1 makes exactly 600 s, so the limit itself already counts as due.
  clock.advance(1s);
  api->enqueue(kClaim, json_reply(403, "{}"));
  // The service refuses again, which stamps the refusal anew; the call right after is therefore 0
  // s into a new interval and sends nothing.
  EXPECT_FALSE(recheck_runtime_claim(lease()));
  EXPECT_EQ(claims().size(), 1u);
  EXPECT_FALSE(recheck_runtime_claim(lease()));  // restamped
  EXPECT_EQ(claims().size(), 1u);

  // A refusal stamped at 0 is due at once; one re-check at a time.
  lease().refusal.refused_at.store(0);
  // Stands for a re-check under way on another thread. A second caller gets false straight away
  // instead of waiting or sending a claim of its own, although the stamp of 0 makes one due.
  lease().refusal.recheck_running.store(true);
  EXPECT_FALSE(recheck_runtime_claim(lease()));
  EXPECT_EQ(claims().size(), 1u);
  lease().refusal.recheck_running.store(false);
  // An accepted claim lifts the refusal, and the running flag is given back as well; left set, it
  // would block every later re-check.
  api->enqueue(kClaim, json_reply(200, "{}"));
  EXPECT_TRUE(recheck_runtime_claim(lease()));
  EXPECT_FALSE(lease().refusal.refused.load());
  EXPECT_FALSE(lease().refusal.recheck_running.load());
}

// --- read and release -----------------------------------------------------------

TEST_F(Lease, ReadSendsWorkerAndPostureAndThrottlesItsRefreshEvent) {
  // The space and the ampersand must be escaped in the query: a bare & would end worker_id after
  // "w 1" and start another parameter.
  f.set_session(std::nullopt, R"({"workerId":"w 1&x"})");
  api->enqueue(kRead, json_reply(200, R"({"runtimeArbitration":"v1","activeRuntime":"browser"})"));
  auto r = runtime_read(lease());
  ASSERT_TRUE(r.arbitration);
  EXPECT_EQ(worker_holder(*r.arbitration), WorkerHolder::Elsewhere);
  EXPECT_EQ(r.posture, "none");
  ASSERT_EQ(api->requests(kRead).size(), 1u);
  EXPECT_EQ(api->requests(kRead)[0].target, "/api/device/worker/runtime?worker_id=w%201%26x&posture=none");
  EXPECT_EQ(api->requests(kRead)[0].header("Authorization"), "Bearer b-1");

  // A sleep hold is what turns the posture sent from "none" into "paused".
  f.compute().hold.update([](Hold& h) { h = Hold{HoldKind::Sleep, 0}; });
  api->enqueue(kRead, json_reply(401, "{}"));
  api->enqueue(kRead, json_reply(401, "{}"));
  EXPECT_EQ(runtime_read(lease()).posture, "paused");
  // The first 401 raises the event, and the one 299 s later is swallowed without moving the stamp.
  // That is why 1 s more is enough for the next: 300 s since the event, not since the last 401.
  clock.advance(299s);
  EXPECT_FALSE(runtime_read(lease()).arbitration);
  EXPECT_EQ(refresh_events(), 1);
  clock.advance(1s);
  api->enqueue(kRead, json_reply(401, "{}"));
  (void)runtime_read(lease());
  EXPECT_EQ(refresh_events(), 2);

  api->enqueue(kRead, json_reply(500, "{}"));
  log::Capture logs;
  EXPECT_FALSE(runtime_read(lease()).arbitration);
  EXPECT_TRUE(logs.contains("[etap2] runtime read: HTTP 500"));
}

TEST_F(Lease, ReleaseCarriesTheWorkerAndTheLaterBearer) {
  // Both expiries lie far before the clock's present of 1'700'000'000. They are compared with each
  // other and not with the current time, so 5000 still beats 1000.
  bearer = jwt(1000);
  stored = jwt(5000);
  log::Capture logs;
  give_back_runtime(lease());
  ASSERT_EQ(api->requests(kRelease).size(), 1u);
  EXPECT_EQ(api->requests(kRelease)[0].body, R"({"worker_id":"w-1"})");
  EXPECT_EQ(api->requests(kRelease)[0].header("Authorization"), "Bearer " + *stored);
  EXPECT_TRUE(logs.contains("[etap2] release: HTTP 200"));

  // The release may still be under way when this returns, so its request is polled for.
  release_after_stop(shared());
  EXPECT_TRUE(eventually([this] { return api->requests(kRelease).size() == 2; }));
}

// The clock moves only when the test says, so the limit passes on its word.
class LeaseOnAHeldClock : public Lease {
 protected:
  LeaseOnAHeldClock() : Lease(false) {}
};

TEST_F(LeaseOnAHeldClock, ReleaseWithinGivesUpAtItsLimit) {
  Reply silent = json_reply(200, "{}");
  // Longer than the client's 10 s bound, so no answer can arrive in time to end the release
  // normally.
  silent.delay_before_head = 60s;  // ended by the stand-in's shutdown
  api->enqueue(kRelease, silent);
  log::Capture logs;
  // Written by the closing thread and read by this one, hence atomic.
  std::atomic<bool> returned{false};
  // The call blocks on a clock that only this thread moves, so making it here would never return.
  std::thread closing([&] {
    release_within(shared(), 1500ms);
    returned = true;
  });
  // Seeing the request shows that the call has begun. Moving the clock before that could place the
  // limit 1500 ms after the later time, and nothing would then reach it.
  ASSERT_TRUE(eventually([this] { return api->requests(kRelease).size() == 1; }));
  EXPECT_FALSE(returned) << "the limit has not passed";
  clock.advance(1500ms);
  // Polled before the join, so a call that never returns is reported as a failure before the join
  // waits on it.
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  closing.join();
  // The dropped release ends as cancelled, well before its own 10 s bound.
  EXPECT_TRUE(eventually([&] { return logs.contains("[etap2] release failed in transport: aborted"); }));
  EXPECT_FALSE(logs.contains("[etap2] release: HTTP"));
}

// --- boot resume ---------------------------------------------------------------

class BootResume : public Lease {
 protected:
  // Lays out what a start needs: a node-manager bundle on disk with its entry script, the root and
  // the list that lead to it, and the marker for the person's wish to run compute. Tests that
  // expect no start have to take one condition away.
  BootResume() {
    root = f.root() / "bundles";
    const auto dir = root / "scripts" / "node-manager";
    fsys::create_directories(dir / "content");
    std::ofstream(dir / "content" / "index.js") << "//";
    // The path is copied into the function, so it doesn't depend on the fixture's member.
    f.deps().bundles.bundles_root = [r = root] { return std::optional<fsys::path>(r); };
    f.deps().bundles.list_installed_bundles = [dir]() -> Result<std::vector<InstalledBundle>, std::string> {
      return std::vector<InstalledBundle>{InstalledBundle{
          "node-manager", "node_script", dir,
          R"({"bundle_id":"node-manager","destination":"scripts","version":"1.0.0","bundle_size_max":1000})"}};
    };
    // "1" stands for wanted; with "0" the watch ends a yield without starting anything.
    f.write_marker("compute_user_intent", "1");
  }
  fsys::path root;
};

TEST_F(BootResume, EachVerdict) {
  struct Case {
    int status;
    const char* body;
    bool starts;
    const char* line;
  };
  // Of these answers only the refusal keeps compute down. Without a verdict, or with a token
  // problem, it starts, so being offline or holding a stale token doesn't stop the node.
  for (const Case& c : std::vector<Case>{
           {200, "{}", true, "boot resume: claim accepted — starting"},
           {403, "{}", false,
            "boot resume: not starting — server refused this session with HTTP 403; waiting for an accepted claim or "
            "a successful sign-in"},
           {500, "{}", true, "boot resume: no verdict from the server — starting (offline-first)"},
           {401, "{}", true,
            "boot resume: claim still unauthorised — no fresh bearer in time; starting (a 401 is about the token, not "
            "the account)"},
       }) {
    // Clears what the row before left running. started() keeps growing across rows, so each row
    // compares it with the count taken here.
    f.launcher.stop_all();
    const auto before = f.launcher.started().size();
    api->enqueue(kClaim, json_reply(c.status, c.body));
    log::Capture logs;
    // In the 401 row this spends the whole 20 s wait for a fresh bearer, on the clock that moves
    // itself.
    boot_resume_after_claim(shared());
    EXPECT_TRUE(logs.contains(c.line)) << c.status;
    EXPECT_EQ(f.launcher.started().size() - before, c.starts ? 1u : 0u) << c.status;
    if (c.starts) {
      EXPECT_TRUE(logs.contains("boot resume: compute restarted")) << c.status;
    }
  }
}

TEST_F(BootResume, IntentChangedWhileTheClaimWasOut) {
  api->enqueue(kClaim, json_reply(200, "{}"));
  // An accepted claim isn't enough to start. The marker blocks although it holds "0", so its
  // presence counts and not its text.
  f.write_marker("remote_stop_pending", "0");
  log::Capture logs;
  boot_resume_after_claim(shared());
  EXPECT_TRUE(logs.contains(
      "boot resume: not starting — intent, pairing or a remote stop changed while the claim was out"));
  EXPECT_TRUE(f.launcher.started().empty());
}

TEST_F(BootResume, HeldElsewhereYieldsToTheOtherRuntime) {
  // The lease talks to api, while the stop that a yield sends goes to the compute broker. Two
  // brokers keep their requests apart.
  auto broker = *quelvo::testing::TaskBroker::start();
  f.deps().default_broker_base = broker->base_url();
  f.set_session("tok", R"({"workerId":"w-1"})");
  // A host already running makes the take-down visible; with none, an empty list would prove
  // nothing.
  f.launcher.run("node-manager");
  api->enqueue(kClaim, json_reply(409, R"({"error":"RUNTIME_CLAIM_STALE"})"));
  boot_resume_after_claim(shared());
  EXPECT_EQ(pokes.load(), 1);
  EXPECT_TRUE(eventually([&] { return !broker->requests("/v1/me/stop").empty(); }));
  EXPECT_THAT(broker->requests("/v1/me/stop")[0].body, HasSubstr("browser_takeover"));
  EXPECT_EQ(read_hold(f.compute()).kind, HoldKind::BrowserTakeover);
  EXPECT_TRUE(f.launcher.running().empty());
  EXPECT_TRUE(f.launcher.started().empty());
}

// --- the runtime watch ----------------------------------------------------------

class Watch : public BootResume {
 protected:
  // The token in the session goes with the compute broker, which BootResume's own session doesn't
  // need. The base constructors have run by now, so this replaces their session.
  Watch() : broker(*quelvo::testing::TaskBroker::start()) {
    f.deps().default_broker_base = broker->base_url();
    f.set_session("tok", R"({"workerId":"w-1"})");
  }
  // The payloads in order of sending: "true" when a yield begins and "false" when it ends.
  std::vector<std::string> yield_events() {
    std::lock_guard lock(f.recorded.mu);
    std::vector<std::string> out;
    for (auto& [name, payload] : f.recorded.events)
      if (name == "compute_yield_changed") out.push_back(payload);
    return out;
  }
  // Replaces the hold directly, without the release, stop request or event of a real yield, so a
  // test can start out already yielded.
  void set_hold(HoldKind k) {
    f.compute().hold.update([k](Hold& h) { h = Hold{k, 0}; });
  }
  // Wall time in milliseconds, the scale on which an observation's asking time is compared with
  // the person's last gesture.
  std::uint64_t now_ms() { return static_cast<std::uint64_t>(clock.unix_ms()); }
  std::size_t reads() { return api->requests(kRead).size(); }
  std::unique_ptr<quelvo::testing::TaskBroker> broker;
};

// Three answers the watch treats differently. The first has two different ids, so it is elsewhere.
// The second has none and is ours by its kind. The third is ours too, but still draining, and a
// claim answered with it counts as lost.
constexpr const char* kElsewhere =
    R"({"runtimeArbitration":"v1","activeRuntime":"browser","activeRuntimeId":"b","callerRuntimeId":"d"})";
constexpr const char* kOurs = R"({"runtimeArbitration":"v1","activeRuntime":"desktop"})";
constexpr const char* kOursDraining = R"({"runtimeArbitration":"v1","activeRuntime":"desktop","draining":true})";

// Dereferences both steps unchecked, so it takes only bodies that parse to a "v1" arbitration.
RuntimeArbitration arbitration(const char* body) { return *parse_runtime_arbitration(*json::parse(body)); }

// Checks when the next read falls due, by hold, posture last reported and failures so far, one
// second early and on the second.
TEST_F(Watch, ReadSchedule) {
  struct Case {
    HoldKind hold;
    std::uint8_t posture;  // as last reported; 2 unknown
    std::uint32_t failures;
    std::int64_t due_after_s;
    const char* posture_sent;
  };
  std::vector<Case> cases;
  // Seconds until the next read after n failures, doubling up to 120 s. From 40 that gives 80 and
  // then 120 instead of 160. From 5 the cap isn't reached within five steps, as the last is 80.
  const std::int64_t unchanged[] = {40, 80, 120, 120, 120}, changed[] = {5, 10, 20, 40, 80},
                     yielded[] = {15, 30, 60, 120, 120};
  for (std::uint32_t n = 0; n < 5; ++n) {
    // In posture, 0 is "none", 1 is "paused" and 2 is unknown. A value that differs from the one
    // now due, or is unknown, puts the read on the quick schedule, so the service learns of a
    // change soon. A browser takeover has its own schedule whatever was reported.
    cases.push_back({HoldKind::None, 0, n, unchanged[n], "none"});
    cases.push_back({HoldKind::None, 2, n, changed[n], "none"});
    cases.push_back({HoldKind::Sleep, 0, n, changed[n], "paused"});  // status 2, the posture moved
    cases.push_back({HoldKind::Sleep, 1, n, unchanged[n], "paused"});
    cases.push_back({HoldKind::BrowserTakeover, 0, n, yielded[n], "none"});
    cases.push_back({HoldKind::BrowserTakeover, 2, n, yielded[n], "none"});
  }
  f.launcher.run("node-manager");
  for (const Case& c : cases) {
    set_hold(c.hold);
    for (std::int64_t ago : {c.due_after_s - 1, c.due_after_s}) {
      {
        std::lock_guard lock(lease().watch.mu);
        // Dates the last attempt back instead of moving the clock, and resets the rest because the
        // pass before may have changed it. The last answer is set to now, so a yielded row can't
        // end its yield for lack of answers.
        lease().watch.last_attempt = clock.monotonic_ms() - ago * 1000;
        lease().watch.last_answer = clock.monotonic_ms();
        lease().watch.read_failures = c.failures;
        lease().watch.posture_reported = c.posture;
      }
      // Queued even for the early pass, which sends nothing. What is left over is the same 500, so
      // it can't mislead a later row.
      api->enqueue(kRead, json_reply(500, "{}"));
      const auto before = reads();
      runtime_watch_pass(lease());
      const bool read = reads() > before;
      EXPECT_EQ(read, ago >= c.due_after_s) << static_cast<int>(c.hold) << " posture " << int(c.posture) << " f "
                                            << c.failures << " ago " << ago;
      if (read) {
        EXPECT_THAT(api->requests(kRead).back().target, HasSubstr(std::string("posture=") + c.posture_sent));
      }
    }
  }
}

TEST_F(Watch, APokeReadsAtTheNextPassAndAPoolWorkerNever) {
  f.launcher.run("node-manager");
  api->enqueue(kRead, json_reply(200, kOurs));
  runtime_watch_pass(lease());  // first pass after boot reads at once
  EXPECT_EQ(reads(), 1u);
  // No time has passed and nothing was poked, so the answer just received still stands.
  runtime_watch_pass(lease());
  EXPECT_EQ(reads(), 1u);
  api->enqueue(kRead, json_reply(200, kOurs));
  // Lets the next pass read at the same clock time, ahead of the schedule.
  poke_runtime_watch(lease());
  runtime_watch_pass(lease());
  EXPECT_EQ(reads(), 2u);

  f.write_marker("pool_worker_active", "1");
  poke_runtime_watch(lease());
  // With a poke pending and far more than the longest interval of 120 s gone by, only the marker
  // can be holding the read back.
  clock.advance(600s);
  runtime_watch_pass(lease());
  EXPECT_EQ(reads(), 2u);
}

TEST_F(Watch, ConfirmThenYield) {
  f.launcher.run("node-manager");
  // A confirming read without an answer: not yet, read again soon.
  api->enqueue(kRead, json_reply(503, "{}"));
  // An observation passed in isn't acted on directly: the watch asks once more by itself. The 503
  // confirms nothing, so the node keeps running and read_now brings the next read forward.
  runtime_watch_future(lease(), arbitration(kElsewhere), "window read", now_ms());
  EXPECT_EQ(read_hold(f.compute()).kind, HoldKind::None);
  EXPECT_TRUE(lease().watch.read_now);

  // Now the second read agrees and the whole yield follows: the hold, the stopped hosts, one
  // event, one release of the lease and a stop sent to the compute broker.
  api->enqueue(kRead, json_reply(200, kElsewhere));
  runtime_watch_future(lease(), arbitration(kElsewhere), "window read", now_ms());
  EXPECT_EQ(read_hold(f.compute()).kind, HoldKind::BrowserTakeover);
  EXPECT_TRUE(f.launcher.running().empty());
  EXPECT_EQ(yield_events(), std::vector<std::string>{"true"});
  EXPECT_EQ(api->requests(kRelease).size(), 1u);
  ASSERT_FALSE(broker->requests("/v1/me/stop").empty());
  EXPECT_THAT(broker->requests("/v1/me/stop")[0].body, HasSubstr("browser_takeover"));
  // Unknown again, so once the yield is over the first reads come on the quick schedule.
  EXPECT_EQ(lease().watch.posture_reported, 2);
}

// A yield whose take-down throws still answers its evaluation, as a yield
// without an outcome; the lock is free again for the next one.
TEST_F(Watch, AYieldThatThrowsIsAnsweredAndTheNextEvaluationRuns) {
  auto& stop = f.deps().launcher.stop_script_by_id_and_wait;
  // The closure copies the present function before the assignment replaces it, so real is the
  // launcher's own stop and not this wrapper. The flag is shared because std::function may copy
  // the closure. std::exchange returns the old value: the first call sees false and throws, later
  // ones pass through.
  stop = [real = stop, thrown = std::make_shared<bool>(false)](const std::string& id, std::chrono::milliseconds wait) {
    if (!std::exchange(*thrown, true)) throw std::runtime_error("the launcher went away");
    return real(id, wait);
  };
  f.launcher.run("node-manager");
  api->enqueue(kRead, json_reply(200, kElsewhere));
  log::Capture logs;
  // The hold is set although the take-down failed, and the log shows None where an outcome would
  // be.
  runtime_watch_future(lease(), arbitration(kElsewhere), "window read", now_ms());
  EXPECT_TRUE(logs.contains("[etap2] etap2-yield: the yield failed: the launcher went away"));
  EXPECT_TRUE(logs.contains("[etap2] yielded to the other runtime (Browser, None)"));
  EXPECT_EQ(read_hold(f.compute()).kind, HoldKind::BrowserTakeover);

  // The other side is free now, so the watch claims, ends the yield and starts the node. The count
  // of one start also shows that launcher.run() above isn't recorded as a start.
  api->enqueue(kClaim, json_reply(200, kOurs));
  runtime_watch_future(lease(), arbitration(R"({"runtimeArbitration":"v1"})"), "own read", now_ms());
  EXPECT_EQ(read_hold(f.compute()).kind, HoldKind::None);
  EXPECT_EQ(f.launcher.started().size(), 1u);
}

TEST_F(Watch, AReadAskedBeforeThePersonsStartIsIgnored) {
  f.launcher.run("node-manager");
  const auto asked = now_ms();
  // Puts the gesture strictly after the asking time; both are in milliseconds.
  clock.advance(1ms);
  note_user_gesture(lease());
  // An answer that old says nothing about the start just made, so it is dropped before any
  // confirming read, and none is queued.
  runtime_watch_future(lease(), arbitration(kElsewhere), "window read", asked);
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(read_hold(f.compute()).kind, HoldKind::None);
}

TEST_F(Watch, ReturnClaimResumesOnlyWithIntentStart) {
  set_hold(HoldKind::BrowserTakeover);
  // While yielded, a free lease leads to a claim first. Only an accepted answer that is ours and
  // not draining ends the yield.
  api->enqueue(kClaim, json_reply(200, kOurs));
  runtime_watch_future(lease(), arbitration(R"({"runtimeArbitration":"v1"})"), "own read", now_ms());
  EXPECT_EQ(read_hold(f.compute()).kind, HoldKind::None);
  EXPECT_EQ(yield_events(), std::vector<std::string>{"false"});
  EXPECT_EQ(f.launcher.started().size(), 1u);

  f.launcher.stop_all();
  // The intent is withdrawn while yielded. The lease is still claimed and the hold lifted, but the
  // start count stays at the 1 from the first half.
  f.write_marker("compute_user_intent", "0");
  set_hold(HoldKind::BrowserTakeover);
  api->enqueue(kClaim, json_reply(200, kOurs));
  log::Capture logs;
  runtime_watch_future(lease(), arbitration(R"({"runtimeArbitration":"v1"})"), "own read", now_ms());
  EXPECT_EQ(read_hold(f.compute()).kind, HoldKind::None);
  EXPECT_EQ(f.launcher.started().size(), 1u);
  EXPECT_TRUE(logs.contains("[etap2] the other runtime let go (own read): yield over; not starting (intent, removal "
                            "or remote stop)"));
}

TEST_F(Watch, ADisplacedReturnClaimCoolsDownFor75Seconds) {
  set_hold(HoldKind::BrowserTakeover);
  // The claim succeeds over HTTP, yet the lease is still draining, so it is given back with a
  // release and the yield stays.
  api->enqueue(kClaim, json_reply(200, kOursDraining));
  const auto free = arbitration(R"({"runtimeArbitration":"v1"})");
  runtime_watch_future(lease(), free, "own read", now_ms());
  EXPECT_EQ(read_hold(f.compute()).kind, HoldKind::BrowserTakeover);
  EXPECT_EQ(api->requests(kRelease).size(), 1u);
  // At 74 s the free lease is ignored and nothing is sent; at 75 s the next claim goes out. Its
  // 409 leaves the yield in place too.
  clock.advance(74s);
  runtime_watch_future(lease(), free, "own read", now_ms());
  EXPECT_EQ(claims().size(), 1u);
  clock.advance(1s);
  api->enqueue(kClaim, json_reply(409, R"({"error":"RUNTIME_CLAIM_STALE"})"));
  runtime_watch_future(lease(), free, "own read", now_ms());
  EXPECT_EQ(claims().size(), 2u);
  EXPECT_EQ(read_hold(f.compute()).kind, HoldKind::BrowserTakeover);
}

TEST_F(Watch, ReclaimUnderARunningNode) {
  f.launcher.run("node-manager");
  // With the node running and no yield, a free lease means that its own has lapsed. The watch
  // claims it again without stopping the node.
  const auto free = arbitration(R"({"runtimeArbitration":"v1"})");
  api->enqueue(kClaim, json_reply(200, kOurs));
  log::Capture logs;
  runtime_watch_future(lease(), free, "own read", now_ms());
  EXPECT_TRUE(logs.contains("[etap2] the lease had run out while working; claimed again"));
  EXPECT_EQ(read_hold(f.compute()).kind, HoldKind::None);

  // The same situation, but the new claim comes back draining: the node is taken down, the lease
  // released and the yield announced.
  api->enqueue(kClaim, json_reply(200, kOursDraining));
  runtime_watch_future(lease(), free, "own read", now_ms());
  EXPECT_EQ(read_hold(f.compute()).kind, HoldKind::BrowserTakeover);
  EXPECT_EQ(api->requests(kRelease).size(), 1u);
  EXPECT_TRUE(logs.contains("[etap2] yielded after a reclaim race (Some(TookDown))"));
  EXPECT_EQ(yield_events(), std::vector<std::string>{"true"});
}

TEST_F(Watch, TenMinutesWithoutAnAnswerWhileYieldedResumes) {
  set_hold(HoldKind::BrowserTakeover);
  {
    std::lock_guard lock(lease().watch.mu);
    // The ten minutes count from this answer. The failed read at 599 s doesn't renew it, so 1 s
    // more reaches 600 s and ends the yield.
    lease().watch.last_answer = clock.monotonic_ms();
    lease().watch.last_attempt = clock.monotonic_ms();
  }
  clock.advance(599s);
  api->enqueue(kRead, json_reply(500, "{}"));
  runtime_watch_pass(lease());
  EXPECT_EQ(read_hold(f.compute()).kind, HoldKind::BrowserTakeover);
  clock.advance(1s);
  // No reply is queued for this pass: the resume rests on the silence, not on a new answer or an
  // accepted claim.
  runtime_watch_pass(lease());
  EXPECT_EQ(read_hold(f.compute()).kind, HoldKind::None);
  EXPECT_EQ(f.launcher.started().size(), 1u);
}

TEST_F(Watch, IdleRechecksARefusedClaim) {
  claim_refusal_note(lease(), ClaimVerdict::Refused, 403);
  // With nothing running the pass looks at the refusal, but the re-check interval hasn't passed,
  // so no claim goes out.
  runtime_watch_pass(lease());
  EXPECT_TRUE(claims().empty());
  clock.advance(600s);
  api->enqueue(kClaim, json_reply(200, "{}"));
  // The re-check is accepted, and the same pass starts compute, since the start intent is still in
  // place.
  runtime_watch_pass(lease());
  EXPECT_EQ(claims().size(), 1u);
  EXPECT_EQ(f.launcher.started().size(), 1u);
}

TEST(WatchObservation, Conversion) {
  struct Case {
    records::WindowObservation w;
    bool converts;
    std::uint64_t asked = 0;
    std::optional<std::string> active_id{};
  };
  using W = records::WindowObservation;
  // The runtime word must match exactly, capital letters included. A time that is negative,
  // missing or not a number becomes 0, so it counts as asked before any gesture. Fractions are
  // dropped, and 1e30 is held at the largest value because converting a double beyond the range is
  // undefined. An empty id becomes none.
  for (const Case& c : std::vector<Case>{
           {W{std::string("Browser"), {}, {}, {}, 5.0}, false},
           {W{std::string("phone"), {}, {}, {}, 5.0}, false},
           {W{std::nullopt, {}, {}, {}, -5.0}, true, 0},
           {W{std::string("browser"), {}, {}, {}, 0.0}, true, 0},
           {W{std::string("browser"), {}, {}, {}, std::nullopt}, true, 0},
           {W{std::string("browser"), {}, {}, {}, 1.7e12 + 0.75}, true, 1'700'000'000'000},
           {W{std::string("desktop"), std::string(""), {}, {}, 1e30}, true, UINT64_MAX},
           {W{std::string("desktop"), std::string("a"), {}, {}, std::nan("")}, true, 0, std::string("a")},
       }) {
    auto o = observation_from_window(c.w);
    ASSERT_EQ(o.has_value(), c.converts) << c.w.active_runtime.value_or("-");
    if (!o) continue;
    EXPECT_EQ(o->asked_at_ms, c.asked);
    EXPECT_EQ(o->arbitration.active_runtime_id, c.active_id);
  }
}

}  // namespace
}  // namespace quelvo::app::core
