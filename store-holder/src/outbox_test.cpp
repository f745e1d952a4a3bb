/*
 * Runs the event flush end to end, with a `Holder` on a temporary directory, an HTTP client and a
 * test gateway that records requests and plays back queued replies. The fixture opens the holder,
 * allows the gateway and fills the registry; the tests then flush and check the outcome, the
 * recorded requests, the pending count and the log. Time comes from a manual clock, so the hourly
 * log limit is tested without waiting.
 */
#include "quelvo/store_holder/outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "quelvo/base/json.h"
#include "quelvo/store_holder/registry.h"
#include "quelvo/testing/storage_gateway.h"
#include "test_support.h"

namespace quelvo::store_holder {
namespace {

using ::quelvo::testing::Reply;
using ::quelvo::testing::StorageGateway;
using testing::LogLines;
using testing::TempDir;

class Outbox : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gw = StorageGateway::start("tok");
    ASSERT_TRUE(gw.has_value()) << gw.error();
    gw_ = std::move(*gw);
    open(gw_->base_url());
  }
  void open(std::optional<std::string> base) {
    // Lets go of the previous holder first, so that two are not open on the same store directory
    // at once.
    holder_.reset();
    Config c = store_holder_config_new(dir_.path() / "store");
    c.log = log_;
    c.clock = &clock_;
    c.gateway_base = std::move(base);
    // Reads `bearer_` at the time of the call, so a test can remove or restore the token without
    // reopening the holder.
    c.session_tokens = [this]() -> std::optional<SessionTokens> {
      if (bearer_.empty()) return std::nullopt;
      return SessionTokens{bearer_, "worker"};
    };
    auto h = Holder::open(std::move(c));
    ASSERT_TRUE(h.has_value()) << h.error().message;
    holder_ = std::move(*h);
    log_->clear();  // the open's own warning (no gateway list) is not what these tests read
    // Allows the gateway's plain address after each open. Tests that need another list call
    // `allow` again afterwards.
    allow({gw_->base_url()});
  }
  void allow(std::vector<std::string> gateways) {
    holder_->with_state([&](StoreState& s) { s.policy.allowed_gateways = std::move(gateways); });
  }
  // Unacknowledged events, as the start-up pass records them.
  void record(int n) {
    holder_->with_state([&](StoreState& s) {
      for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(record_replica_event(s.registry, clock_, "missing", fmt::format("bafkunit{:04}", i), 100, false,
                                         std::nullopt, false));
      }
    });
  }
  std::uint64_t pending() {
    return holder_->with_state([](StoreState& s) { return pending_event_count(s.registry); });
  }
  // The flushes of a test share one gate, so a beacon message logged by one silences those of the
  // next until the clock moves.
  FlushOutcome flush(bool beacon) { return store_holder_flush_events(*holder_, client_, gate_, beacon); }
  std::vector<::quelvo::testing::RecordedRequest> pushes() const { return gw_->requests(); }

  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::unique_ptr<StorageGateway> gw_;
  // Declared after `clock_` and `dir_`, and therefore destroyed before the clock its config points
  // to and the directory it stores in.
  std::unique_ptr<Holder> holder_;
  std::string bearer_ = "tok";
  http::Client client_;
  IntervalGate gate_;
};

TEST_F(Outbox, NothingToSendMakesNoRequest) {
  EXPECT_EQ(flush(false), FlushOutcome{});
  bearer_.clear();
  // With an event queued and the beacon requested, the missing token is the one reason left for
  // not sending.
  record(1);
  EXPECT_EQ(flush(true), FlushOutcome{});
  bearer_ = "tok";
  // The token is back, so this time the missing gateway address alone holds the request.
  open(std::nullopt);
  EXPECT_EQ(flush(true), FlushOutcome{});
  EXPECT_TRUE(pushes().empty());
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(Outbox, GatewayOutsideTheAllowedListWarnsOnEveryFlush) {
  record(1);
  // An empty list refuses the gateway just as a list naming another one does. This warning
  // bypasses the hourly gate: two flushes at the same clock time give two lines.
  for (const auto& list : {std::vector<std::string>{}, std::vector<std::string>{"https://gw.example"}}) {
    allow(list);
    EXPECT_EQ(flush(true), FlushOutcome{});
  }
  EXPECT_EQ(log_->lines().size(), 2u);
  EXPECT_TRUE(log_->has("events: adres bramy spoza `allowed_gateways` — nie wysyłam"));
  EXPECT_TRUE(pushes().empty());
}

TEST_F(Outbox, BatchesStayWithinCountAndBytesAndCarryEveryEventOnce) {
  record(300);
  std::set<std::uint64_t> seen;
  // The round limit ends the loop if acknowledgements ever stop reducing the pending count.
  for (int round = 0; round < 20 && pending() > 0; ++round) {
    FlushOutcome out = flush(false);
    ASSERT_EQ(out.kind, FlushKind::sent);
    const auto req = pushes().back();
    EXPECT_LE(req.body.size(), kEventsBodyBudget);
    auto body = json::parse(req.body);
    ASSERT_TRUE(body.has_value());
    const auto& items = body->find("replica_events")->items();
    EXPECT_EQ(items.size(), out.count);
    EXPECT_LE(items.size(), kEventsPerPush);
    // `insert` reports false for a number already seen, so a resent event fails here. Together
    // with the final count of 300 this proves that each event went out exactly once.
    for (const auto& e : items) EXPECT_TRUE(seen.insert(e.find("seq")->as_number().as_u64().value()).second);
  }
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_EQ(flush(false), FlushOutcome{});

  const auto first = pushes().front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/i/holders/events");
  EXPECT_EQ(first.header("Authorization"), "Bearer tok");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  // Members are sorted inside an item, and the first recorded event has sequence number 1.
  EXPECT_THAT(first.body, ::testing::StartsWith(R"({"replica_events":[{"at":1700000000,"bytes":100,"cid":"bafkunit0000","kind":"missing","seq":1},)"));
}

TEST_F(Outbox, OnlyA2xxTakesTheBatch) {
  record(3);
  struct Case {
    int status;
    std::string body;
  } refusals[] = {{400, R"({"error":"replica_events empty"})"}, {500, ""}, {302, ""}, {308, ""}};
  for (const auto& k : refusals) {
    gw_->enqueue(Reply{.status = k.status, .body = k.body});
    EXPECT_EQ(flush(false), (FlushOutcome{FlushKind::failed, 0})) << k.status;
    EXPECT_TRUE(log_->has(fmt::format("events: brama odmówiła ({}) — zostawiam w kolejce", k.status)));
    EXPECT_EQ(pending(), 3u);
  }
  gw_->enqueue(Reply{.status = 204});
  // Asking for a beacon while events are pending sends the ordinary batch, which announces
  // presence as well.
  EXPECT_EQ(flush(true), (FlushOutcome{FlushKind::sent, 3}));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(Outbox, BareBeacon) {
  // A bare beacon that gets through counts as sent, with 0 events.
  EXPECT_EQ(flush(true), (FlushOutcome{FlushKind::sent, 0}));
  EXPECT_EQ(pushes().back().body, R"({"replica_events":[]})");

  gw_->enqueue(Reply{.status = 400, .body = R"({"error":"replica_events must not be empty"})"});
  EXPECT_EQ(flush(true), (FlushOutcome{FlushKind::beacon_tolerated, 0}));
  EXPECT_TRUE(log_->has("events: beacon obecności — brama nie zna jeszcze pustej listy (400)"));

  // One message an hour, shared by the beacon's three messages.
  log_->clear();
  // The tolerated 400 above has taken this hour's slot, so these three refusals leave the log
  // empty although each still returns `failed`.
  for (int i = 0; i < 3; ++i) gw_->enqueue(Reply{.status = 500});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(flush(true), (FlushOutcome{FlushKind::failed, 0}));
  EXPECT_TRUE(log_->lines().empty());
  // Exactly one interval is enough, because the gate compares with `>=`.
  clock_.advance(std::chrono::seconds(3600));
  gw_->enqueue(Reply{.status = 500});
  EXPECT_EQ(flush(true), (FlushOutcome{FlushKind::failed, 0}));
  EXPECT_THAT(log_->lines(), ::testing::ElementsAre("warn events: beacon obecności odrzucony (500)"));
}

TEST_F(Outbox, NoAnswerKeepsTheEvents) {
  record(2);
  // Stops the gateway but leaves its address configured and allowed, so the flush passes the
  // earlier checks and fails on the connection itself.
  gw_.reset();
  EXPECT_EQ(flush(false), (FlushOutcome{FlushKind::failed, 0}));
  EXPECT_TRUE(log_->has("events: brak łączności z bramą — zostawiam w kolejce"));
  EXPECT_EQ(pending(), 2u);
}

TEST_F(Outbox, TrailingSlashesOfTheBase) {
  // The allowed list holds the address without slashes, so the gateway check has to accept this
  // spelling too before the path is built.
  open(gw_->base_url() + "///");
  EXPECT_EQ(flush(true).kind, FlushKind::sent);
  EXPECT_EQ(pushes().back().target, "/i/holders/events");
}

TEST(BodyMentionsReplicaEvents, CaseSensitiveAnywhere) {
  EXPECT_TRUE(body_mentions_replica_events("x replica_events y"));
  EXPECT_FALSE(body_mentions_replica_events("REPLICA_EVENTS"));
}

}  // namespace
}  // namespace quelvo::store_holder
