#include "core/fenrow/channel.h"

#include <gtest/gtest.h>
#include <quelvo/base/log.h>
#include <quelvo/testing/http_server.h>
#include <quelvo/testing/task_broker.h>

#include <fstream>
#include <thread>

#include "core/compute_testing.h"
#include "core/fenrow/policy.h"

namespace quelvo::app::core::fenrow {
namespace {

using namespace std::chrono_literals;
using quelvo::testing::Reply;

constexpr const char* kTicket = "/api/device/worker/signal-ticket";

// The API stand-in for the ticket, an https stand-in for the stream, and the
// channel's loop on its own thread over a clock the test moves.
class Channel : public ::testing::Test {
 protected:
  Channel()
      : clock(ManualClock::WallTime(std::chrono::seconds(1'700'000'000)), false),
        api(*quelvo::testing::TaskBroker::start()),
        f(clock, api->base_url()) {
    f.set_session(std::nullopt, R"({"workerId":"w-1"})");
    stream_server = *quelvo::testing::HttpServer::start_tls({"sig.localhost"});
    ca = f.root() / "ca.pem";
    std::ofstream(ca) << stream_server->certificate_pem();
    LeaseDeps d;
    d.compute = f.shared();
    d.user_bearer = [] { return std::optional<std::string>("b-1"); };
    d.base_url = [this] { return api->base_url(); };
    d.random = [] { return 0.5; };
    d.poke_runtime_watch = [this] { ++pokes; };
    lease = std::make_shared<LeaseState>(std::move(d));
  }
  ~Channel() override {
    stop = true;
    if (loop.joinable()) {
      while (!finished) {
        clock.advance(1s);
        std::this_thread::sleep_for(1ms);
      }
      loop.join();
    }
  }
  void start(bool trust_stand_in = true) {
    ChannelSettings s;
    s.service_domain = "localhost";
    if (trust_stand_in) s.ca_file = ca.string();
    s.loopback_hosts = {"sig.localhost"};
    s.stopping = [this] { return stop.load(); };
    loop = std::thread([this, s] {
      signal_channel_loop(lease, s);
      finished = true;
    });
  }
  void ticket(std::int64_t exp_in = 7200) {
    Reply r;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = R"({"ticket":"tk","url":")" + stream_server->url("/s") + R"(","exp":)" +
             std::to_string(clock.unix_seconds() + exp_in) + "}";
    api->enqueue(kTicket, r);
  }
  static Reply events(std::string content_type, std::string first, bool keep_open = true) {
    Reply r;
    r.headers.push_back({"Content-Type", std::move(content_type)});
    r.chunked = true;
    r.body = first + (keep_open ? std::string(": later\n") : std::string());
    r.piece_size = first.size();
    r.delay_between_pieces = keep_open ? 120s : 0s;
    return r;
  }
  // Moves the clock on in small steps until `cond` holds (or 60 fake minutes pass).
  template <class F>
  bool pump(F cond) {
    for (int i = 0; i < 36000; ++i) {
      if (cond()) return true;
      clock.advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
    return cond();
  }

  ManualClock clock;
  std::unique_ptr<quelvo::testing::TaskBroker> api;
  testing::ComputeFixture f;
  std::unique_ptr<quelvo::testing::HttpServer> stream_server;
  std::filesystem::path ca;
  std::shared_ptr<LeaseState> lease;
  std::atomic<int> pokes{0};
  std::atomic<bool> stop{false}, finished{false};
  std::thread loop;
};

TEST_F(Channel, HelloConnectsAndAChangeForThisWorkerPokesTheWatch) {
  f.launcher.run("node-manager");
  ticket();
  stream_server->enqueue(events("text/event-stream", "event: hello\n\nevent: message\ndata: {\"e\":\"posture\",\"w\":\"w-1\"}\n\n"
                                                     "data: {\"w\":\"w-2\"}\n\nevent: resync\n\n"));
  log::Capture logs;
  start();
  ASSERT_TRUE(pump([&] { return logs.contains("[fenrow] connected (connection 1): a change of this computer's lease is read at once"); }));
  ASSERT_TRUE(pump([&] { return pokes.load() >= 1; }));
  EXPECT_EQ(pokes.load(), 1);
  auto tickets = api->requests(kTicket);
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].target, std::string(kTicket) + "?worker_id=w-1");
  EXPECT_EQ(tickets[0].header("Authorization"), "Bearer b-1");
  auto streams = stream_server->requests();
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams[0].header("Authorization"), "Bearer tk");
  EXPECT_EQ(streams[0].header("Accept"), "text/event-stream");
  for (const auto& m : logs.messages(kTarget)) EXPECT_EQ(m.find("tk"), std::string::npos) << m;
}

TEST_F(Channel, AJsonStreamIsNotAccepted) {
  f.launcher.run("node-manager");
  ticket();
  stream_server->enqueue(events("application/json", "event: hello\n\n", false));
  log::Capture logs;
  start();
  ASSERT_TRUE(pump([&] { return logs.contains("[fenrow] stream closed before the service's hello: again in"); }));
}

TEST_F(Channel, ACertificateFromAnotherAuthorityIsRefused) {
  f.launcher.run("node-manager");
  ticket();
  log::Capture logs;
  start(false);
  ASSERT_TRUE(pump([&] { return logs.contains("[fenrow] stream without an answer (network): again in"); }));
  EXPECT_TRUE(stream_server->requests().empty());
}

TEST_F(Channel, StandsDownWhileComputeIsIdleAndRetriesFailedTickets) {
  log::Capture logs;
  start();
  const auto t0 = clock.monotonic();
  ASSERT_TRUE(pump([&] { return clock.monotonic() - t0 >= 60s; }));
  EXPECT_TRUE(api->requests(kTicket).empty());

  for (int i = 0; i < 3; ++i) api->enqueue(kTicket, Reply{500});
  f.launcher.run("node-manager");
  ASSERT_TRUE(pump([&] { return logs.contains("[fenrow] no ticket: asking again in 300 s"); }));
  EXPECT_TRUE(logs.contains("[fenrow] no ticket: asking again in 5 s"));
  EXPECT_TRUE(logs.contains("[fenrow] no ticket: asking again in 30 s"));
  EXPECT_TRUE(logs.contains("[fenrow] ticket: HTTP 500"));
}

TEST_F(Channel, AWorkerChangeFetchesANewTicket) {
  f.launcher.run("node-manager");
  ticket();
  ticket();
  stream_server->enqueue(events("text/event-stream", "event: hello\n\n"));
  log::Capture logs;
  start();
  ASSERT_TRUE(pump([&] { return logs.contains("[fenrow] connected (connection 1)"); }));
  f.set_session(std::nullopt, R"({"workerId":"w-2"})");
  ASSERT_TRUE(pump([&] { return api->requests(kTicket).size() == 2; }));
  EXPECT_EQ(api->requests(kTicket)[1].target, std::string(kTicket) + "?worker_id=w-2");
}

}  // namespace
}  // namespace quelvo::app::core::fenrow
