#include "commands/health_probe.h"

#include <gtest/gtest.h>

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/log.h>
#include <quelvo/testing/closed_port.h>
#include <quelvo/testing/http_server.h>

#include <unistd.h>

#include <algorithm>

namespace quelvo::app::commands {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Reply;

// Time moves only by the probe's own waits; the loop stops at the wait
// number `limit`, so a whole schedule runs on the test's thread.
class StepClock final : public Clock {
 public:
  StepClock(WallTime start, std::size_t limit) : now_(start), limit_(limit) {}
  WallTime now() const override { return now_; }
  MonoTime monotonic() const override { return MonoTime(now_.time_since_epoch()); }
  void sleep_for(Duration d) override { now_ += d; }
  // Returning true is what the loop takes for a raised stop; the signal itself is not touched. The
  // wait that reaches the limit is recorded too, so a limit of 4 leaves four entries.
  bool wait(Signal&, Duration d) override {
    waits.push_back(d);
    now_ += d;
    return waits.size() >= limit_;
  }
  std::vector<Duration> waits;

 private:
  WallTime now_;
  std::size_t limit_;
};

const Clock::WallTime kStart = Clock::WallTime(std::chrono::seconds(1'767'225'600));  // 2026-01-01T00:00:00Z

std::string at(Clock::WallTime t) {
  return rfc3339::format(rfc3339::from_time_point(t), rfc3339::Suffix::offset);
}

class HealthProbeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (stdfs::temp_directory_path() / "health-probe-XXXXXX").native();
    dir_ = ::mkdtemp(tmpl.data());
    server_ = HttpServer::start().value();
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the test.
    stdfs::remove_all(dir_, ec);
  }
  // Runs the loop until its wait number `waits`; answers the waits.
  std::vector<Clock::Duration> run(std::size_t waits, std::string backend = {}) {
    // Each run starts again at kStart, whatever time an earlier run reached.
    StepClock clock(kStart, waits);
    HealthProbeConfig c;
    c.data_dir = dir_;
    // An empty backend stands for the fixture's own server.
    c.backend_url = backend.empty() ? server_->url("") : backend;
    c.on_healthy = [this] { ++fired_; };
    c.clock = &clock;
    // This is real time, not the stepped clock: half a second is enough to time out against the
    // reply delayed by 3 s.
    c.request_timeout = 500ms;
    Signal stop;
    health_probe_loop(std::move(c), stop);
    return clock.waits;
  }
  std::string file() {
    auto t = fs::read_file(dir_ / kHealthLastCheckFile);
    return t ? *t : "<missing>";
  }
  // ASSERT_TRUE returns only from this helper, so a failed write marks the test as failed but does
  // not stop it.
  void store(std::string_view text) { ASSERT_TRUE(fs::write_atomic(dir_ / kHealthLastCheckFile, text)); }
  std::size_t health_requests() {
    auto r = server_->requests();
    return static_cast<std::size_t>(std::count_if(r.begin(), r.end(), [](const auto& q) {
      return q.method == "GET" && q.target == "/health";
    }));
  }

  stdfs::path dir_;
  std::unique_ptr<HttpServer> server_;
  // Adds up over all runs of one test, so a test with several cases must set it back to 0.
  int fired_ = 0;
};

using Waits = std::vector<Clock::Duration>;

TEST_F(HealthProbeLoop, FirstStartChecksAtOnceAndFiresOnce) {
  server_->set_handler([](const auto&) { return Reply{.status = 200}; });
  log::Capture logs;
  // With no file the first check is immediate. After the 60 s pause the file still says kStart,
  // which leaves 24 h minus 60 s; the second turn repeats this.
  EXPECT_EQ(run(4), (Waits{60s, 24h - 60s, 60s, 24h - 60s}));
  // The fourth wait ends the loop before a third request.
  EXPECT_EQ(health_requests(), 2u);
  EXPECT_EQ(fired_, 1);
  // The second check happens at 60 s plus 24 h minus 60 s, exactly one interval after the start.
  EXPECT_EQ(file(), at(kStart + 24h) + "\t200\n");
  EXPECT_TRUE(logs.contains("health-probe: " + server_->url("/health") + " → 200 (next in 24h)"));
  auto m = logs.messages(kHealthProbeTarget);
  EXPECT_EQ(std::count(m.begin(), m.end(),
                       "health-probe: backend reachable for the first time — unlocking WSS source"),
            1);
}

TEST_F(HealthProbeLoop, RestartThreeHoursAfterAHealthyCheckWaitsTheRest) {
  server_->set_handler([](const auto&) { return Reply{.status = 200}; });
  store(at(kStart - 3h) + "\t200\n");
  // Of the 24 hours 3 have passed, so 21 remain. The loop ends in that wait, before it sends
  // anything or fires.
  EXPECT_EQ(run(1), (Waits{21h}));
  EXPECT_EQ(health_requests(), 0u);
  EXPECT_EQ(fired_, 0);
}

TEST_F(HealthProbeLoop, AnswersAndTheirSchedule) {
  struct Case {
    std::string name;
    Reply reply;
    std::string result;
    bool fires;
    Waits waits;
  } cases[] = {
      {"503", Reply{.status = 503}, "503", false, {60s, 1h - 60s}},
      {"302 is not followed", Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}}, "302", true,
       {60s, 24h - 60s}},
      {"slower than the time-out", Reply{.status = 200, .delay_before_head = 3s}, "unreachable", false,
       {60s, 1h - 60s}},
      {"a dropped connection", Reply{.drop = true}, "unreachable", false, {60s, 1h - 60s}},
  };
  for (auto& c : cases) {
    // A new folder and server for each case keep a stored check or a counted request from leaking
    // into the next one.
    TearDown();
    SetUp();
    server_->enqueue(c.reply);
    fired_ = 0;
    // Two waits cover one turn and the start of the next: the pause, then the rest of the interval
    // that the stored result chose.
    EXPECT_EQ(run(2), c.waits) << c.name;
    EXPECT_EQ(file(), at(kStart) + "\t" + c.result + "\n") << c.name;
    EXPECT_EQ(fired_, c.fires ? 1 : 0) << c.name;
    EXPECT_EQ(server_->requests().size(), 1u) << c.name;  // the redirect was not followed
  }
}

TEST_F(HealthProbeLoop, DownAtStartWarnsOnceThenDebugLines) {
  const quelvo::testing::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string url = closed.url();
  const log::Level was = log::threshold();
  log::set_threshold(log::Level::debug);
  log::Capture logs;
  EXPECT_EQ(run(6, url), (Waits{60s, 1h - 60s, 60s, 1h - 60s, 60s, 1h - 60s}));
  log::set_threshold(was);
  std::vector<std::string> kinds;
  for (const auto& r : logs.records()) {
    if (r.target != kHealthProbeTarget) continue;
    if (r.message.find("(next in 1h)") != std::string::npos && r.level == log::Level::warn) kinds.push_back("warn");
    if (r.message.find("still unreachable (") != std::string::npos && r.level == log::Level::debug)
      kinds.push_back("debug");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"warn", "debug", "debug"}));
  EXPECT_TRUE(logs.contains("health-probe: " + url + "/health → unreachable ("));
  EXPECT_EQ(file(), at(kStart + 2h) + "\tunreachable\n");
}

TEST_F(HealthProbeLoop, StoredTimesDecideTheFirstWait) {
  server_->set_handler([](const auto&) { return Reply{.status = 200}; });
  struct Case {
    std::string name, stored;
    Clock::Duration first_wait;  // 0: checked at once (the first wait is the pause)
  } cases[] = {
      {"a time and no tab", at(kStart - 10min) + "\n", 50min},
      {"unreachable", at(kStart - 10min) + "\tunreachable\n", 50min},
      {"a plus sign", at(kStart - 10min) + "\t+204\n", 24h - 10min},
      {"a time in the future", at(kStart + 2h) + "\t200\n", 26h},
      {"white space around", "  " + at(kStart - 1h) + "\t200  \n\n", 23h},
      {"a time that does not parse", "yesterday\t200\n", 0s},
      {"a due time past the last date", "9999-12-31T23:00:00+00:00\t200\n", 0s},
  };
  // Each case overwrites the file, so what the previous run stored does not matter.
  for (const auto& c : cases) {
    store(c.stored);
    log::Capture logs;
    // The limit of 1 stops the loop at its first wait, which is the scheduled one if the stored
    // time gave any, and otherwise the pause after an immediate check.
    auto waits = run(1);
    ASSERT_EQ(waits.size(), 1u) << c.name;
    // For the future time, kStart plus 2 h plus 24 h lies 26 h ahead. A time without a tab counts
    // as unreachable, so 1 h minus 10 min leaves 50 min.
    EXPECT_EQ(waits[0], c.first_wait == 0s ? Clock::Duration(60s) : c.first_wait) << c.name;
    if (c.name == "a due time past the last date") {
      EXPECT_TRUE(logs.contains("health-probe: last check at 9999-12-31T23:00:00+00:00 cannot be scheduled; checking now"));
    }
  }
}

TEST_F(HealthProbeLoop, TrailingSlashesGiveOneSlashBeforeHealth) {
  server_->set_handler([](const auto&) { return Reply{.status = 200}; });
  // The folder is empty, so the request goes out before the single wait ends the loop.
  run(1, server_->url("") + "///");
  auto r = server_->requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].target, "/health");
  EXPECT_EQ(health_url("https://b.example/"), "https://b.example/health");
  EXPECT_EQ(health_url("https://b.example"), "https://b.example/health");
}

TEST(HealthProbeFile, ResultsAndTheRoundTrip) {
  struct Case {
    std::string_view result;
    bool healthy;
  } cases[] = {{"200", true}, {"+200", true}, {"399", true}, {"302", true}, {"0200", true}, {"400", false},
               {"199", false}, {"503", false}, {"unreachable", false}, {"", false}, {"+", false},
               {"-200", false}, {"20 0", false}, {"2e2", false}, {"99999999999999999999", false}};
  // The twenty nines fail on length before any arithmetic, and a lone "+" leaves nothing once the
  // sign is removed.
  for (const auto& c : cases) EXPECT_EQ(health_result_is_healthy(c.result), c.healthy) << c.result;

  std::string tmpl = (stdfs::temp_directory_path() / "health-file-XXXXXX").native();
  stdfs::path dir = ::mkdtemp(tmpl.data());
  EXPECT_FALSE(read_health_last_check(dir));
  ManualClock clock(kStart + 1500ms);
  // The result is stored as given, so the sign appears in the file and the reader has to accept
  // it.
  write_health_last_check(dir, "+200", clock);
  EXPECT_EQ(fs::read_file(dir / kHealthLastCheckFile).value(), "2026-01-01T00:00:01.500+00:00\t+200\n");
  auto back = read_health_last_check(dir);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->healthy);
  // The half second survives the round trip, so the schedule keeps its fraction.
  EXPECT_EQ(back->at, rfc3339::from_time_point(kStart + 1500ms));
  // A file that cannot be written: logged, nothing else.
  log::Capture logs;
  // The parent folder does not exist, which makes the write fail.
  write_health_last_check(dir / "missing-folder", "200", clock);
  EXPECT_TRUE(logs.contains("health-probe: failed to write last-check file: "));
  stdfs::remove_all(dir);
}

TEST(HealthProbeStart, ABlankAddressStartsNothing) {
  log::Capture logs;
  bool fired = false;
  HealthProbeConfig c;
  c.backend_url = " \t ";
  c.on_healthy = [&] { fired = true; };
  EXPECT_EQ(start_health_probe(std::move(c)), nullptr);
  EXPECT_FALSE(fired);
  // Comparing the whole list also shows that no "starting" line was logged.
  EXPECT_EQ(logs.messages(kHealthProbeTarget),
            (std::vector<std::string>{"health-probe: backend_url empty, loop not spawned"}));
}

TEST(HealthProbeStart, TheThreadChecksAndStopsWhenDropped) {
  auto server = HttpServer::start([](const auto&) { return Reply{.status = 200}; }).value();
  std::string tmpl = (stdfs::temp_directory_path() / "health-start-XXXXXX").native();
  stdfs::path dir = ::mkdtemp(tmpl.data());
  // The callback runs on the probe's thread, so the flag is shared under a mutex.
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  log::Capture logs;
  HealthProbeConfig c;
  c.data_dir = dir;
  c.backend_url = server->url("");
  c.on_healthy = [&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  };
  // The config keeps its default system clock here, so the waits are real.
  auto probe = start_health_probe(std::move(c));
  ASSERT_NE(probe, nullptr);
  {
    std::unique_lock lock(mu);
    // The predicate also covers a callback that fired before this wait began.
    cv.wait(lock, [&] { return fired; });
  }
  // This drops the only owner, so the destructor joins the thread. After it nothing uses the
  // captured locals or writes to the folder, and the request count is final.
  probe.reset();  // ends during the pause
  EXPECT_TRUE(logs.contains("health-probe: starting (24h healthy / 1h unhealthy) against " + server->url("")));
  EXPECT_EQ(server->requests().size(), 1u);
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace quelvo::app::commands
