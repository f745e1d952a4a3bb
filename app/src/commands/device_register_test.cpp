// Device registration and the pool-worker commands against the deployment
// backend's stand-in, through the dispatcher.
#include <quelvo/base/atomic_file.h>
#include <quelvo/base/log.h>
#include <quelvo/testing/deploy_backend.h>

#include <thread>

#include "commands/identity_test_app.h"

namespace quelvo::app::commands {
namespace {

using testing_support::IdentityAppTest;
using quelvo::testing::DeployBackend;
using quelvo::testing::Reply;

Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

// Virtual time that moves by each sleep at once, and tells a hook about it.
class HookClock final : public Clock {
 public:
  WallTime now() const override { return inner.now(); }
  MonoTime monotonic() const override { return inner.monotonic(); }
  // Time moves before the hook runs, so the hook sees the total with this sleep included, and what
  // it changes is visible to the code right after the sleep.
  void sleep_for(Duration d) override {
    inner.advance(d);
    if (on_sleep) on_sleep(inner.monotonic() - start);
  }
  bool wait(Signal& s, Duration d) override { return inner.wait(s, d); }
  ManualClock inner;
  // Must stay below `inner`: members are initialised in the order of their declaration, and this
  // one reads the clock above it.
  MonoTime start = inner.monotonic();
  std::function<void(Duration elapsed)> on_sleep;
};

class Registration : public IdentityAppTest {
 protected:
  void SetUp() override {
    IdentityAppTest::SetUp();
    if (IsSkipped()) return;
    backend = std::move(DeployBackend::start().value());
    // Replaces the crash-report hook that registration_state installs, so a failed registration
    // ends up in `reports`. This must happen before the first call.
    registration_state(app())->report_failure = [this](std::uint16_t status, std::string_view body) {
      // The command may run on another thread than the test, so additions to the list are locked.
      std::lock_guard lock(mu);
      reports.emplace_back(status, std::string(body));
    };
  }
  // `extra` is raw JSON put after the address and must start with a comma: ,"label":"A" gives
  // {"args":{"backendUrl":"...","label":"A"}}.
  std::string register_args(const std::string& url, const std::string& extra = "") {
    return R"({"args":{"backendUrl":")" + url + "\"" + extra + "}}";
  }
  std::string device_id() { return app().device_identity.get()->device_signing_key_load().value().device_id; }
  std::string pubkey() { return app().device_identity.get()->device_signing_key_load().value().pubkey_b64; }

  std::unique_ptr<DeployBackend> backend;
  std::mutex mu;
  std::vector<std::pair<int, std::string>> reports;
};

// Shows what the cache key is made of by counting requests: the same address twice posts once, and
// each spelling of the trailing slashes counts as a new address.
TEST_F(Registration, ARepeatSendsNothingAndTrailingSlashesAreTwoCacheKeys) {
  state::set_user_bearer("bearer-1");
  backend->enqueue("/device/register", json_reply(200, R"({"device_id":"srv-1","existing":true})"));
  const std::string url = backend->base_url();
  EXPECT_EQ(call_text("device_register_with_backend", register_args(url)), R"({"deviceId":"srv-1","existing":true})");
  EXPECT_EQ(call_text("device_register_with_backend", register_args(url)), R"({"deviceId":"srv-1","existing":true})");
  EXPECT_EQ(backend->count("/device/register"), 1u);
  auto sent = backend->requests("/device/register").at(0);
  EXPECT_EQ(sent.header("Authorization"), std::optional<std::string_view>("Bearer bearer-1"));
  EXPECT_EQ(sent.header("Content-Type"), std::optional<std::string_view>("application/json"));
  // Compares the body as text, so it also fixes the member order, the null for a missing label and
  // false for flags that were not given.
  EXPECT_EQ(sent.body, R"({"attested":false,"device_id":")" + device_id() +
                           R"(","kind":"Desktop","label":null,"pubkey_b64":")" + pubkey() + R"(","strongbox":false})");

  // "/" and the first "//" each miss the cache and post, while the second "//" hits it. With the
  // first request that makes three.
  for (const char* suffix : {"/", "//", "//"}) (void)call("device_register_with_backend", register_args(url + suffix));
  auto all = backend->requests("/device/register");
  ASSERT_EQ(all.size(), 3u) << "'/' and '//' POST once each, to the same URL";
  for (const auto& r : all) EXPECT_EQ(r.target, "/device/register");
  auto done = events("device-register-completed");
  // Five calls but three events: an answer from the cache does not emit one.
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(json::write(done[0].payload), R"({"device_id":"srv-1","existing":true})");

  // A new bearer registers again; labels and flags reach the body.
  state::set_user_bearer("bearer-2");
  (void)call("device_register_with_backend", register_args(url, R"(,"label":"desk","attested":true)"));
  auto last = backend->requests("/device/register").back();
  EXPECT_NE(last.body.find(R"("attested":true)"), std::string::npos);
  EXPECT_NE(last.body.find(R"("label":"desk")"), std::string::npos);
}

TEST_F(Registration, AnswersWithoutAUsableIdGiveTheLocalIdAndExistingOnlyForTrue) {
  // The reply has no device_id, and its "existing" is a string. The command must then fall back to
  // the local id and to false.
  backend->enqueue("/device/register", json_reply(200, R"({"existing":"yes"})"));
  EXPECT_EQ(call_text("device_register_with_backend", register_args(backend->base_url())),
            R"({"deviceId":")" + device_id() + R"(","existing":false})");
  EXPECT_FALSE(backend->requests().at(0).header("Authorization")) << "no bearer cached";
  backend->enqueue("/device/register", json_reply(200, "not json"));
  // The added slash makes a new cache key. With the same address the call would be answered from
  // the cache and the broken reply would not be read.
  auto bad = call_text("device_register_with_backend", register_args(backend->base_url() + "/"));
  EXPECT_TRUE(bad.starts_with("error: device-register response parse: ")) << bad;
}

TEST_F(Registration, A401IsRepeatedOnceWithTheBearerSetMeanwhile) {
  HookClock clock;
  app().clock = &clock;
  // No bearer is cached at first, so the first request goes without one. The hook sets it at the
  // fourth sleep, 4 * 250 ms = 1 s, and the look that follows this sleep finds it.
  clock.on_sleep = [](Clock::Duration elapsed) {
    if (elapsed >= std::chrono::seconds(1) && !state::cached_user_bearer()) state::set_user_bearer("fresh");
  };
  backend->enqueue("/device/register", json_reply(401, R"({"error":"stale"})"));
  backend->enqueue("/device/register", json_reply(200, R"({"device_id":"d","existing":false})"));
  EXPECT_EQ(call_text("device_register_with_backend", register_args(backend->base_url())),
            R"({"deviceId":"d","existing":false})");
  auto sent = backend->requests("/device/register");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].header("Authorization"));
  EXPECT_EQ(sent[1].header("Authorization"), std::optional<std::string_view>("Bearer fresh"));
  // A 401 that the repeat mends is not a failure, so the hook is not called for it.
  EXPECT_TRUE(reports.empty());
  // The cache kept the key read at the start ("<no-token>"): the new bearer registers again.
  (void)call("device_register_with_backend", register_args(backend->base_url()));
  // Two requests came from the first call; the third shows that the entry stored under
  // "<no-token>" does not match the bearer "fresh".
  EXPECT_EQ(backend->count("/device/register"), 3u);
}

// With the same bearer throughout, the wait runs its full length, no second request goes out, and
// the 401 is reported once with its body.
TEST_F(Registration, A401WithAnUnchangedBearerEndsAfterFiveSecondsWithOneReport) {
  state::set_user_bearer("same");
  const auto start = clock_.monotonic();
  backend->enqueue("/device/register", json_reply(401, "nope"));
  EXPECT_EQ(call_text("device_register_with_backend", register_args(backend->base_url())),
            "error: device-register 401: nope");
  // Exact equality works because this clock is moved by the command's sleeps and not by real time:
  // 20 * 250 ms.
  EXPECT_EQ(clock_.monotonic() - start, std::chrono::seconds(5));
  EXPECT_EQ(backend->count("/device/register"), 1u);
  EXPECT_EQ(reports, (std::vector<std::pair<int, std::string>>{{401, "nope"}}));
  EXPECT_TRUE(events("device-register-completed").empty());

  // Other statuses report at once; a transport failure reports nothing.
  backend->enqueue("/device/register", json_reply(503, "down"));
  // The same address and bearer post again here, because the failed call before stored nothing in
  // the cache.
  EXPECT_EQ(call_text("device_register_with_backend", register_args(backend->base_url())),
            "error: device-register 503: down");
  EXPECT_EQ(reports.size(), 2u);
  // Nothing is expected to listen on port 1, so the send itself fails, and the command returns
  // before the place where failures are reported.
  auto cut = call_text("device_register_with_backend", register_args("http://127.0.0.1:1"));
  EXPECT_TRUE(cut.starts_with("error: device-register http: ")) << cut;
  EXPECT_EQ(reports.size(), 2u);
}

// Holds the first request open in the backend while three more callers queue up, then checks that
// they were served in the order they came.
TEST_F(Registration, ConcurrentCallsRunOneAtATimeInArrivalOrder) {
  state::set_user_bearer("b");
  auto gate = backend->enqueue_held("/device/register", json_reply(200, R"({"device_id":"one","existing":true})"));
  const std::string url = backend->base_url();
  std::string first, twin;
  std::thread a([&] { first = call_text("device_register_with_backend", register_args(url, R"(,"label":"A")")); });
  // Once the request has reached the backend, the first caller holds the registration lock, so
  // later callers can do nothing but wait.
  ASSERT_TRUE(gate->await_reached());
  std::thread b([&] { twin = call_text("device_register_with_backend", register_args(url, R"(,"label":"A")")); });
  // Each further thread is started after the one before it is counted as waiting. Without these
  // waits the scheduler would decide the arrival order, and the checks on the order of requests
  // would prove nothing.
  auto reg = registration_state(app());
  while (reg->lock.waiting() < 1) std::this_thread::yield();
  std::thread c([&] { (void)call("device_register_with_backend", register_args(url + "/", R"(,"label":"C")")); });
  while (reg->lock.waiting() < 2) std::this_thread::yield();
  std::thread d([&] { (void)call("device_register_with_backend", register_args(url + "//", R"(,"label":"D")")); });
  while (reg->lock.waiting() < 3) std::this_thread::yield();
  gate->open();
  for (auto* t : {&a, &b, &c, &d}) t->join();
  EXPECT_EQ(first, R"({"deviceId":"one","existing":true})");
  EXPECT_EQ(twin, first) << "the twin waited and answered from the cache";
  auto sent = backend->requests("/device/register");
  // Four calls, three requests. Had C gone before the twin, its entry would have replaced the
  // first one, and the twin would have had to post as well.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].body.find(R"("label":"C")"), std::string::npos) << "the third caller never overtakes the second";
  EXPECT_NE(sent[2].body.find(R"("label":"D")"), std::string::npos);
}

// ---------------------------------------------------------------- pool workers

class PoolWorker : public Registration {
 protected:
  void SetUp() override {
    Registration::SetUp();
    if (IsSkipped()) return;
    app().seams().configure_backend = [this](App&, const std::string& address) -> Result<void, std::string> {
      configured.push_back(address);
      return {};
    };
    ASSERT_TRUE(fs::ensure_directory(backend_url_path().parent_path(), 0700));
    // The blanks, the slash and the line feed around the address are there to be dealt with by the
    // reader: white space is trimmed and the slash is kept, as the addresses in `configured` show.
    ASSERT_TRUE(fs::write_atomic(backend_url_path(), "  " + backend->base_url() + "/ \n"));
  }
  // Serves as the backend's reply and as the expected command answer, compared as text, so its
  // member order must stay that of the written record.
  static constexpr const char* kOk =
      R"({"worker_id":"pw-1","existing":false,"user_key":"uk","jwt":"j","refresh_token":"r","jwt_expires_at":"2030-01-01T00:00:00Z","attestation_level":"software"})";
  std::vector<std::string> configured;
};

// The platform is sent in lower case, or as "unknown" when it is missing. The kind is "Mobile" for
// android and ios and "Unknown" for the other two cases, windows among them.
TEST_F(PoolWorker, PlatformAndKindFollowTheArgument) {
  struct Case {
    const char* args;
    const char* platform;
    const char* kind;
  } cases[] = {{R"({"platform":"Android"})", "android", "Mobile"},
               {R"({"platform":"windows","label":"x"})", "windows", "Unknown"},
               {R"({})", "unknown", "Unknown"},
               {R"({"platform":"iOS"})", "ios", "Mobile"}};
  for (const auto& c : cases) {
    backend->enqueue("/device/register-pool-worker", json_reply(200, kOk));
    // A new capture for each case, so the notice logged for iOS cannot be counted for another
    // platform.
    log::Capture logs;
    EXPECT_EQ(call_text("pool_worker_register", std::string(R"({"args":)") + c.args + "}"), kOk) << c.args;
    // Requests pile up over the loop, so the last one is the one this case sent.
    auto sent = backend->requests("/device/register-pool-worker").back();
    auto body = json::parse(sent.body).value();
    EXPECT_EQ(body.find("platform")->as_string(), c.platform);
    EXPECT_EQ(body.find("kind")->as_string(), c.kind);
    EXPECT_EQ(body.find("pubkey_b64")->as_string(), pubkey());
    EXPECT_EQ(body.find("cert_chain_b64"), nullptr) << "the desktop has no attestation";
    // No bearer is set in this test, and the request carries no Authorization header.
    EXPECT_FALSE(sent.header("Authorization"));
    EXPECT_EQ(logs.contains("App Attest unavailable on this build (attestation: unavailable on desktop)"),
              std::string(c.platform) == "ios");
  }
  // One entry for each of the four cases, so every accepted registration configured the backend
  // once.
  EXPECT_EQ(configured, std::vector<std::string>(4, backend->base_url() + "/"))
      << "configure_backend takes the address as read, trailing slash kept";
  EXPECT_EQ(fs::read_file(pool_worker_marker_path()).value(), "1");
}

TEST_F(PoolWorker, NothingLocalChangesBeforeTheBackendAccepts) {
  // The status is 200 but attestation_level is missing. Such a reply is refused as a whole, not
  // accepted with a gap.
  backend->enqueue("/device/register-pool-worker",
                   json_reply(200, R"({"worker_id":"w","existing":false,"user_key":"u","jwt":"j","refresh_token":"r","jwt_expires_at":"t"})"));
  auto r = call_text("pool_worker_register", R"({"args":{}})");
  EXPECT_TRUE(r.starts_with("error: pool-worker register: malformed response: missing field `attestation_level`")) << r;
  backend->enqueue("/device/register-pool-worker", json_reply(409, "taken"));
  EXPECT_EQ(call_text("pool_worker_register", R"({"args":{}})"), "error: pool-worker register: backend rejected (409): taken");
  // Checked after both the malformed and the rejected reply: neither has configured the backend or
  // written the marker.
  EXPECT_TRUE(configured.empty());
  EXPECT_FALSE(std::filesystem::exists(pool_worker_marker_path()));

  // A failed configuration is only logged: the answer and the marker stand.
  app().seams().configure_backend = [](App&, const std::string&) -> Result<void, std::string> {
    return fail(std::string("asset-sync state not initialised"));
  };
  // The reply is good this time, so the failing configure_backend is the one thing that goes
  // wrong.
  backend->enqueue("/device/register-pool-worker", json_reply(200, kOk));
  log::Capture logs;
  EXPECT_EQ(call_text("pool_worker_register", R"({"args":{}})"), kOk);
  EXPECT_TRUE(logs.contains("pool-worker register: failed to persist backend URL (non-fatal): asset-sync state not initialised"));
  EXPECT_TRUE(std::filesystem::exists(pool_worker_marker_path()));

  state::set_user_bearer("person");
  // Clearing drops the cached bearer together with the marker, even though this bearer was set by
  // the test and not by a registration.
  EXPECT_EQ(call_text("pool_worker_clear"), "null");
  EXPECT_FALSE(state::cached_user_bearer());
  EXPECT_FALSE(std::filesystem::exists(pool_worker_marker_path()));
  // The second clear finds neither bearer nor marker and still answers "null", so it can be
  // repeated freely.
  EXPECT_EQ(call_text("pool_worker_clear"), "null");
}

TEST_F(PoolWorker, RefreshAndSoftDelete) {
  const std::string refreshed = R"({"worker_id":"w","jwt":"j2","refresh_token":"r2","jwt_expires_at":"t"})";
  backend->enqueue("/device/refresh-pool-token", json_reply(200, refreshed));
  // The argument is named refreshToken on the command's side and refresh_token in the request
  // body. The token travels in that body, and no Authorization header is sent.
  EXPECT_EQ(call_text("pool_worker_refresh", R"({"args":{"refreshToken":"r1"}})"), refreshed);
  auto sent = backend->requests("/device/refresh-pool-token").at(0);
  EXPECT_EQ(sent.body, R"({"refresh_token":"r1"})");
  EXPECT_FALSE(sent.header("Authorization"));

  // A 404 counts as success for a deletion, whereas the 500 further down is returned as an error
  // with its body.
  backend->enqueue("/device/delete", json_reply(404, ""));
  EXPECT_EQ(call_text("device_soft_delete", R"({"args":{"deviceId":"a b/&?=#%+é","jwt":"jw"}})"), "null");
  auto del = backend->requests("/device/delete").at(0);
  EXPECT_EQ(del.method, "DELETE");
  // Characters with a meaning in a query are escaped, or "&" and "#" would cut the id short. The
  // space becomes %20 and a real plus %2B, and é is escaped as its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(del.target, "/device/delete?id=a%20b%2F%26%3F%3D%23%25%2B%C3%A9");
  // The bearer comes from the command's own jwt argument; no user bearer is set in this test.
  EXPECT_EQ(del.header("Authorization"), std::optional<std::string_view>("Bearer jw"));
  backend->enqueue("/device/delete", json_reply(500, "boom"));
  EXPECT_EQ(call_text("device_soft_delete", R"({"args":{"deviceId":"d","jwt":"jw"}})"),
            "error: device soft-delete: backend rejected (500): boom");

  // Without backend_url.txt the built-in address is used.
  std::filesystem::remove(backend_url_path());
  EXPECT_EQ(read_backend_url(app()), "https://deploy.quelvo.example");
}

}  // namespace
}  // namespace quelvo::app::commands
