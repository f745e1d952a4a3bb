#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "frames.h"
#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/log.h"
#include "quelvo/testing/deploy_channel.h"
#include "quelvo/testing/envelope_signer.h"
#include "quelvo/testing/http_server.h"
#include "quelvo/testing/small_tmpfs.h"
#include "quelvo/testing/zip_writer.h"
#include "shared.h"
#include "../../test_support.h"

namespace quelvo::asset_sync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The channel and the worker's config both get this id, so the two ends of the handshake name the
// same device. One test also uses it as a bundle id.
constexpr const char* kDeviceId = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";

// A fixed, repeatable seed: the bytes run 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so the cast
// to a byte loses nothing.
std::array<std::uint8_t, 32> seed() {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return s;
}
// Derives the public half of seed(). The channel is started with this half while the worker's
// config carries the seed itself, so the two match without a key file on disk.
std::vector<std::uint8_t> device_public_key() {
  auto s = seed();
  auto kp = crypto::ed25519_key_pair(s).value();
  return {kp.public_key.begin(), kp.public_key.end()};
}

// What the hooks saw, for waiting on from the test thread.
struct Events {
  // Guards states, ops and auth_rejected, which the hooks write while the test thread reads. Some
  // tests read the fields without it, but only after stop_ws_source has joined the worker.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WsState> states;
  std::vector<LifecycleOp> ops;
  int auth_rejected = 0;

  // Calls done with mu held, so the predicate must read the fields directly; calling snapshot()
  // from inside it would lock the same mutex twice. The condition is tested before blocking, so an
  // event that arrived before the call still counts. Returns false if the limit passes with the
  // condition unmet.
  template <class P>
  bool wait(P done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done(*this); });
  }
  // Returns a copy, so the caller can walk the history while the hooks keep appending.
  std::vector<WsState> snapshot() {
    std::lock_guard lock(mu);
    return states;
  }
};

// Owns the temporary directory, the channel and the event record of one test. The source is
// declared after the fixture in the tests, so the test's own handle to it goes first and the
// channel is still there while that happens.
struct Fixture {
  fs::path dir;
  std::unique_ptr<testing::DeployChannel> channel;
  // Shared with the hooks, which each keep a reference of their own. A hook that runs late
  // therefore still writes to live memory, even if the fixture is already gone.
  std::shared_ptr<Events> events = std::make_shared<Events>();

  Fixture() {
    // mkdtemp replaces the six X's in place, so the template has to be a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "ws-source-XXXXXX").native();
    dir = ::mkdtemp(tmpl.data());
    channel = testing::DeployChannel::start(device_public_key(), kDeviceId).value();
  }
  ~Fixture() {
    // The overload with an error code reports a failed clean-up without throwing, which matters
    // inside a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Returns a working configuration for the fixture's channel. Tests change their copy before they
  // start the source: shorter timings, another URL, extra hooks.
  WsSourceConfig config() {
    WsSourceConfig c;
    c.ws_url = channel->ws_url();
    c.staging_dir = dir / ".staged-ws";
    c.device_id = kDeviceId;
    auto s = seed();
    c.device_signing_key_b64 = base64::encode(std::span<const std::uint8_t>(s));
    c.bearer = "token-1";
    c.app_platform = "linux";
    // Sets how long one second of back-off really lasts. The states still report whole seconds, so
    // a reported delay of 30 costs 30 ms here; tests that need a longer pause raise this value.
    c.timings.backoff_second = 1ms;
    c.timings.stop_wait = 5s;
    // The lambdas capture this copy of the pointer and not the fixture, so they don't depend on
    // the fixture's lifetime.
    auto ev = events;
    c.on_ws_status_changed = [ev](const WsState& state) {
      {
        // The inner block releases the mutex before notify_all, so a woken waiter can take it
        // straight away.
        std::lock_guard lock(ev->mu);
        ev->states.push_back(state);
      }
      ev->cv.notify_all();
    };
    c.on_ws_auth_rejected = [ev] {
      {
        std::lock_guard lock(ev->mu);
        ++ev->auth_rejected;
      }
      ev->cv.notify_all();
    };
    return c;
  }

  // The channel answers the challenge, sends `frames` in order and serves
  // until the worker closes.
  void serve_frames(std::vector<std::string> frames) {
    // The status 101 accepts the upgrade; other scripts put a refusal or a redirect there. The
    // frames are moved into the closure because it runs after this function has returned. If the
    // challenge isn't answered properly the script returns early and sends nothing.
    channel->enqueue({101, {}, [frames = std::move(frames)](testing::ChannelPeer& p) {
                        if (!p.challenge(32)) return;
                        for (const auto& f : frames) p.send_text(f);
                        p.serve_until_closed();
                      }});
  }

  // Lifecycle orders carried out go to events->ops.
  void hear_lifecycle_ops(WsSourceConfig& c) {
    // Has to be applied before the source starts. The order is moved into the list under the same
    // mutex as the states, so Events::wait can look at both together.
    auto ev = events;
    c.on_lifecycle_op = [ev](LifecycleOp op) {
      {
        std::lock_guard lock(ev->mu);
        ev->ops.push_back(std::move(op));
      }
      ev->cv.notify_all();
    };
  }
};

// Its answer comes after every frame sent before it was handled.
constexpr const char* kHeartbeat = R"({"type":"HEARTBEAT"})";

// Orders checked with `signer`'s key, their nonces in `replay`.
void verify_with(WsSourceConfig& c, const testing::EnvelopeSigner& signer,
                 std::shared_ptr<signed_payload::ReplayLog> replay, std::shared_ptr<Clock> clock) {
  // The key is copied byte by byte into the config's own storage, so the signer need not outlive
  // the verifier. The log and the clock are shared instead: a test that wants to inspect the log
  // or set the time keeps its own pointer.
  std::copy(signer.public_key().begin(), signer.public_key().end(), c.envelope_verifier.key.begin());
  c.envelope_verifier.replay_log = std::move(replay);
  c.envelope_verifier.clock = std::move(clock);
}

// Adds the result of starts_with as 0 or 1, so the total is the number of log lines with this
// prefix. Tests compare it with the number of orders they expect to be refused.
int dropped_frames(const log::Capture& cap) {
  int dropped = 0;
  for (const auto& m : cap.messages()) dropped += m.starts_with("ws source: dropping malformed frame: ");
  return dropped;
}

// Looks through the whole history and not just the latest state, so a connection that has already
// ended still counts. It takes no lock, because it is called from predicates that Events::wait
// runs with the mutex held.
bool has_state(Events& e, WsState::Kind k) {
  for (const auto& s : e.states)
    if (s.kind == k) return true;
  return false;
}

// Polls every 10 ms, since a captured log line wakes nobody. This is needed because the worker
// writes its lines on its own thread, possibly after the test has seen the matching frame or
// state. False means the text did not turn up within the limit.
bool logged(const log::Capture& cap, std::string_view needle, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cap.contains(needle)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(WsState, SerialisesAndComparesByTheChannelsRule) {
  // The first argument is the delay in seconds and the second the count of attempts, as the JSON
  // shows: 4 becomes backoff_secs and 3 reconnect_attempts.
  EXPECT_EQ(serialize_ws_status(WsState::disconnected(4, 3)),
            R"({"kind":"disconnected","reason":"reconnecting","backoff_secs":4,"reconnect_attempts":3})");
  EXPECT_EQ(serialize_ws_status(WsState::connected()), R"({"kind":"connected"})");
  EXPECT_EQ(serialize_ws_status(WsState::stopped()), R"({"kind":"stopped"})");
  EXPECT_EQ(serialize_ws_status(WsState::connecting()), R"({"kind":"connecting"})");
  EXPECT_EQ(WsState::disconnected(4, 3), WsState::disconnected(4, 3));
  // The attempt count is part of equality, so two disconnected states with the same delay but
  // counts of 3 and 2 differ.
  EXPECT_NE(WsState::disconnected(4, 3), WsState::disconnected(4, 2));
  EXPECT_NE(WsState::connected(), WsState::stopped());
}

TEST(DeviceKey, RefusesWhatIsNoSeed) {
  EXPECT_EQ(load_device_signing_key("not base64!").error(), "device_signing_key_b64: invalid base64");
  // Four base64 characters decode to three bytes, so this input passes the decoding step and fails
  // on the length, which the message reports.
  EXPECT_EQ(load_device_signing_key("AAAA").error(), "device_signing_key_b64: expected 32-byte seed, got 3");
  auto s = seed();
  auto k = load_device_signing_key(base64::encode(std::span<const std::uint8_t>(s)));
  ASSERT_TRUE(k);
  // A valid seed has to yield the same public key the channel was given, otherwise no handshake in
  // the tests below could be verified.
  EXPECT_EQ(std::vector<std::uint8_t>(k->public_key.begin(), k->public_key.end()), device_public_key());
}

TEST(WsWorker, AnswersTheChallengeAndPumps) {
  Fixture fx;
  log::Capture cap;
  testing::ChannelScript script;
  script.run = [](testing::ChannelPeer& p) {
    if (!p.challenge(32)) return;
    // The binary frame and the broken JSON must each be skipped with a log line and leave the
    // connection up. The heartbeat that follows proves it, since its answer comes back on the same
    // connection.
    p.send_binary("\x01\x02");
    p.send_text("{not json");
    p.send_text(R"({"type":"HEARTBEAT"})");
    p.serve_until_closed();
  };
  fx.channel->enqueue(std::move(script));
  auto c = fx.config();
  // Long enough for the heartbeat's answer to leave before the first report, which is what fixes
  // the order of frames[1] and frames[2] below.
  c.status_interval = 300ms;
  c.collect_status_report = [] { return StatusReport{{"b1"}, {}, 100, std::nullopt, 200}; };
  auto src = start_ws_source(c).value();

  // The worker's reply to the challenge is the first recorded frame, so three frames mean that
  // reply, the heartbeat's answer and one status report.
  auto frames = fx.channel->wait_for_frames(3, 10s);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(fx.channel->verified_responses(), 1u);
  EXPECT_EQ(frames[0].text.find(R"({"type":"AUTH_RESPONSE","device_id":")"), 0u);
  EXPECT_NE(frames[0].text.find(R"("app_platform":"linux")"), std::string::npos);
  // The heartbeat is answered; the report follows one interval after the handshake.
  EXPECT_EQ(frames[1].text, R"({"type":"HEARTBEAT_ACK"})");
  EXPECT_EQ(frames[2].text,
            R"({"type":"STATUS_REPORT","installed_bundles":["b1"],"running_scripts":[],"free_memory_mb":100,)"
            R"("battery_pct":null,"free_storage_mb":200})");
  EXPECT_TRUE(cap.contains("ws source: ignoring binary frame"));
  EXPECT_TRUE(cap.contains("ws source: dropping malformed frame: parse: "));
  EXPECT_EQ(ws_state_snapshot(*src), WsState::connected());

  auto ups = fx.channel->upgrades();
  // A single upgrade shows that the frames above came over one connection and that the bad input
  // caused no reconnect.
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].target, std::string("/node/ws?device_id=") + kDeviceId);
  EXPECT_EQ(http::find_header(ups[0].headers, "Authorization").value_or(""), "Bearer token-1");

  stop_ws_source(*src);
  EXPECT_EQ(ws_state_snapshot(*src), WsState::stopped());
  EXPECT_TRUE(cap.contains("ws source: shutdown joined worker after "));
  // The bearer goes out in the Authorization header but must not appear in the log at whatever
  // level was captured, so the whole capture is searched and not only the lines about the
  // handshake.
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find("token-1"), std::string::npos) << r.message;
  EXPECT_EQ(fx.events->snapshot().back(), WsState::stopped());
  stop_ws_source(*src);  // again: harmless
  EXPECT_EQ(ws_state_snapshot(*src), WsState::stopped());
}

TEST(WsWorker, NoReportWithoutTheHook) {
  Fixture fx;
  auto c = fx.config();
  c.status_interval = 50ms;
  testing::ChannelScript script;
  script.run = [](testing::ChannelPeer& p) {
    if (!p.challenge(32)) return;
    // Listens for up to 600 ms, twelve intervals of 50 ms, before sending the heartbeat. A report
    // sent without the hook would be recorded ahead of the heartbeat's answer and take its place
    // at frames[1].
    p.next_text(600ms);
    p.send_text(R"({"type":"HEARTBEAT"})");
    p.serve_until_closed();
  };
  fx.channel->enqueue(std::move(script));
  auto src = start_ws_source(c).value();
  auto frames = fx.channel->wait_for_frames(2, 10s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].text, R"({"type":"HEARTBEAT_ACK"})");
}

// Each script ends the first connection; the worker's error is logged.
TEST(WsWorker, HandshakeFailuresEndTheAttempt) {
  struct Case {
    const char* name;
    std::function<void(testing::ChannelPeer&)> run;
    // Matched as a substring, so an entry may stop where the parser's own wording would begin, as
    // the one for bad JSON does.
    std::string logged;
  };
  const Case cases[] = {
      {"a heartbeat first",
       [](testing::ChannelPeer& p) {
         p.send_text(R"({"type":"HEARTBEAT"})");
         p.serve_until_closed();
       },
       "ws source: connect/pump error: expected AUTH_CHALLENGE, got: Heartbeat"},
      {"a short nonce", [](testing::ChannelPeer& p) { p.challenge(31); },
       "ws source: connect/pump error: challenge nonce must be exactly 32 bytes, got 31; refusing to sign it"},
      {"silence", [](testing::ChannelPeer& p) { p.stay_silent(2s); },
       "ws source: connect/pump error: handshake read timeout"},
      {"a binary message", [](testing::ChannelPeer& p) { p.send_binary("x"); p.serve_until_closed(); },
       "ws source: connect/pump error: non-text frame during handshake"},
      {"bad JSON", [](testing::ChannelPeer& p) { p.send_text("[1,"); p.serve_until_closed(); },
       "ws source: connect/pump error: parse handshake frame: "},
      {"an out-of-band challenge",
       [](testing::ChannelPeer& p) {
         // The first challenge completes the handshake, so the second one reaches the worker when
         // it is already pumping frames and must end the connection.
         if (p.challenge(32)) p.challenge(32);
       },
       "ws source: connect/pump error: out-of-band AUTH_CHALLENGE — reconnecting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that one case's queued scripts, states and log lines can't
    // satisfy the checks of the next.
    Fixture fx;
    log::Capture cap;
    fx.channel->enqueue({101, {}, c.run});
    auto cfg = fx.config();
    // Well below the 2 s that the silent script keeps quiet, so the worker's own timeout ends that
    // attempt and not the script's return.
    cfg.timings.handshake_read = 300ms;
    auto src = start_ws_source(cfg).value();
    EXPECT_TRUE(logged(cap, c.logged)) << ::testing::PrintToString(cap.messages());
    // The next connection (the default script) answers a fresh challenge.
    EXPECT_TRUE(fx.events->wait([](Events& e) { return has_state(e, WsState::Kind::connected); }));
    stop_ws_source(*src);
  }
}

TEST(WsWorker, APingBeforeTheChallengeKeepsTheWaitGoing) {
  Fixture fx;
  fx.channel->enqueue({101, {}, [](testing::ChannelPeer& p) {
                         // A control frame is not the text frame the handshake waits for, yet it
                         // must not be taken for a wrong answer either. The pause after it makes
                         // the worker go back to waiting before the challenge arrives.
                         p.ping("hi");
                         p.stay_silent(200ms);
                         if (p.challenge(32)) p.serve_until_closed();
                       }});
  auto cfg = fx.config();
  auto src = start_ws_source(cfg).value();
  ASSERT_TRUE(fx.events->wait([](Events& e) { return has_state(e, WsState::Kind::connected); }));
  EXPECT_TRUE(fx.channel->wait_for_verified(1, 10s));
  // One upgrade means the worker got through on its first connection; without this check a failed
  // first attempt followed by a good one would pass too.
  EXPECT_EQ(fx.channel->upgrades().size(), 1u);
}

TEST(WsWorker, BacksOffByDoublingAndCountsAttempts) {
  // Both settings must give the same doubling delays: an empty list, and this particular list,
  // which is not followed as written. A different list is taken literally, as
  // AListOfItsOwnIsUsedAsGiven shows.
  for (std::vector<std::uint64_t> schedule : {std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{1, 5, 15, 30, 60, 300, 900, 1800}}) {
    Fixture fx;
    log::Capture cap;
    const log::Level was = log::threshold();
    log::set_threshold(log::Level::debug);
    // The log threshold is global, so it has to be put back for the tests that follow. A
    // destructor does it because a failing ASSERT returns from the middle of the loop body.
    struct Restore {
      log::Level l;
      ~Restore() { log::set_threshold(l); }
    } restore{was};
    // Seven refused upgrades, one for each delay checked below. Connections after these get the
    // channel's default script, which completes the handshake.
    for (int i = 0; i < 7; ++i) fx.channel->enqueue({401, {}, {}});
    auto cfg = fx.config();
    cfg.backoff_schedule_secs = schedule;
    auto src = start_ws_source(cfg).value();
    // Filters the history down to the disconnected states. It takes no lock: the first use runs
    // inside Events::wait with the mutex held, the second after the worker has been stopped.
    auto disconnected = [](Events& e) {
      std::vector<WsState> d;
      for (const auto& s : e.states)
        if (s.kind == WsState::Kind::disconnected) d.push_back(s);
      return d;
    };
    ASSERT_TRUE(fx.events->wait([&](Events& e) { return disconnected(e).size() >= 7; }));
    stop_ws_source(*src);
    EXPECT_GE(ws_reconnect_attempts(*src), 7u);
    auto d = disconnected(*fx.events);
    // The delay doubles from 1 to 16, and the next step, 32, is cut to the ceiling of 30, where it
    // stays.
    const std::uint64_t expected[] = {1, 2, 4, 8, 16, 30, 30};
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(d[i].backoff_secs, expected[i]) << i;
      // The state carries the number of failures including the one just met, so the first entry
      // says 1.
      EXPECT_EQ(d[i].reconnect_attempts, i + 1) << i;
    }
    EXPECT_GE(fx.events->auth_rejected, 7);
    // The first three failures are warnings; from the fourth on, debug lines with the count.
    int warned = 0;
    for (const auto& r : cap.records())
      warned += r.level == log::Level::warn && r.message.starts_with("ws source: connect/pump error: ");
    // The number in the debug lines counts the failures before the current one: after three
    // warnings, the fourth failure is logged as attempt 3 and the seventh as attempt 6.
    EXPECT_EQ(warned, 3);
    EXPECT_TRUE(cap.contains("ws source: connect/pump error (attempt 3): connect failed: HTTP error: 401 Unauthorized"));
    EXPECT_TRUE(cap.contains("ws source: connect/pump error (attempt 6): "));
    EXPECT_TRUE(cap.contains("ws source: connect/pump error: connect failed: HTTP error: 401 Unauthorized"));
    EXPECT_TRUE(cap.contains("ws source: backend returned 401 on handshake; emitting auth-refresh hook"));
  }
}

TEST(WsWorker, SilenceEndsTheConnection) {
  Fixture fx;
  log::Capture cap;
  fx.channel->enqueue({101, {}, [](testing::ChannelPeer& p) {
                         // The script stays quiet for 5 s, far beyond the limit of 300 ms set
                         // below, so it is the worker that gives up on a connection that is still
                         // open.
                         if (p.challenge(32)) p.stay_silent(5s);
                       }});
  auto cfg = fx.config();
  cfg.timings.silence_limit = 300ms;
  auto src = start_ws_source(cfg).value();
  // The time in the message is in whole seconds, so a limit of 300 ms appears as 0s.
  EXPECT_TRUE(logged(cap, "ws source: connect/pump error: brak ramek od serwera przez 0s (ping serwera to 30s) — "
                          "gniazdo uznane za martwe"))
      << ::testing::PrintToString(cap.messages());
  stop_ws_source(*src);
}

TEST(WsWorker, AListOfItsOwnIsUsedAsGiven) {
  Fixture fx;
  for (int i = 0; i < 3; ++i) fx.channel->enqueue({500, {}, {}});
  auto cfg = fx.config();
  cfg.backoff_schedule_secs = {10, 20};
  auto src = start_ws_source(cfg).value();
  // A refused attempt adds two states, connecting and then disconnected, so six states cover the
  // three queued refusals.
  ASSERT_TRUE(fx.events->wait([](Events& e) { return e.states.size() >= 6; }));
  stop_ws_source(*src);
  std::vector<std::uint64_t> delays;
  for (const auto& s : fx.events->snapshot())
    if (s.kind == WsState::Kind::disconnected) delays.push_back(s.backoff_secs);
  ASSERT_GE(delays.size(), 3u);
  EXPECT_EQ(delays[0], 10u);
  EXPECT_EQ(delays[1], 20u);
  // Once the list is used up its last entry repeats, so the third failure waits 20 again.
  EXPECT_EQ(delays[2], 20u);
}

TEST(WsWorker, ADelayTooLargeForTheClockSaturates) {
  Fixture fx;
  log::Capture cap;
  fx.channel->enqueue({500, {}, {}});
  auto cfg = fx.config();
  // The largest value the field can hold, which no clock duration can represent as a delay in
  // seconds. The wait has to be capped and not wrap round to a short or negative one.
  cfg.backoff_schedule_secs = {UINT64_MAX};
  // A real second as the unit, so that the conversion has to deal with the full size of the
  // number.
  cfg.timings.backoff_second = 1s;
  auto src = start_ws_source(cfg).value();
  ASSERT_TRUE(fx.events->wait([](Events& e) { return has_state(e, WsState::Kind::disconnected); }));
  // Only the wait is capped; the state reports the configured delay unchanged. The stop that
  // follows must still wake the worker out of that wait.
  EXPECT_EQ(ws_state_snapshot(*src), WsState::disconnected(UINT64_MAX, 1));
  stop_ws_source(*src);
  EXPECT_TRUE(cap.contains("ws source: shutdown joined worker after "));
}

TEST(WsWorker, AServerCloseResetsTheCount) {
  Fixture fx;
  log::Capture cap;
  fx.channel->enqueue({500, {}, {}});
  fx.channel->enqueue({101, {}, [](testing::ChannelPeer& p) {
                         if (p.challenge(32)) p.close();
                       }});
  auto src = start_ws_source(fx.config()).value();
  // Waits for two disconnected states, one from the refused upgrade and one from the server's
  // close, since both are indexed below.
  ASSERT_TRUE(fx.events->wait([](Events& e) {
    int n = 0;
    for (const auto& s : e.states) n += s.kind == WsState::Kind::disconnected;
    return n >= 2;
  }));
  stop_ws_source(*src);
  std::vector<WsState> d;
  for (const auto& s : fx.events->snapshot())
    if (s.kind == WsState::Kind::disconnected) d.push_back(s);
  EXPECT_EQ(d[0], WsState::disconnected(1, 1));
  // The earlier failure had raised the count to 1. After a completed handshake the server's close
  // counts as no failure, so both the delay and the count are back at 0.
  EXPECT_EQ(d[1], WsState::disconnected(0, 0));
  EXPECT_TRUE(cap.contains("ws source: connection closed: server-closed"));
}

TEST(WsWorker, RefusesBeforeConnecting) {
  struct Case {
    const char* name;
    // Edits the finished configuration, so each case differs from a working one in a single
    // setting.
    std::function<void(WsSourceConfig&)> change;
    std::string logged;
  };
  const Case cases[] = {
      {"a bearer with a line feed", [](WsSourceConfig& c) { c.bearer = "a\nb"; }, "connect/pump error: bad bearer"},
      {"plain ws off loopback", [](WsSourceConfig& c) { c.ws_url = "ws://192.0.2.1:9/node/ws"; },
       "connect/pump error: insecure ws url: plain ws:// is only used with a loopback host"},
      {"no URL", [](WsSourceConfig& c) { c.ws_url = "::"; }, "connect/pump error: malformed ws url: "},
      {"another scheme", [](WsSourceConfig& c) { c.ws_url = "http://127.0.0.1:9/node/ws"; },
       "connect/pump error: malformed url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    log::Capture cap;
    auto cfg = fx.config();
    c.change(cfg);
    auto src = start_ws_source(cfg).value();
    EXPECT_TRUE(logged(cap, c.logged)) << ::testing::PrintToString(cap.messages());
    // A refusal takes the same way as a failed connection: the worker reports disconnected and
    // goes into back-off instead of exiting.
    ASSERT_TRUE(fx.events->wait([](Events& e) {
      return !e.states.empty() && e.states.back().kind == WsState::Kind::disconnected;
    }));
    stop_ws_source(*src);
    // Matters most for the bearer case, where the URL still points to this channel: a request sent
    // with the bad header would be recorded here.
    EXPECT_EQ(fx.channel->upgrades().size(), 0u);
  }
}

TEST(WsWorker, RedirectsKeepTheBearerOnlyWithinTheOrigin) {
  Fixture fx;
  // A second channel is a different origin from the fixture's, which is what the second redirect
  // needs.
  auto other = testing::DeployChannel::start(device_public_key(), kDeviceId).value();
  const std::string same = "/node/ws?device_id=x&hop=2";
  // A target without a host stays on the same server, so the bearer may go along. The redirect
  // after it leads to the other channel, where it must be left out.
  fx.channel->enqueue({302, same, {}});
  fx.channel->enqueue({307, other->ws_url() + "?device_id=x", {}});
  auto src = start_ws_source(fx.config()).value();
  ASSERT_TRUE(fx.events->wait([](Events& e) { return has_state(e, WsState::Kind::connected); }));
  stop_ws_source(*src);
  auto here = fx.channel->upgrades();
  ASSERT_GE(here.size(), 2u);
  EXPECT_EQ(http::find_header(here[0].headers, "Authorization").value_or(""), "Bearer token-1");
  EXPECT_EQ(here[1].target, same);
  EXPECT_EQ(http::find_header(here[1].headers, "Authorization").value_or(""), "Bearer token-1");
  auto there = other->upgrades();
  ASSERT_EQ(there.size(), 1u);
  // The connection itself is still made, as the connected state showed; only the Authorization
  // header is missing from the request.
  EXPECT_FALSE(http::find_header(there[0].headers, "Authorization"));
}

// wss: the chain against the trusted CA file and the host name, as dialled.
TEST(WsWorker, TlsChecksTheCertificate) {
  struct Case {
    const char* name;
    // The names put into the server's certificate. The cases vary these against the dialled host,
    // while the server itself stays the same.
    std::vector<std::string> served_names;
    std::string host;   // dialled
    bool trust_other;   // trust another stand-in's certificate instead
    bool connects;
  };
  const Case cases[] = {
      {"a name", {"localhost"}, "localhost", false, true},
      {"an address", {"127.0.0.1"}, "127.0.0.1", false, true},
      {"another CA", {"localhost"}, "localhost", true, false},
      {"another name", {"localhost"}, "127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    log::Capture cap;
    auto tls = testing::DeployChannel::start_tls(device_public_key(), kDeviceId, c.served_names).value();
    // Its certificate is also for localhost, so in the case that trusts it instead the name fits
    // and only the chain can be the reason for the failure.
    auto other = testing::DeployChannel::start_tls(device_public_key(), kDeviceId, {"localhost"}).value();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the worker reads it.
    std::ofstream(fx.dir / "ca.pem") << (c.trust_other ? other : tls)->certificate_pem();
    auto cfg = fx.config();
    cfg.ws_url = fmt::format("wss://{}:{}/node/ws", c.host, tls->port());
    cfg.ca_file = (fx.dir / "ca.pem").native();
    auto src = start_ws_source(cfg).value();
    if (c.connects) {
      EXPECT_TRUE(tls->wait_for_verified(1, 10s));
    } else {
      EXPECT_TRUE(logged(cap, "ws source: connect/pump error: connect failed: tls handshake: "))
          << ::testing::PrintToString(cap.messages());
      // The handshake fails before any HTTP is sent, so the server sees no upgrade request and the
      // bearer stays with the worker.
      EXPECT_TRUE(tls->upgrades().empty());
    }
    stop_ws_source(*src);
  }
}

TEST(WsWorker, NeverFollowsWssToWs) {
  Fixture fx;
  log::Capture cap;
  auto tls = testing::DeployChannel::start_tls(device_public_key(), kDeviceId, {"localhost"}).value();
  std::ofstream(fx.dir / "ca.pem") << tls->certificate_pem();
  // The redirect points to a plain channel that is really running and would accept the connection.
  // That it records no upgrade therefore shows a refusal and not a failed dial.
  tls->enqueue({302, fx.channel->ws_url(), {}});
  auto cfg = fx.config();
  cfg.ws_url = tls->ws_url();
  cfg.ca_file = (fx.dir / "ca.pem").native();
  auto src = start_ws_source(cfg).value();
  EXPECT_TRUE(logged(cap, "ws source: connect/pump error: connect failed: redirect from wss:// to ws:// refused"));
  stop_ws_source(*src);
  EXPECT_TRUE(fx.channel->upgrades().empty());
  EXPECT_EQ(http::find_header(tls->upgrades().at(0).headers, "Authorization").value_or(""), "Bearer token-1");
}

TEST(WsWorker, OutcomesQueuedDuringBackOffGoOutAfterTheReconnect) {
  Fixture fx;
  fx.channel->enqueue({500, {}, {}});
  auto cfg = fx.config();
  // Leaves time to fill in_flight and queue the outcomes while the worker is still between
  // connections.
  cfg.timings.backoff_second = 300ms;
  auto src = start_ws_source(cfg).value();
  ASSERT_TRUE(fx.events->wait([](Events& e) { return has_state(e, WsState::Kind::disconnected); }));
  {
    // Stands in for deploys taken in earlier: in_flight links a bundle id to the nonce of its
    // envelope, which the outcome frame has to repeat. The mutex is needed because the worker
    // shares the map.
    std::lock_guard lock(src->shared().in_flight_mu);
    src->shared().in_flight["b1"] = {"n1", {}};
    src->shared().in_flight["b2"] = {"n2", {}};
  }
  ASSERT_TRUE(src->ack("b1"));
  ASSERT_TRUE(src->nack("b2", "io error: disk"));
  // An unknown id is no error for the caller, and it also produces no frame.
  ASSERT_TRUE(src->ack("b3"));  // not in flight: nothing
  auto frames = fx.channel->wait_for_frames(3, 10s);
  // frames[0] is the reply to the challenge on the new connection. The two outcomes come after it,
  // in the order in which they were queued.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[1].text, R"({"type":"BUNDLE_INSTALLED","bundle_id":"b1","envelope_nonce":"n1"})");
  EXPECT_EQ(frames[2].text,
            R"({"type":"BUNDLE_FAILED","bundle_id":"b2","envelope_nonce":"n2","reason":"io error: disk"})");
}

TEST(WsWorker, StopDuringBackOffJoinsAndEndsStopped) {
  Fixture fx;
  log::Capture cap;
  fx.channel->enqueue({500, {}, {}});
  auto cfg = fx.config();
  // Far longer than the 5 s the stop is allowed, so the join can only succeed if the stop wakes
  // the worker out of its back-off.
  cfg.timings.backoff_second = 60s;
  auto src = start_ws_source(cfg).value();
  ASSERT_TRUE(fx.events->wait([](Events& e) { return has_state(e, WsState::Kind::disconnected); }));
  stop_ws_source(*src);
  EXPECT_TRUE(cap.contains("ws source: shutdown joined worker after "));
  EXPECT_EQ(fx.events->snapshot().back(), WsState::stopped());
  // The install side sees the worker gone once nothing is queued.
  auto polled = src->poll_pending();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().text(), "malformed bundle layout: WebSocket worker exited unexpectedly");
}

// A hook that throws inside a connection ends only that connection.
TEST(WsWorker, AThrowInsideAConnectionIsAFailedAttempt) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* line;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("the report broke"); },
       "ws source: connect/pump error: the connection failed: the report broke"},
      {"anything else", [] { throw 42; }, "ws source: connect/pump error: the connection failed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture fx;
    log::Capture cap;
    auto c = fx.config();
    c.status_interval = 50ms;
    auto calls = std::make_shared<std::atomic<int>>(0);
    c.collect_status_report = [calls, fail = k.fail]() -> StatusReport {
      if (calls->fetch_add(1) == 0) fail();
      return StatusReport{};
    };
    auto src = start_ws_source(c).value();
    EXPECT_TRUE(fx.channel->wait_for_verified(2, 10s));
    EXPECT_TRUE(logged(cap, k.line));
    EXPECT_FALSE(cap.contains("ws source: the worker failed"));
    stop_ws_source(*src);
  }
}

// A hook that throws outside a connection ends the worker, and everyone
// waiting on it hears so at once.
TEST(WsWorker, AWorkerThatFailsAnswersItsWaiters) {
  Fixture fx;
  log::Capture cap;
  fx.channel->enqueue({500, {}, {}});
  auto c = fx.config();
  auto hook = c.on_ws_status_changed;
  c.on_ws_status_changed = [hook](const WsState& s) {
    // The disconnected state is reported between connections, where no failed attempt can absorb
    // the exception. The other states are still passed on to the recording hook.
    if (s.kind == WsState::Kind::disconnected) throw std::runtime_error("the window is gone");
    hook(s);
  };
  // With a whole minute allowed, the stop can't get away with giving up early; the log line at the
  // end must say that the worker was joined.
  c.timings.stop_wait = 60s;
  auto src = start_ws_source(c).value();
  ASSERT_TRUE(logged(cap, "ws source: the worker failed: the window is gone; the channel stays down"));
  EXPECT_EQ(ws_state_snapshot(*src), WsState::stopped());
  // The queue closes just after the line; the deadline only stops a broken run.
  auto gone = [&] {
    auto p = src->poll_pending();
    return !p && p.error().text() == "malformed bundle layout: WebSocket worker exited unexpectedly";
  };
  for (auto end = std::chrono::steady_clock::now() + 10s; !gone() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone());
  stop_ws_source(*src);
  EXPECT_TRUE(cap.contains("ws source: shutdown joined worker after "));
}

TEST(WsWorker, StopDuringALongIntakeLeavesTheWorkerBehind) {
  if (!testing::DeployChannel::can_encrypt()) GTEST_SKIP() << "libsodium's AES-256-GCM needs AES-NI on this machine";
  Fixture fx;
  log::Capture cap;
  auto downloads = testing::HttpServer::start_tls({"localhost"}).value();
  std::ofstream(fx.dir / "ca.pem") << downloads->certificate_pem();
  // 4000 bytes in pieces of 100 with 50 ms between them make 40 pieces and about 2 s of download,
  // well past the 300 ms the stop is given below.
  testing::Reply slow{200, {}, {}, std::string(4000, 'x')};
  slow.piece_size = 100;
  slow.delay_between_pieces = 50ms;
  downloads->enqueue(slow);
  auto link = fx.channel->encrypt_link(kDeviceId, downloads->url("/slow.zip")).value();
  const std::string env =
      R"({"kind":"node_script","version":1,"issued_at":"2025-03-01T10:00:00Z","expires_at":"2025-03-02T10:00:00Z",)"
      R"("nonce":"n","payload_hash":"sha256:00","capabilities":null,"signature":"ed25519:x"})";
  const std::string frame = testing::DeployChannel::deploy_frame(kDeviceId, env, link);
  fx.serve_frames({frame});
  auto cfg = fx.config();
  cfg.ca_file = (fx.dir / "ca.pem").native();
  cfg.timings.stop_wait = 300ms;
  auto src = start_ws_source(cfg).value();
  ASSERT_TRUE(fx.events->wait([](Events& e) { return has_state(e, WsState::Kind::connected); }));
  // This one frame is the reply to the challenge, so the deploy frame can only have been sent
  // after it.
  ASSERT_TRUE(fx.channel->wait_for_frames(1, 10s).size() == 1);
  // The deploy frame is on its way; wait for the download to begin.
  for (int i = 0; i < 500 && downloads->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(downloads->requests().size(), 1u);
  // Taken before the stop, so that a state reported by the stop or by the worker left behind would
  // show up as a larger number.
  const std::size_t events_before = fx.events->snapshot().size();
  stop_ws_source(*src);
  EXPECT_TRUE(cap.contains("ws source: worker still inside the pump after "));
  EXPECT_EQ(ws_state_snapshot(*src), WsState::stopped());
  // The worker ends by itself once the download is over, without another event.
  std::shared_ptr<ws_detail::ExitSignal> exit;
  {
    // The pointer is copied under its mutex and waited on afterwards without it, so the worker is
    // free to take the lock while it finishes.
    std::lock_guard lock(src->shared().exit_mu);
    exit = src->shared().worker_exit;
  }
  ASSERT_TRUE(exit);
  ASSERT_TRUE(exit->wait_for(30s));
  // The worker that was left behind must not call the hooks any more, since its owner has already
  // been told that it stopped.
  EXPECT_EQ(fx.events->snapshot().size(), events_before);
  EXPECT_TRUE(cap.contains("ws source: worker exiting on shutdown command"));
}

// Bundle `id`'s archive `zip` on a TLS download server (its certificate in
// fx.dir/ca.pem), and the link a deploy frame carries to it.
struct ZipDownload {
  // Kept in the result because the server has to stay up until the worker has fetched the archive;
  // a caller that dropped it would close the port in the link.
  std::unique_ptr<testing::HttpServer> server;
  testing::EncryptedLink link;
  crypto::Sha256Digest digest;
};
ZipDownload serve_zip(Fixture& fx, const std::string& id, const std::string& zip) {
  ZipDownload d;
  d.server = testing::HttpServer::start_tls({"localhost"}).value();
  std::ofstream(fx.dir / "ca.pem") << d.server->certificate_pem();
  d.server->enqueue(testing::Reply{200, {}, {}, zip});
  d.link = fx.channel->encrypt_link(id, d.server->url("/b.zip")).value();
  // Taken over the very bytes the server hands out, so that an envelope naming this digest matches
  // the download.
  d.digest = crypto::sha256(crypto::bytes_of(zip));
  return d;
}

// The BUNDLE_DEPLOY of a node script `id` over that archive, signed by `signer`.
std::string deploy_frame(const testing::EnvelopeSigner& signer, const std::string& id, const std::string& nonce,
                         const ZipDownload& download) {
  testing::EnvelopeFields f;
  f.issued_at = system_clock().now() - std::chrono::hours(1);
  f.expires_at = system_clock().now() + std::chrono::hours(1);
  f.nonce = nonce;
  f.payload_hash = "sha256:" + hex::encode(std::span<const std::uint8_t>(download.digest));
  f.capabilities =
      json::parse(R"({"bundle_id":")" + id + R"(","destination":"node","version":"1.0.0","bundle_size_max":1000000})")
          .value();
  return testing::DeployChannel::deploy_frame(id, signer.envelope_json(f), download.link);
}

// A deploy whose staging meets a full disk is no malformed frame: the
// backend hears BUNDLE_FAILED with the reason, and a line names the bundle.
TEST(WsWorker, ADeployOnAFullDiskIsAnsweredBundleFailed) {
  if (!testing::DeployChannel::can_encrypt()) GTEST_SKIP() << "libsodium's AES-256-GCM needs AES-NI on this machine";
  testing::SmallTmpfs disk(64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();
  Fixture fx;
  log::Capture cap;
  const std::string id = "0b9f7d52-3c1e-4a8b-9f2d-6e5c4b3a2d1e";
  const auto download = serve_zip(fx, id, testing::ZipWriter().add("index.js", "console.log('hi')").finish());
  const std::string env =
      R"({"kind":"node_script","version":1,"issued_at":"2025-03-01T10:00:00Z","expires_at":"2025-03-02T10:00:00Z",)"
      R"("nonce":"deploy-n","payload_hash":"sha256:)" +
      hex::encode(std::span<const std::uint8_t>(download.digest)) + R"(","capabilities":null,"signature":"ed25519:x"})";
  const std::string frame = testing::DeployChannel::deploy_frame(id, env, download.link);
  fx.serve_frames({frame});
  auto cfg = fx.config();
  cfg.ca_file = (fx.dir / "ca.pem").native();
  cfg.staging_dir = disk.path() / ".staged-ws";
  // The directory has to exist before the disk is filled. Otherwise creating it would be the step
  // that fails, and not the staging of the bundle.
  fs::create_directories(cfg.staging_dir);
  disk.fill();
  const auto began = std::chrono::steady_clock::now();
  auto src = start_ws_source(cfg).value();
  // Two frames are expected: the reply to the challenge and the outcome. The stop comes before the
  // assertions, so the log is complete when it is searched.
  auto seen = fx.channel->wait_for_frames(2, 20s);
  const auto answered = std::chrono::steady_clock::now();
  stop_ws_source(*src);
  ASSERT_EQ(seen.size(), 2u) << "no outcome reached the backend";
  auto failed = json::parse(seen[1].text).value();
  EXPECT_EQ(failed.find("type")->as_string(), "BUNDLE_FAILED");
  EXPECT_EQ(failed.find("bundle_id")->as_string(), id);
  // The nonce comes from the deploy's own envelope, so the backend can tell which order failed.
  EXPECT_EQ(failed.find("envelope_nonce")->as_string(), "deploy-n");
  const std::string reason = failed.find("reason")->as_string();
  EXPECT_NE(reason.find("No space left on device (the disk is full)"), std::string::npos) << reason;
  EXPECT_TRUE(cap.contains("ws source: deploy of bundle " + id + " failed on a full disk: "));
  EXPECT_FALSE(cap.contains("dropping malformed frame"));
  std::printf("full disk: BUNDLE_FAILED after %lld ms (from the worker's start): %s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered - began).count()),
              seen[1].text.c_str());
}

// The install that meets a full disk: one attempt, and the backend hears
// BUNDLE_FAILED with the installer's reason in words.
TEST(WsWorker, AnInstallOnAFullDiskIsAnsweredBundleFailed) {
  if (!testing::DeployChannel::can_encrypt()) GTEST_SKIP() << "libsodium's AES-256-GCM needs AES-NI on this machine";
  testing::SmallTmpfs disk(64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();
  Fixture fx;
  log::Capture cap;
  const std::string id = "7c1d2e3f-4a5b-4c6d-8e7f-90a1b2c3d4e5";
  const auto download = serve_zip(
      fx, id,
      testing::ZipWriter().add("index.js", "console.log('hi')").add("big.bin", std::string(128 * 1024, 'b')).finish());
  auto signer = testing::EnvelopeSigner::throwaway();
  const std::string frame = deploy_frame(signer, id, "install-n", download);
  fx.serve_frames({frame});
  auto cfg = fx.config();
  cfg.ca_file = (fx.dir / "ca.pem").native();
  auto src = start_ws_source(cfg).value();

  Installer installer;
  installer.bundles_root = disk.path() / "bundles";
  std::copy(signer.public_key().begin(), signer.public_key().end(), installer.verification_key.begin());
  installer.replay_log = signed_payload::ReplayLog::open(":memory:").value();
  installer.manifest_store = open_manifest_database(fx.dir / "tavro_runtime.db").value();
  installer.source = src;
  ManualClock clock(system_clock().now());
  installer.clock = &clock;
  std::vector<DrainOutcome> outcomes;
  for (int i = 0; i < 1000 && outcomes.empty(); ++i) {
    outcomes = install_with_retry(installer).value();
    if (outcomes.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(outcomes.size(), 1u) << "the deploy was never staged";
  ASSERT_TRUE(std::holds_alternative<InstallError>(outcomes[0].second));
  auto seen = fx.channel->wait_for_frames(2, 20s);
  stop_ws_source(*src);
  ASSERT_EQ(seen.size(), 2u) << "no outcome reached the backend";
  auto failed = json::parse(seen[1].text).value();
  EXPECT_EQ(failed.find("type")->as_string(), "BUNDLE_FAILED");
  EXPECT_EQ(failed.find("envelope_nonce")->as_string(), "install-n");
  const std::string reason = failed.find("reason")->as_string();
  EXPECT_TRUE(reason.starts_with("io error: ")) << reason;
  EXPECT_TRUE(reason.ends_with("No space left on device (the disk is full)")) << reason;
  EXPECT_FALSE(cap.contains("transient install error")) << "a full disk is no reason to try again";
  EXPECT_FALSE(fs::exists(installer.bundles_root / "scripts" / id));
  EXPECT_FALSE(fs::exists(installer.bundles_root / ".staging" / id)) << "a half-copied bundle holds the space";
  std::printf("full disk: install answered in one attempt: %s\n", seen[1].text.c_str());
}

TEST(WsWorker, LifecycleOrdersNeedAVerifiedEnvelopeOnce) {
  Fixture fx;
  log::Capture cap;
  auto signer = testing::EnvelopeSigner::throwaway();
  // A fixed clock that both the envelopes and the verifier use, so that valid and expired don't
  // depend on when the test runs.
  auto clock = std::make_shared<ManualClock>(Clock::WallTime(std::chrono::seconds(1'740'823'200)));
  testing::EnvelopeFields good;
  good.issued_at = clock->now() - std::chrono::hours(1);
  good.expires_at = clock->now() + std::chrono::hours(1);
  good.nonce = "op-1";
  auto expired = good;
  expired.nonce = "op-2";
  // Issued an hour ago and expired a minute ago, so only the expiry is wrong; the nonce is new and
  // the signature is good.
  expired.expires_at = clock->now() - std::chrono::minutes(1);
  auto stranger = testing::EnvelopeSigner::throwaway();
  auto order = [](const std::string& env) {
    return R"({"type":"SET_AUTOSTART","bundle_id":"b","script_id":"s","enabled":true,"envelope":)" + env + "}";
  };
  // Four orders of which one may pass: the first is valid, the second repeats its nonce, the third
  // has expired and the fourth is signed with a key the verifier doesn't have. The other three are
  // counted as dropped.
  fx.serve_frames({order(signer.envelope_json(good)), order(signer.envelope_json(good)),
                   order(signer.envelope_json(expired)), order(stranger.envelope_json(good)), kHeartbeat});
  auto cfg = fx.config();
  verify_with(cfg, signer, signed_payload::ReplayLog::open(":memory:").value(), clock);
  fx.hear_lifecycle_ops(cfg);
  auto src = start_ws_source(cfg).value();
  // The heartbeat's answer comes after every order was handled.
  auto seen = fx.channel->wait_for_frames(2, 10s);
  ASSERT_EQ(seen.size(), 2u);
  stop_ws_source(*src);
  ASSERT_EQ(fx.events->ops.size(), 1u);
  EXPECT_EQ(fx.events->ops[0], (LifecycleOp{LifecycleOp::Kind::set_autostart, "b", "s", "op-1", true}));
  EXPECT_EQ(dropped_frames(cap), 3);
}

// On a full disk the replay log cannot take a nonce. A verified stop or
// undeploy (what frees the disk) is carried out all the same, its nonce held
// and refused as a replay meanwhile, and written once there is room; what
// the log has seen is still refused, and other orders wait for room.
TEST(WsWorker, StopAndUndeployAreCarriedOutWhileTheReplayLogIsFull) {
  testing::SmallTmpfs disk(256 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();
  Fixture fx;
  log::Capture cap;
  auto signer = testing::EnvelopeSigner::throwaway();
  auto clock = std::make_shared<ManualClock>(Clock::WallTime(std::chrono::seconds(1'740'823'200)));
  auto fields = [&](const std::string& nonce) {
    testing::EnvelopeFields f;
    f.issued_at = clock->now() - std::chrono::hours(1);
    f.expires_at = clock->now() + std::chrono::hours(1);
    f.nonce = nonce;
    return f;
  };
  auto order = [&](const std::string& type, const std::string& nonce) {
    // Only SET_AUTOSTART carries the enabled field; for the other types it is left out of the
    // frame.
    return R"({"type":")" + type + R"(","bundle_id":"b","script_id":"s",)" +
           (type == "SET_AUTOSTART" ? R"("enabled":false,)" : "") + R"("envelope":)" +
           signer.envelope_json(fields(nonce)) + "}";
  };
  std::shared_ptr<signed_payload::ReplayLog> replay =
      signed_payload::ReplayLog::open((disk.path() / "tavro_runtime.db").native()).value();
  // Written while there is still room, so this nonce is in the log itself and must be refused even
  // when the log can take no new ones.
  ASSERT_TRUE(replay->record("seen-before", records::Timestamp::from_time_point(fields("seen-before").expires_at), *clock));
  disk.fill();
  // Makes sure that the log really can't write; otherwise the orders below would take the normal
  // path and prove nothing.
  ASSERT_FALSE(replay->record("probe", records::Timestamp::from_time_point(fields("probe").expires_at), *clock)) << "the disk did not fill";

  // Traced in order: stop-1 is carried out and held, its repeat is refused because of the held
  // nonce, gone-1 is carried out and held, seen-before is refused by the log, and auto-1 is
  // refused because it is neither a stop nor an undeploy. That makes two operations and three
  // dropped frames.
  fx.serve_frames({order("SCRIPT_STOP", "stop-1"), order("SCRIPT_STOP", "stop-1"), order("BUNDLE_UNDEPLOY", "gone-1"),
                   order("SCRIPT_STOP", "seen-before"), order("SET_AUTOSTART", "auto-1"), kHeartbeat});
  auto cfg = fx.config();
  verify_with(cfg, signer, replay, clock);
  // A short retry interval, so the held nonces are written soon after the space comes back.
  cfg.timings.held_nonce_retry = 10ms;
  fx.hear_lifecycle_ops(cfg);
  auto src = start_ws_source(cfg).value();
  ASSERT_EQ(fx.channel->wait_for_frames(2, 10s).size(), 2u);
  {
    // The worker is still running at this point, so the list is read under the mutex, unlike in
    // the tests that stop it first.
    std::lock_guard lock(fx.events->mu);
    ASSERT_EQ(fx.events->ops.size(), 2u);
    EXPECT_EQ(fx.events->ops[0], (LifecycleOp{LifecycleOp::Kind::script_stop, "b", "s", "stop-1", false}));
    EXPECT_EQ(fx.events->ops[1], (LifecycleOp{LifecycleOp::Kind::undeploy, "b", "s", "gone-1", false}));
  }
  EXPECT_TRUE(cap.contains("ws source: the replay log cannot take the nonce of BUNDLE_UNDEPLOY for bundle b ("));
  EXPECT_EQ(dropped_frames(cap), 3) << "the repeated stop, the one seen before and the autostart";

  // Room again: the held nonces reach the log.
  fs::remove(disk.path() / "filler");
  EXPECT_TRUE(logged(cap, "ws source: the replay log took the nonces of the orders carried out while it could not"));
  stop_ws_source(*src);
  // The three are seen-before, stop-1 and gone-1. The probe and auto-1 left nothing behind, so
  // neither nonce has been used up.
  EXPECT_EQ(replay->count().value(), 3u);
  // Recording gone-1 again has to fail as a replay, which shows that the held nonce reached the
  // log and was not just forgotten.
  EXPECT_EQ(replay->record("gone-1", records::Timestamp::from_time_point(fields("gone-1").expires_at), *clock).error().kind,
            signed_payload::EnvelopeError::Kind::replay);
}

TEST(WsWorker, WithoutTheHookOrdersAreIgnoredAndTheirNonceKept) {
  Fixture fx;
  auto signer = testing::EnvelopeSigner::throwaway();
  testing::EnvelopeFields f;
  f.issued_at = system_clock().now() - std::chrono::hours(1);
  f.expires_at = system_clock().now() + std::chrono::hours(1);
  f.nonce = "op-kept";
  const std::string frame =
      R"({"type":"SCRIPT_STOP","bundle_id":"b","script_id":"s","envelope":)" + signer.envelope_json(f) + "}";
  // The heartbeat after the order makes sure that the order has been handled before the log is
  // counted; otherwise a count of 0 could just mean too early.
  fx.serve_frames({frame, kHeartbeat});
  auto cfg = fx.config();
  std::shared_ptr<signed_payload::ReplayLog> log = signed_payload::ReplayLog::open(":memory:").value();
  cfg.envelope_verifier.replay_log = log;
  auto src = start_ws_source(cfg).value();
  ASSERT_EQ(fx.channel->wait_for_frames(2, 10s).size(), 2u);
  stop_ws_source(*src);
  // Nothing was carried out, so nothing is recorded and the nonce is still unused.
  EXPECT_EQ(log->count().value(), 0u);
}

// An order's envelope signed by `by`, valid from an hour before `clock`'s now to an hour after.
std::string order_envelope(const testing::EnvelopeSigner& by, const Clock& clock, const std::string& nonce) {
  testing::EnvelopeFields f;
  f.issued_at = clock.now() - std::chrono::hours(1);
  f.expires_at = clock.now() + std::chrono::hours(1);
  f.nonce = nonce;
  return by.envelope_json(f);
}

// An undeploy whose nonce was recorded and whose removal a kill cut short:
// the same order, sent again, is carried out while its bundle is still
// installed; for anything else the nonce stays a replay.
TEST(WsWorker, ARepeatedUndeployFinishesWhileTheBundleIsInstalled) {
  Fixture fx;
  log::Capture cap;
  auto signer = testing::EnvelopeSigner::throwaway();
  auto stranger = testing::EnvelopeSigner::throwaway();
  auto clock = std::make_shared<ManualClock>(Clock::WallTime(std::chrono::seconds(1'740'823'200)));
  auto envelope = [&](const testing::EnvelopeSigner& by, const std::string& nonce) {
    return order_envelope(by, *clock, nonce);
  };
  auto order = [&](const std::string& type, const std::string& script, const std::string& env) {
    return R"({"type":")" + type + R"(","bundle_id":"b","script_id":")" + script + R"(","envelope":)" + env + "}";
  };
  std::shared_ptr<signed_payload::ReplayLog> replay = signed_payload::ReplayLog::open(":memory:").value();
  for (const char* n : {"undeploy-cut", "undeploy-done", "stop-seen"})
    ASSERT_TRUE(replay->record(n, records::Timestamp::from_time_point(clock->now() + std::chrono::hours(1)), *clock));
  fx.serve_frames({order("BUNDLE_UNDEPLOY", "still-here", envelope(signer, "undeploy-cut")),
                   order("BUNDLE_UNDEPLOY", "removed", envelope(signer, "undeploy-done")),
                   order("SCRIPT_STOP", "still-here", envelope(signer, "stop-seen")),
                   order("BUNDLE_UNDEPLOY", "still-here", envelope(stranger, "undeploy-cut")), kHeartbeat});
  auto cfg = fx.config();
  verify_with(cfg, signer, replay, clock);
  fx.hear_lifecycle_ops(cfg);
  cfg.bundle_installed = [](std::string_view id) { return id == "still-here"; };
  auto src = start_ws_source(cfg).value();
  ASSERT_EQ(fx.channel->wait_for_frames(2, 10s).size(), 2u);
  stop_ws_source(*src);
  std::lock_guard lock(fx.events->mu);
  ASSERT_EQ(fx.events->ops.size(), 1u);
  EXPECT_EQ(fx.events->ops[0], (LifecycleOp{LifecycleOp::Kind::undeploy, "b", "still-here", "undeploy-cut", false}));
  EXPECT_TRUE(cap.contains("ws source: BUNDLE_UNDEPLOY of 'still-here' was seen before, but the bundle is still "
                           "installed; finishing it"));
  EXPECT_EQ(dropped_frames(cap), 3) << "the removed bundle's, the repeated stop and the forged one";
}

// The node killed around an install's outcome, then started again: the
// network hears BUNDLE_INSTALLED for that deploy, from the outcome kept on
// the disk or by answering the deploy sent again, never a replay refusal.
TEST(WsWorker, TheInstallsOutcomeReachesTheNetworkAfterAKill) {
  if (!testing::DeployChannel::can_encrypt()) GTEST_SKIP() << "libsodium's AES-256-GCM needs AES-NI on this machine";
  struct Case {
    const char* name;
    test::KillMoment moment;
    bool sent_again;  // the network sends the deploy again after the restart
  };
  const std::string id = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
  const Case cases[] = {
      {"after the outcome is kept, before it is sent", {".outcomes.json.tmp", "/.outcomes.json", true}, false},
      {"after the row, before the outcome is kept", {".outcomes.json.tmp", "/.outcomes.json", false}, true},
      {"after the folder's swap, before the row", {"/.staging/" + id, "/scripts/" + id, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    const std::string zip = testing::ZipWriter().add("index.js", "console.log('hi')").finish();
    const auto download = serve_zip(fx, id, zip);
    auto signer = testing::EnvelopeSigner::throwaway();
    const std::string frame = deploy_frame(signer, id, "deploy-killed", download);
    fx.serve_frames({frame});
    auto cfg = fx.config();
    cfg.ca_file = (fx.dir / "ca.pem").native();
    ManualClock clock(system_clock().now());
    // A node's install side over its own connections to the runtime database.
    auto drain = [&](const std::shared_ptr<WebSocketBundleSource>& src) {
      Installer installer;
      installer.bundles_root = fx.dir / "bundles";
      std::copy(signer.public_key().begin(), signer.public_key().end(), installer.verification_key.begin());
      installer.replay_log = signed_payload::open_replay_log_at(fx.dir / "tavro_runtime.db").value();
      installer.manifest_store = open_manifest_database(fx.dir / "tavro_runtime.db").value();
      installer.source = src;
      installer.clock = &clock;
      std::vector<DrainOutcome> outcomes;
      for (int i = 0; i < 2000 && outcomes.empty(); ++i) {
        outcomes = install_with_retry(installer).value_or(std::vector<DrainOutcome>{});
        if (outcomes.empty()) std::this_thread::sleep_for(10ms);
      }
      return outcomes;
    };
    ASSERT_TRUE(test::killed_at(c.moment, [&] { (void)drain(start_ws_source(cfg).value()); }))
        << "the node never reached that moment";

    // The next start: the folders settled, then the channel and the drain.
    (void)settle_installed_folders(fx.dir / "bundles",
                                   *open_manifest_database(fx.dir / "tavro_runtime.db").value());
    if (c.sent_again) {
      download.server->enqueue(testing::Reply{200, {}, {}, zip});
      fx.serve_frames({frame});
    } else {
      fx.serve_frames({});
    }
    auto src = start_ws_source(cfg).value();
    if (c.sent_again) {
      ASSERT_EQ(drain(src).size(), 1u);
    }
    // AUTH_RESPONSE of each connection, then the outcome.
    auto seen = fx.channel->wait_for_frames(3, 20s);
    stop_ws_source(*src);
    ASSERT_GE(seen.size(), 3u);
    auto outcome = json::parse(seen.back().text).value();
    EXPECT_EQ(outcome.find("type")->as_string(), "BUNDLE_INSTALLED") << seen.back().text;
    EXPECT_EQ(outcome.find("envelope_nonce")->as_string(), "deploy-killed");
    EXPECT_GT(seen.back().connection, seen.front().connection) << "sent after the restart";
    auto row = open_manifest_database(fx.dir / "tavro_runtime.db").value()->get_installed_bundle(id).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->envelope_nonce, "deploy-killed");
    EXPECT_FALSE(installed_folder_mismatch(row->installed_path, *row));
  }
}

// The node killed after an undeploy's nonce was recorded and before the
// bundle was removed; after the start, the network's BUNDLE_UNDEPLOY sent
// again removes it.
TEST(WsWorker, AnUndeployCutShortByAKillIsFinishedWhenSentAgain) {
  Fixture fx;
  log::Capture cap;
  auto signer = testing::EnvelopeSigner::throwaway();
  auto clock = std::make_shared<ManualClock>(Clock::WallTime(std::chrono::seconds(1'740'823'200)));
  const std::string frame = R"({"type":"BUNDLE_UNDEPLOY","bundle_id":"b","script_id":"app","envelope":)" +
                            order_envelope(signer, *clock, "undeploy-killed") + "}";
  const fs::path root = fx.dir / "bundles", db = fx.dir / "tavro_runtime.db";
  {
    // One installed bundle, as the installer leaves it.
    Installer in;
    in.bundles_root = root;
    std::copy(signer.public_key().begin(), signer.public_key().end(), in.verification_key.begin());
    in.replay_log = signed_payload::open_replay_log_at(db).value();
    in.manifest_store = open_manifest_database(db).value();
    in.clock = clock.get();
    const fs::path content = fx.dir / "staged" / "content";
    test::write(content / "index.js", "v1");
    test::Bundles b{signer};
    ASSERT_TRUE(install_bundle(in, b.staged(content, "app", "deploy-1")));
  }
  auto config = [&] {
    auto cfg = fx.config();
    verify_with(cfg, signer, signed_payload::open_replay_log_at(db).value(), clock);
    auto store = std::shared_ptr<ManifestStore>(open_manifest_database(db).value());
    cfg.bundle_installed = [store](std::string_view id) {
      auto row = store->get_installed_bundle(id);
      return row && row->has_value();
    };
    return std::pair{cfg, store};
  };
  fx.serve_frames({frame});
  ASSERT_TRUE(test::killed_at(std::nullopt, [&] {
    auto [cfg, store] = config();
    cfg.on_lifecycle_op = [](LifecycleOp) { test::hold_for_kill(); };  // the order taken, not yet carried out
    auto src = start_ws_source(cfg).value();
    for (;;) std::this_thread::sleep_for(1s);
  }));

  auto store = open_manifest_database(db).value();
  (void)settle_installed_folders(root, *store);
  ASSERT_TRUE(store->get_installed_bundle("app").value()) << "the kill came before the removal";
  fx.serve_frames({frame, frame, kHeartbeat});
  auto [cfg, seen_store] = config();
  cfg.on_lifecycle_op = [&root, seen_store](LifecycleOp op) {
    (void)remove_installed_bundle(root, *seen_store, op.script_id);
  };
  auto src = start_ws_source(cfg).value();
  // AUTH_RESPONSE of each connection, then the heartbeat's answer, after both orders.
  ASSERT_EQ(fx.channel->wait_for_frames(3, 10s).size(), 3u);
  stop_ws_source(*src);
  EXPECT_FALSE(store->get_installed_bundle("app").value());
  EXPECT_FALSE(fs::exists(root / "scripts" / "app"));
  EXPECT_EQ(dropped_frames(cap), 1) << "once removed, the order sent a third time is a replay";
}

}  // namespace
}  // namespace quelvo::asset_sync
