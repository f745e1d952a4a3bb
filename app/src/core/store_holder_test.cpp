// The holder inside the application, against the storage gateway stand-in,
// on a manual clock that only the test moves.
#include "core/store_holder.h"

#include <gtest/gtest.h>
#include <quelvo/base/http.h>
#include <quelvo/base/log.h>
#include <quelvo/store_holder/cid.h>
#include <quelvo/store_holder/device_facts.h>
#include <quelvo/store_holder/registry.h>
#include <quelvo/store_holder/store.h>
#include <quelvo/testing/storage_gateway.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace quelvo::app::core {
namespace {

namespace fsys = std::filesystem;
namespace sh = store_holder;
using namespace std::chrono_literals;

// Real-time polling only gives the workers time to act; nothing is timed.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  // The limit is measured on the real steady clock, not on the manual one. It bounds only a
  // failing wait, since a condition that comes true returns at once.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final 5 ms sleep
  // still counts.
  return cond();
}

// Owns a fresh directory for the length of a test and removes it with its contents at the end.
struct TempDir {
  fsys::path path;
  TempDir() {
    // A writable array rather than a string literal, because mkdtemp replaces the six X characters
    // in place and returns the same buffer.
    char t[] = "/tmp/quelvo-holder-app-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
};

// ------------------------------------------------------------ facts

TEST(HolderFacts, ThePreferenceDecidesOverTheLinkCost) {
  using M = sh::LinkMetered;
  using S = sh::LinkMeteredSource;
  using P = LinkMeteredOverride;
  struct Case {
    P preference;
    LinkCost cost;
    M metered;
    S source;
  };
  // A metered or unmetered preference wins even over a measured cost that says the opposite, and
  // the source becomes user. With automatic, both the cost and its source pass through unchanged.
  const Case cases[] = {
      {P::metered, {M::no, S::measured}, M::yes, S::user},
      {P::metered, {M::unknown, S::unknown}, M::yes, S::user},
      {P::unmetered, {M::yes, S::measured}, M::no, S::user},
      {P::automatic, {M::yes, S::measured}, M::yes, S::measured},
      {P::automatic, {M::no, S::measured}, M::no, S::measured},
      {P::automatic, {M::unknown, S::unknown}, M::unknown, S::unknown},  // unknown cost or a failed query
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", link_metered_override_text(c.preference), sh::link_metered_text(c.cost.metered)));
    sh::DeviceFacts f = facts_from(FactsReadings{c.preference, PowerState{true, true}, c.cost, "wifi"}, 42);
    EXPECT_EQ(f.link_metered, c.metered);
    EXPECT_EQ(f.link_metered_source, c.source);
    EXPECT_TRUE(f.on_battery && f.battery_low);
    EXPECT_EQ(f.network_type, "wifi");
    // The 10 GiB ceiling in bytes: 10 * 1024 * 1024 * 1024.
    EXPECT_EQ(f.max_storage_bytes, 10737418240ULL);
    EXPECT_TRUE(f.background_execution_supported);
    EXPECT_EQ(f.free_bytes, 42u);
  }
}

TEST(HolderFacts, TheLineComesOnTheFirstPassAndOnAChangeButNotForFreeBytes) {
  sh::DeviceFacts a = facts_from(FactsReadings{}, 100);
  EXPECT_TRUE(facts_line_due(std::nullopt, a));
  sh::DeviceFacts b = a;
  // From 100 down to 5 with everything else equal: free space moves all the time, so it must not
  // bring a line on its own.
  b.free_bytes = 5;
  EXPECT_FALSE(facts_line_due(a, b));
  b.network_type = "ethernet";
  EXPECT_TRUE(facts_line_due(a, b));
  // Start again from the first facts, so that the next check differs from them in a single field.
  b = a;
  b.battery_low = true;
  EXPECT_TRUE(facts_line_due(a, b));
  b = a;
  b.link_metered_source = sh::LinkMeteredSource::user;
  EXPECT_TRUE(facts_line_due(a, b));
  EXPECT_EQ(facts_line(a),
            "store: device facts — network=unknown, metered=unknown (unknown), on_battery=false, battery_low=false, "
            "free_bytes=100");
  EXPECT_EQ(facts_line(facts_from(FactsReadings{}, std::nullopt)).substr(facts_line(a).size() - 3), "core");
}

TEST(HolderFacts, FreeBytesComeFromTheNearestExistingAncestor) {
  TempDir d;
  std::vector<fsys::path> asked;
  auto ok = [&](const fsys::path& p) -> Result<std::uint64_t, int> {
    asked.push_back(p);
    return 7;
  };
  // The three levels below the temporary directory do not exist, so the search climbs from "store"
  // to d.path. The recorded calls show that the query is made once, on the existing directory, and
  // not on the missing ones.
  EXPECT_EQ(free_bytes_near(d.path / "state" / "data" / "store", ok), 7u);
  EXPECT_EQ(asked, (std::vector<fsys::path>{d.path}));

  log::Capture logs;
  // The folder is found but its query fails, which must give an absent value and one warning
  // naming the ancestor that was asked, not the missing "store" below it.
  auto failing = [](const fsys::path&) -> Result<std::uint64_t, int> { return fail(EACCES); };
  EXPECT_EQ(free_bytes_near(d.path / "store", failing), std::nullopt);
  EXPECT_EQ(logs.messages(kStoreHolderTarget),
            (std::vector<std::string>{fmt::format(
                "store: statvfs failed for {} (os error {}) — free space stays unknown", d.path.string(), EACCES)}));
  // A relative path has no root to end at, so the climb can run out of ancestors. This relies on
  // the working directory having no entry called "relative".
  EXPECT_EQ(free_bytes_near("relative/none", ok), std::nullopt) << "no ancestor: absent without a word";
}

// ------------------------------------------------------------ start

class HolderInApp : public ::testing::Test {
 protected:
  // Fills the environment but starts nothing. Each test calls store_holder_start itself, which
  // lets it replace a setting or a function first, as the gateway and relay failure tests do.
  void SetUp() override {
    auto gw = testing::StorageGateway::start("session-bearer");
    ASSERT_TRUE(gw) << gw.error();
    gw_ = std::move(*gw);
    env_.local_data_dir = [this]() -> Result<fsys::path, std::string> { return dir_.path / "local"; };
    env_.gateway_base = gw_->base_url();
    env_.link_metered_override = [] { return LinkMeteredOverride::automatic; };
    env_.power_status = [] { return PowerState{}; };
    env_.link_cost = [] { return LinkCost{}; };
    env_.network_type = [] { return std::string("ethernet"); };
    env_.free_bytes = sh::free_bytes_of;
    env_.session_tokens = []() -> std::optional<sh::SessionTokens> { return sh::SessionTokens{"session-bearer", "w-1"}; };
    // Collects every call instead of keeping the last one, so the size of extras_ tells how often
    // a relay was handed to the session.
    env_.set_session_extras = [this](json::Value v) {
      std::lock_guard lock(mu_);
      extras_.push_back(std::move(v));
    };
    env_.listen = [](std::shared_ptr<sh::StoreRelayTarget> t, std::string token) {
      return sh::store_loopback_listen(std::move(t), std::move(token));
    };
    env_.clock = clock_;
  }
  // Runs after the test body, when the body's own shared_ptr to the state is already gone, and
  // before the members are destroyed, so the gateway and the directory are still there while the
  // state goes.
  void TearDown() override {
    // Dropping the state closes the wake channel: the presence worker ends.
    state_.reset();
  }

  // The gateway as the network's policy names it: only then does the holder push.
  void allow_gateway() {
    state_->get()->holder->with_state([&](sh::StoreState& s) { s.policy.allowed_gateways = {gw_->base_url()}; });
  }
  // Lets the presence worker take its wake and start its one-second sleep
  // before the test moves the clock.
  void wake_taken(StoreHolderState& state, std::size_t sent) {
    // A taken wake lowers the count by one: after 20 sends the worker holds one and 19 stay
    // pending. They stay there because the worker's one-second wait runs on the manual clock,
    // which has not moved yet.
    ASSERT_TRUE(eventually([&] { return state.wake->pending() == sent - 1; }));
    // The count drops before the worker has begun its sleep. Moving the clock in that gap could
    // put the sleep's deadline a second too late.
    std::this_thread::sleep_for(50ms);
  }
  // Beacons and pushes after an op go to the same target, so this counts both, refused ones
  // included. Tests tell them apart by the clock time at which the count grows.
  std::size_t event_posts() const {
    std::size_t n = 0;
    for (const auto& r : gw_->requests())
      if (r.target == "/i/holders/events") ++n;
    return n;
  }
  // A unit held by the holder, its "stored" event pending for the gateway.
  std::string hold(sh::Holder& h, const std::string& bytes) {
    // The unit's identifier is computed from its bytes, so the file lands at the path the holder
    // derives from the same identifier.
    sh::UnitTree t;
    t.feed(bytes);
    sh::Cid c = std::move(t).finish().value();
    std::string text = sh::cid_format(c);
    h.with_state([&](sh::StoreState& s) {
      fsys::create_directories(sh::unit_path(s.root, c).parent_path());
      // The stream is a temporary, closed at the end of this statement, so the bytes are written
      // out before the registry records the unit as stored.
      std::ofstream(sh::unit_path(s.root, c), std::ios::binary) << bytes;
      EXPECT_TRUE(sh::record_replica_event(s.registry, *clock_, "stored", text, bytes.size(), false,
                                           sh::Temperature::hot, false));
    });
    return text;
  }

  // Leaked: detached workers may still read it after a test ends.
  ManualClock* clock_ = new ManualClock(ManualClock::WallTime(std::chrono::seconds(1'700'000'000)), false);
  // Declared before the gateway and the state, so it is destroyed after them and the directory
  // outlives what uses it.
  TempDir dir_;
  std::unique_ptr<testing::StorageGateway> gw_;
  HolderEnvironment env_;
  Slot<sh::StoreRelayTarget> target_;
  // Wrapped in an optional so that TearDown can destroy the slot itself, and built in place so
  // that every test begins with an existing but empty slot.
  std::optional<Slot<StoreHolderState>> state_{std::in_place};
  std::mutex mu_;
  std::vector<json::Value> extras_;
};

TEST_F(HolderInApp, StartsOnceHandsTheRelayToTheSessionAndGuardsIt) {
  log::Capture logs;
  store_holder_start(env_, target_, *state_);
  auto state = state_->get();
  ASSERT_TRUE(state) << "holder not started";
  ASSERT_TRUE(state->relay);
  ASSERT_TRUE(target_.get());
  EXPECT_EQ(state->folder, dir_.path / "local" / "store");

  store_holder_start(env_, target_, *state_);
  EXPECT_EQ(state_->get(), state) << "a second start leaves the one holder";
  ASSERT_EQ(extras_.size(), 1u) << "and one relay";
  // A reference into extras_, taken after the second start: another push_back could move the
  // elements and leave it dangling.
  const auto& members = extras_[0].members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "storePort");
  EXPECT_EQ(members[1].key, "storeToken");
  EXPECT_EQ(json::write(members[0].value), std::to_string(state->relay->port()));
  const std::string token = members[1].value.as_string();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token, state->relay->token());

  http::Client client;
  const std::string url = fmt::format("http://127.0.0.1:{}/declaration", state->relay->port());
  auto with = client.send(http::Request{"GET", url, {{"Authorization", "Bearer " + token}}});
  // The same request without the header, to show that the relay checks the token even for a caller
  // on the loopback address.
  auto without = client.send(http::Request{"GET", url});
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->status, 200);
  EXPECT_NE(with->body.find("quelvo-store-holder/0.1.0"), std::string::npos) << with->body;
  EXPECT_EQ(without->status, 401);

  auto lines = logs.messages(kStoreHolderTarget);
  ASSERT_GE(lines.size(), 3u);
  // The preference line must come first. The other two are searched for, which leaves their
  // position among the remaining lines open.
  EXPECT_EQ(lines[0], "store: link cost preference = auto (settings key `network.linkMetered`)");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "store: presence beacon every 900s (first in 60s; storage is automatic, no switch), events flushed "
                      "1s after each op"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      fmt::format("store: holder open at {} (loopback 127.0.0.1:{}; storage on, automatic, device "
                                  "ceiling 10 GiB)",
                                  state->folder.string(), state->relay->port())),
            lines.end());
}

TEST_F(HolderInApp, BeaconsComeAt60SecondsThenEvery900) {
  store_holder_start(env_, target_, *state_);
  ASSERT_TRUE(state_->get());
  allow_gateway();
  clock_->advance(59s);
  // Real time for the worker to push too early if it were going to; without this pause the zero
  // below would prove nothing.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(event_posts(), 0u);
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return event_posts() == 1; }));
  // The clock now stands at 60 + 899 = 959 s, one second short of the second beacon at 960 s.
  clock_->advance(899s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(event_posts(), 1u);
  clock_->advance(1s);
  EXPECT_TRUE(eventually([&] { return event_posts() == 2; }));
}

TEST_F(HolderInApp, ABurstOfOpsIsOnePushAndAnAcceptedPushMovesTheBeacon) {
  store_holder_start(env_, target_, *state_);
  auto state = state_->get();
  ASSERT_TRUE(state);
  allow_gateway();
  hold(*state->holder, "alpha");
  // Deletes of no units change nothing held and serve to send twenty wakes. Each has its own
  // op_id, d0 to d19.
  for (int i = 0; i < 20; ++i)
    state->endpoint->op(fmt::format(R"({{"kind":"delete","op_id":"d{}","units":[]}})", i));
  wake_taken(*state, 20);
  EXPECT_EQ(event_posts(), 0u) << "the push waits a second";
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return event_posts() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(event_posts(), 1u) << "twenty wakes, one push";
  // The accepted push at 1 s moved the beacon from 60 s to 901 s.
  clock_->advance(59s);
  // At 60 s two mistakes would show as a second post: a beacon left at its first time, or one of
  // the nineteen other wakes surviving the push and starting its own.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(event_posts(), 1u);
  // 1 + 59 + 841 = 901 s, which is 900 s after the accepted push.
  clock_->advance(841s);
  EXPECT_TRUE(eventually([&] { return event_posts() == 2; }));
}

TEST_F(HolderInApp, ARefusedPushLeavesTheBeaconWhereItWas) {
  store_holder_start(env_, target_, *state_);
  auto state = state_->get();
  ASSERT_TRUE(state);
  allow_gateway();
  hold(*state->holder, "beta");
  testing::Reply refused;
  refused.status = 503;
  // Queued before the op, so the push at 1 s is the request that receives the 503.
  gw_->enqueue(refused);
  state->endpoint->op(R"({"kind":"delete","op_id":"d","units":[]})");
  wake_taken(*state, 1);
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return event_posts() == 1; }));
  // 1 + 59 = 60 s. The refused push already counted as the first post, so the beacon makes the
  // second.
  clock_->advance(59s);
  EXPECT_TRUE(eventually([&] { return event_posts() == 2; })) << "the beacon is still due at 60 s";
}

TEST_F(HolderInApp, AFailedOpenLeavesNoHolderAndNoExtras) {
  // A plain file named "local" makes it impossible to create "local/store" beneath it, whatever
  // the permissions of the user running the test.
  std::ofstream(dir_.path / "local") << "a file where the folder should be";
  log::Capture logs;
  store_holder_start(env_, target_, *state_);
  EXPECT_FALSE(state_->get());
  EXPECT_FALSE(target_.get());
  EXPECT_TRUE(extras_.empty());
  bool found = false;
  // Only the start and the end of the message are compared, since the reason between them is the
  // system's own error text.
  for (const auto& r : logs.records())
    if (r.level == log::Level::error &&
        r.message.starts_with(fmt::format("store: Holder::open({}) failed: ", (dir_.path / "local" / "store").string())) &&
        r.message.ends_with("; this device holds nothing"))
      found = true;
  EXPECT_TRUE(found);
}

// The holder's own warning reaches the application log, once, at warning level.
TEST_F(HolderInApp, AGatewaySettingThatIsNoOriginLeavesTheHolderWithoutAListAndSaysSoOnce) {
  const std::string warning =
      "store: most nie ustawił `Config::allowed_gateways` — polityka z drutu nie ma lokalnej poręczy bram (§12)";
  // Keeps the warnings under the holder's target in order. Comparing the whole vector then fails
  // on a repeated warning as well as on a missing one.
  auto warnings = [](const log::Capture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.target == kStoreHolderTarget && r.level == log::Level::warn) out.push_back(r.message);
    return out;
  };
  env_.gateway_base = "ftp://gw.example";
  log::Capture logs;
  store_holder_start(env_, target_, *state_);
  ASSERT_TRUE(state_->get()) << "the holder runs without a gateway";
  EXPECT_EQ(warnings(logs), std::vector<std::string>{warning});
}

TEST_F(HolderInApp, ARelayThatCannotBindGivesItsWarningAndNoExtras) {
  // Stands in for a bind that fails, so no port has to be occupied. Its text must appear unchanged
  // inside the warning checked below.
  env_.listen = [](std::shared_ptr<sh::StoreRelayTarget>, std::string) -> Result<std::unique_ptr<sh::LoopbackRelay>, std::string> {
    return fail(std::string("bind 127.0.0.1:0: Address already in use (os error 98)"));
  };
  log::Capture logs;
  store_holder_start(env_, target_, *state_);
  ASSERT_TRUE(state_->get()) << "the holder runs without its relay";
  EXPECT_FALSE(state_->get()->relay);
  EXPECT_TRUE(extras_.empty());
  EXPECT_TRUE(logs.contains("store: loopback bind failed: bind 127.0.0.1:0: Address already in use (os error 98); the "
                            "bundle will see no __quelvo.store"));
}

TEST_F(HolderInApp, ThePurgeCancelsAnUploadInFlight) {
  store_holder_start(env_, target_, *state_);
  auto state = state_->get();
  ASSERT_TRUE(state);
  std::string cid = hold(*state->holder, std::string(4096, 'u'));
  allow_gateway();
  testing::Reply slow;
  slow.delay_before_head = 60s;  // the gateway sits on the upload
  gw_->enqueue(slow);
  // The op blocks until the upload ends, so it runs on its own thread while the test thread
  // purges. If an assertion returns early, the future's destructor still waits for that thread,
  // which keeps the captured locals alive.
  auto answer = std::async(std::launch::async, [&] {
    return state->endpoint->op(fmt::format(
        R"({{"kind":"retrieve","op_id":"r1","units":["{}"],"sink":{{"url":"{}","token":"session-bearer"}}}})", cid,
        gw_->base_url()));
  });
  // The purge must come after the request has reached the gateway; earlier, it would cancel an op
  // that had not begun its upload.
  ASSERT_TRUE(eventually([&] { return !gw_->requests().empty(); }));
  log::Capture logs;
  EXPECT_EQ(store_holder_account_purge(*state_), state->folder);
  EXPECT_TRUE(logs.contains(
      fmt::format("account_purge_local: store holder cancelled; {} goes with the account", state->folder.string())));
  // The answer still arrives as a normal reply to the op, with the cancellation given as its
  // reason.
  std::string text = answer.get();
  EXPECT_NE(text.find("\"reason\":\"cancelled\""), std::string::npos) << text;
}

// Uses no fixture, because an empty slot is the whole setup. An application whose holder never
// opened must be able to purge and exit without a log line.
TEST(HolderInAppWithout, PurgeAndExitDoNothingWithoutAHolder) {
  Slot<StoreHolderState> none;
  log::Capture logs;
  EXPECT_EQ(store_holder_account_purge(none), std::nullopt);
  store_holder_exit(none);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace quelvo::app::core
