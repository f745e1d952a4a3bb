#include "core/fenrow/channel.h"

#include <gtest/gtest.h>
#include <quelvo/base/log.h>
#include <quelvo/testing/http_server.h>
#include <quelvo/testing/task_broker.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/broker_stop.h"
#include "core/compute_testing.h"
#include "core/fenrow/policy.h"

namespace quelvo::app::core::fenrow {
namespace {

using namespace std::chrono_literals;
using quelvo::testing::Reply;

constexpr const char* kTicket = "/api/device/worker/signal-ticket";

// A stream's later pieces, sent as the test pushes them; closing lets the
// stand-in's connection end.
struct Pieces {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
  void push(std::string piece) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(piece));
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
  std::optional<std::string> next() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return closed || !queue.empty(); });
    if (queue.empty()) return std::nullopt;
    std::string piece = std::move(queue.front());
    queue.pop_front();
    return piece;
  }
};

// Waits in real time for what another thread does while the clock stands still.
template <class F>
bool eventually(F f, int tries = 2000) {
  for (int i = 0; i < tries; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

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
    d.poke_runtime_watch = [this] {
      {
        std::lock_guard lock(poke_mu);
        poke_times.push_back(clock.monotonic());
      }
      ++pokes;
    };
    lease = std::make_shared<LeaseState>(std::move(d));
  }
  ~Channel() override {
    stop = true;
    for (auto& p : feeds) p->close();
    if (loop.joinable()) {
      while (!finished) {
        clock.advance(1s);
        std::this_thread::sleep_for(1ms);
      }
      loop.join();
    }
  }
  void start(bool trust_stand_in = true, ThreadStarter starter = app::start_thread) {
    ChannelSettings s;
    s.service_domain = "localhost";
    if (trust_stand_in) s.ca_file = ca.string();
    s.loopback_hosts = {"sig.localhost"};
    s.stopping = [this] { return stop.load(); };
    s.start_thread = std::move(starter);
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
  // A stream that says hello and then sends what the test pushes.
  Pieces& on_word() {
    auto p = std::make_shared<Pieces>();
    feeds.push_back(p);
    Reply r;
    r.headers.push_back({"Content-Type", "text/event-stream"});
    r.chunked = true;
    r.body = "event: hello\n\n";
    r.more = [p] { return p->next(); };
    stream_server->enqueue(r);
    return *p;
  }
  // Sends a change of this worker's lease and waits until the loop has read it.
  // Sends a change of this worker's lease and waits until the loop has read
  // it (or has logged `or_line` instead).
  void send_change(Pieces& p, const log::Capture& logs, const char* or_line = nullptr) {
    p.push("data: {\"w\":\"w-1\"}\n\n");
    ++changes_sent;
    ASSERT_TRUE(eventually([&] {
      return changes_read(logs) == changes_sent || (or_line != nullptr && logs.contains(or_line));
    })) << changes_sent;
  }
  static int changes_read(const log::Capture& logs) {
    int n = 0;
    for (const auto& m : logs.messages(kTarget)) n += m == "[fenrow] event: message" ? 1 : 0;
    return n;
  }
  std::vector<ManualClock::MonoTime> pokes_so_far() {
    std::lock_guard lock(poke_mu);
    return poke_times;
  }

  // Moves the clock past the loop's first 5 s wait, a whole wait at a time,
  // until `cond` holds with the clock standing still.
  template <class F>
  bool after_first_wait(F cond) {
    for (int i = 0; i < 20; ++i) {
      clock.advance(5s);
      if (eventually(cond, 50)) return true;
    }
    return false;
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
  std::mutex poke_mu;
  std::vector<ManualClock::MonoTime> poke_times;
  std::vector<std::shared_ptr<Pieces>> feeds;
  int changes_sent = 0;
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

// The system refuses the stream's reader twice: each refusal is logged and
// waits the channel's back-off, with the same ticket, and the third start
// connects.
TEST_F(Channel, AReaderThreadThatCannotStartIsRetriedWithTheBackOff) {
  f.launcher.run("node-manager");
  ticket();
  stream_server->enqueue(events("text/event-stream", "event: hello\n\n"));
  std::atomic<int> refused{0};
  ThreadStarter starter = [&refused](const std::string& name, std::function<void()> body) -> Result<std::thread, std::string> {
    if (name == "fenrow-reader" && refused.load() < 2) {
      ++refused;
      return fail(std::string("Resource temporarily unavailable"));
    }
    return app::start_thread(name, std::move(body));
  };
  log::Capture logs;
  start(true, starter);
  ASSERT_TRUE(pump([&] { return logs.contains("[fenrow] connected (connection 1)"); }));
  EXPECT_EQ(refused.load(), 2);
  int lines = 0;
  for (const auto& m : logs.messages(kTarget))
    lines += m.starts_with("[fenrow] no thread to read the stream (Resource temporarily unavailable): again in ") ? 1 : 0;
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(api->requests(kTicket).size(), 1u);  // the ticket is kept across the refusals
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

// --- timing on the test's word ---------------------------------------------------

// The loop's per-event line is a debug one.
class ChannelTiming : public Channel {
 protected:
  ChannelTiming() : was(log::threshold()) { log::set_threshold(log::Level::debug); }
  ~ChannelTiming() override { log::set_threshold(was); }
  log::Level was;
};

TEST_F(ChannelTiming, ABurstIsReadOnceAndATrickleEveryTwoToTwoPointFourSeconds) {
  f.launcher.run("node-manager");
  ticket();
  Pieces& feed = on_word();
  log::Capture logs;
  start();
  ASSERT_TRUE(after_first_wait([&] { return logs.contains("[fenrow] connected (connection 1)"); }));

  // Three changes 100 ms apart: one read, 500 ms after the third.
  send_change(feed, logs);
  clock.advance(100ms);
  send_change(feed, logs);
  clock.advance(100ms);
  send_change(feed, logs);
  const auto third = clock.monotonic();
  clock.advance(499ms);
  EXPECT_EQ(pokes.load(), 0);
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return pokes.load() == 1; }));
  EXPECT_EQ(pokes_so_far()[0] - third, 500ms);
  clock.advance(10s);
  send_change(feed, logs);  // a pass after the quiet time: still the one read
  EXPECT_EQ(pokes.load(), 1);
  clock.advance(500ms);
  ASSERT_TRUE(eventually([&] { return pokes.load() == 2; }));

  // A change every 400 ms never pauses 500 ms: a read 2 s after a burst's
  // first change, and the next burst starts at the change after it.
  const auto start_trickle = clock.monotonic() + 10s;
  clock.advance(10s);
  for (int i = 0; i <= 24; ++i) {
    send_change(feed, logs);
    if (i == 4) {
      EXPECT_EQ(pokes.load(), 2) << "no read before 2 s";
    }
    if (i < 24) clock.advance(400ms);
  }
  clock.advance(500ms);
  ASSERT_TRUE(eventually([&] { return pokes.load() >= 6; }));
  const auto times = pokes_so_far();
  const auto trickle_reads = static_cast<int>(times.size()) - 2;
  EXPECT_GE(trickle_reads, 4);
  EXPECT_LE(trickle_reads, 5);
  // A change due at the same instant may be read before or after it.
  EXPECT_GE(times[2] - start_trickle, 2000ms);
  EXPECT_LE(times[2] - start_trickle, 2400ms);
}

TEST_F(ChannelTiming, TheTicketIsRenewedAt300SecondsAtLeastAnd59MinutesAtMost) {
  f.launcher.run("node-manager");
  ticket(120);   // a minute before its end is too soon: 300 s
  ticket(7200);  // far off: 59 min
  ticket(7200);
  Pieces& first = on_word();
  Pieces& second = on_word();
  (void)on_word();
  log::Capture logs;
  start();
  ASSERT_TRUE(after_first_wait([&] { return logs.contains("[fenrow] connected (connection 1)"); }));
  const auto t0 = clock.monotonic();
  // A stream that never goes quiet still meets its renewal.
  for (int i = 0; i < 9; ++i) {
    clock.advance(30s);
    send_change(first, logs);
  }
  clock.advance(29s);
  send_change(first, logs);
  EXPECT_EQ(api->requests(kTicket).size(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return api->requests(kTicket).size() == 2; }));
  EXPECT_EQ(clock.monotonic() - t0, 300s);
  EXPECT_TRUE(logs.contains("[fenrow] renewing the ticket"));

  ASSERT_TRUE(eventually([&] { return logs.contains("[fenrow] connected (connection 2)"); }));
  const auto t1 = clock.monotonic();
  for (int i = 0; i < 117; ++i) {
    clock.advance(30s);
    send_change(second, logs);
  }
  clock.advance(29s);
  send_change(second, logs);
  EXPECT_EQ(api->requests(kTicket).size(), 2u) << "not before 3540 s";
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return api->requests(kTicket).size() == 3; }));
  EXPECT_EQ(clock.monotonic() - t1, 3540s);
}

TEST_F(ChannelTiming, AfterA404TheTicketIsAskedForAgainIn30Minutes) {
  f.launcher.run("node-manager");
  api->enqueue(kTicket, Reply{404});
  ticket();
  (void)on_word();
  log::Capture logs;
  start();
  ASSERT_TRUE(after_first_wait([&] { return logs.contains("[fenrow] off on the server (SIGNAL_OFF): asking again in 30 min"); }));
  clock.advance(1799s);
  EXPECT_EQ(api->requests(kTicket).size(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return api->requests(kTicket).size() == 2; }));
  EXPECT_TRUE(eventually([&] { return logs.contains("[fenrow] connected (connection 1)"); }));
}

TEST_F(ChannelTiming, AnOpenStreamClosesSixtyToSixtyFiveSecondsAfterComputeStops) {
  f.launcher.run("node-manager");
  ticket();
  Pieces& feed = on_word();
  log::Capture logs;
  start();
  ASSERT_TRUE(after_first_wait([&] { return logs.contains("[fenrow] connected (connection 1)"); }));
  for (int i = 0; i < 3; ++i) {
    clock.advance(7s);
    send_change(feed, logs);
  }
  f.launcher.stop_all();
  const auto stopped = clock.monotonic();
  const char* closed = "[fenrow] stream closed: nothing here reacts to it now";
  for (int i = 0; i < 70 && !logs.contains(closed); ++i) {
    clock.advance(1s);
    send_change(feed, logs, closed);
  }
  ASSERT_TRUE(eventually([&] { return logs.contains(closed); }));
  const auto after = clock.monotonic() - stopped;
  // The 7 s steps above left each tick's pass late; the ticks still keep to
  // every 5 s from the acceptance, so the close comes within 65 s.
  EXPECT_GE(after, 60s);
  EXPECT_LE(after, 65s);
  EXPECT_EQ(api->requests(kTicket).size(), 1u);
}

TEST_F(ChannelTiming, LatePassesDoNotPushTheIdleCloseBack) {
  f.launcher.run("node-manager");
  ticket();
  Pieces& feed = on_word();
  log::Capture logs;
  start();
  ASSERT_TRUE(after_first_wait([&] { return logs.contains("[fenrow] connected (connection 1)"); }));
  const char* closed = "[fenrow] stream closed: nothing here reacts to it now";
  // Each step lets the loop finish its pass before the clock moves on; a
  // close is logged once the reader thread has seen its cancel (polled every
  // 100 ms).
  auto step = [&](std::chrono::seconds d) {
    clock.advance(d);
    send_change(feed, logs, closed);
    (void)eventually([&] { return logs.contains(closed); }, 30);
  };
  // The clock moves 7 s then 3 s, so each tick's pass comes 2 s late (at 7,
  // 17, 27 ... s). Ticks taken from those passes would fall every 10 s and
  // close 69 s after the stop; every 5 s from the acceptance, they close 62 s after it.
  step(7s);
  clock.advance(1s);
  // The loop's wait is relative: let its pass at 8 s (the burst's read) start
  // that wait before the clock moves on.
  std::this_thread::sleep_for(30ms);
  f.launcher.stop_all();
  ASSERT_TRUE(eventually([&] { return compute_status_code(*f.shared()) == 0; }));
  const auto stopped = clock.monotonic();
  step(2s);
  for (int i = 0; i < 10 && !logs.contains(closed); ++i) {
    step(7s);
    if (!logs.contains(closed)) step(3s);
  }
  ASSERT_TRUE(eventually([&] { return logs.contains(closed); }));
  const auto after = clock.monotonic() - stopped;
  EXPECT_GE(after, 60s);
  EXPECT_LE(after, 65s);
}

}  // namespace
}  // namespace quelvo::app::core::fenrow
