// The user bearer commands, the epoch fetch against the task broker's
// stand-in, and the first half's commands, through the dispatcher.
#include <quelvo/base/log.h>
#include <quelvo/testing/task_broker.h>

#include <atomic>

#include "commands/identity_test_app.h"

namespace quelvo::app::commands {
namespace {

using testing_support::IdentityAppTest;
using testing_support::jwt_with;

// Swaps the seams for counters, so what a new bearer sets off can be counted without a real
// channel. The counters are atomic because the re-dial arrives from a background thread while the
// test reads them.
class BearerCommands : public IdentityAppTest {
 protected:
  void SetUp() override {
    IdentityAppTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so it has to be checked
    // again before app() is used.
    if (IsSkipped()) return;
    // Read on each call, so a test can flip source_up midway: false leads a changed bearer to the
    // watchdog, true to the re-dial.
    app().seams().ws_source_is_up = [this](App&) { return source_up.load(); };
    app().seams().auth_token_ws_reconfigure = [this](App&) { ++redials; };
    app().seams().start_ws_watchdog = [this](App&) { ++watchdogs; };
  }
  std::string set(const std::string& token) {
    return call_text("auth_set_token", json::write(json::Value::object().set("token", json::Value::from_string(token))));
  }
  std::atomic<bool> source_up{false};
  std::atomic<int> redials{0}, watchdogs{0};
};

TEST_F(BearerCommands, ABlankTokenIsRefusedAndLeavesTheCacheAsItWas) {
  EXPECT_EQ(set("held"), "null");
  // Each blank form must fail with the same text, and the read after the loop shows that none of
  // them displaced "held".
  for (const char* blank : {"", "   ", "\t\n", "\xE2\x80\x83"})  // an em space is white space too
    EXPECT_EQ(set(blank), "error: auth_set_token: empty token") << blank;
  EXPECT_EQ(call_text("auth_get_token"), R"("held")");
}

TEST_F(BearerCommands, AnEarlierExpiryIsIgnoredAndOnlyAChangeRedials) {
  // The expiries are one second apart, which puts the comparison right at its edge.
  const std::string later = jwt_with(R"({"exp":2000})"), earlier = jwt_with(R"({"exp":1999})");
  log::Capture logs;
  EXPECT_EQ(set("  " + later + "\xC2\xA0"), "null");  // trimmed, no-break space included
  EXPECT_EQ(call_text("auth_get_token"), json::quote(later));
  // The logged length counts the bytes received before trimming: two leading spaces plus the two
  // UTF-8 bytes of the no-break space make the 4.
  EXPECT_TRUE(logs.contains("auth-token: user JWT cached (" + std::to_string(later.size() + 4) + " chars, changed=true)"));
  EXPECT_EQ(watchdogs.load(), 1) << "no source: the watchdog, not a re-dial";
  // An ignored bearer still answers null, not an error; only the log and the unchanged cache tell
  // it from an accepted one.
  EXPECT_EQ(set(earlier), "null");
  EXPECT_EQ(call_text("auth_get_token"), json::quote(later));
  EXPECT_TRUE(logs.contains("auth-token: ignoring a bearer that expires before the one already cached"));
  source_up = true;
  EXPECT_EQ(set(later), "null");
  EXPECT_TRUE(logs.contains("changed=false"));
  // Equal expiry is not earlier, so this token replaces the cached one; the extra member only
  // makes its text differ.
  const std::string same_exp = jwt_with(R"({"exp":2000,"v":2})");
  EXPECT_EQ(set(same_exp), "null");
  // The re-dial runs off this thread, so the test polls for up to 2000 × 5 ms = 10 s and leaves at
  // the first count.
  for (int i = 0; i < 2000 && redials.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(redials.load(), 1) << "one change, one re-dial in the background";
  EXPECT_EQ(watchdogs.load(), 1);

  EXPECT_EQ(call_text("auth_has_token"), "true");
  logs.clear();
  EXPECT_EQ(call_text("auth_clear_token"), "null");
  // Clearing an already empty cache succeeds too and logs its line again.
  EXPECT_EQ(call_text("auth_clear_token"), "null");
  EXPECT_EQ(logs.messages(kAuthTokenTarget),
            (std::vector<std::string>{"auth-token: bearer cleared", "auth-token: bearer cleared"}));
  EXPECT_EQ(call_text("auth_has_token"), "false");
  EXPECT_EQ(call_text("auth_get_token"), "null");
}

TEST_F(BearerCommands, WithoutBundleDeliveryTheSeamsAnswerAsItWouldUnsetUp) {
  // Built fresh, because the fixture's own seams may have been replaced; these are the answers
  // given while the asset-sync state is absent.
  Seams defaults = default_seams();
  EXPECT_FALSE(defaults.ws_source_is_up(app()));
  EXPECT_EQ(defaults.configure_backend(app(), "https://x").error(), "asset-sync state not initialised");
  log::Capture logs;
  // This seam returns nothing, so its failure can be observed only in the log.
  defaults.auth_token_ws_reconfigure(app());
  EXPECT_TRUE(logs.contains("auth-token: WS reconfigure failed: asset-sync state not initialised"));
  EXPECT_TRUE(defaults.remove_host_session_files(app()).empty());
}

TEST_F(BearerCommands, TheFirstHalfStillAnswersThroughTheDispatcher) {
  EXPECT_EQ(call_text("secrets_get", R"({"key":"device.id"})"),
            "error: secure-store: keystore operation refused: get: 'device.id' is reserved for the device identity");
  EXPECT_EQ(call_text("secrets_set", R"({"key":"fixture.k","value":"v 1"})"), "null");
  EXPECT_EQ(call_text("secrets_get", R"({"key":"fixture.k"})"), R"("v 1")");
  EXPECT_EQ(call_text("secrets_delete", R"({"key":"fixture.k"})"), "null");
  auto id = json::parse(call_text("device_get_identity")).value();
  ASSERT_TRUE(id.is_object());
  // Members are checked by position, so the order in the answer matters as well as the names.
  EXPECT_EQ(id.members().at(0).key, "deviceId");
  EXPECT_EQ(id.members().at(1).key, "pubkeyB64");
}

// ---------------------------------------------------------------- epoch

class Epoch : public IdentityAppTest {
 protected:
  void SetUp() override {
    IdentityAppTest::SetUp();
    if (IsSkipped()) return;
    broker = std::move(quelvo::testing::TaskBroker::start().value());
  }
  // The default token starts with a space on purpose: the header check expects "Bearer  t" with
  // two spaces, which shows that the token is sent untrimmed.
  std::string fetch(const std::string& base, const std::string& token = " t") {
    return call_text("epoch_fetch", json::write(json::Value::object()
                                                    .set("baseUrl", json::Value::from_string(base))
                                                    .set("token", json::Value::from_string(token))));
  }
  static quelvo::testing::Reply reply(int status, std::string body) {
    quelvo::testing::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  // Drops the connection instead of answering, which the client sees as a transport failure and
  // not as a status.
  static quelvo::testing::Reply cut() {
    quelvo::testing::Reply r;
    r.drop = true;
    return r;
  }
  std::unique_ptr<quelvo::testing::TaskBroker> broker;
};

TEST_F(Epoch, OnlyTransportFailuresAreTriedAgain) {
  broker->enqueue("/v1/me/epoch", cut());
  broker->enqueue("/v1/me/epoch", reply(200, R"({"epoch":7})"));
  auto start = clock_.monotonic();
  // The two trailing slashes must vanish before the path is joined; the target recorded for the
  // second request confirms it.
  EXPECT_EQ(fetch(broker->base_url() + "//"), R"({"epoch":7})");
  const auto waited = clock_.monotonic() - start;
  // One failure means one wait, of 150 to 299 ms, before the second attempt.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LE(waited, std::chrono::milliseconds(299));
  auto sent = broker->requests("/v1/me/epoch");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/v1/me/epoch");
  EXPECT_EQ(sent[1].header("Authorization"), std::optional<std::string_view>("Bearer  t"));

  auto status = reply(500, "{}");
  status.close = true;  // the cuts below then meet fresh connections, which no client retries on its own
  broker->enqueue("/v1/me/epoch", status);
  EXPECT_EQ(fetch(broker->base_url()), "error: HTTP 500");
  EXPECT_EQ(broker->requests("/v1/me/epoch").size(), 3u) << "a status is never repeated";

  for (int i = 0; i < 3; ++i) broker->enqueue("/v1/me/epoch", cut());
  start = clock_.monotonic();
  auto three = fetch(broker->base_url());
  EXPECT_TRUE(three.starts_with("error: transport: ") && three.ends_with(" (after 3 attempts)")) << three;
  // Three attempts have two waits between them: 150 to 299 ms, then 300 to 599 ms, so together 450
  // to 898 ms.
  EXPECT_GE(clock_.monotonic() - start, std::chrono::milliseconds(450));
  EXPECT_LE(clock_.monotonic() - start, std::chrono::milliseconds(898));
  // The running total is 2 requests from the first fetch, 1 for the status 500 and 3 for the cuts.
  EXPECT_EQ(broker->requests("/v1/me/epoch").size(), 6u);
}

TEST_F(Epoch, BodiesPassThroughUnchangedOrAreRefused) {
  struct Case {
    const char* body;
    const char* answer;
  } cases[] = {{"[1,\"a\"]", "[1,\"a\"]"}, {"42", "42"}, {"\"x\"", "\"x\""}};
  for (const auto& c : cases) {
    broker->enqueue("/v1/me/epoch", reply(200, c.body));
    EXPECT_EQ(fetch(broker->base_url()), c.answer);
  }
  // An empty body with status 200 is reported as a body error, apart from transport and status
  // errors.
  broker->enqueue("/v1/me/epoch", reply(200, ""));
  auto empty = fetch(broker->base_url());
  EXPECT_TRUE(empty.starts_with("error: body: ")) << empty;
}

}  // namespace
}  // namespace quelvo::app::commands
