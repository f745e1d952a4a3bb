#include "commands/backend_config.h"

#include <quelvo/base/atomic_file.h>

#include <condition_variable>
#include <thread>

#include "commands/scheduling_links.h"
#include "commands/shell_test_app.h"
#include "lib/shell_state.h"

namespace quelvo::app::commands {
namespace {

using testing_support::ShellAppTest;
using namespace std::chrono_literals;

// A deploy-channel source as the stand-in starts it.
struct FakeSource {
  // Kept so that the stop stub can name the channel it was handed, which shows that the old one
  // was stopped and not the new one.
  std::string url;
};

// Sleeps of the watchdog block until the test lets them pass.
class GateClock final : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00 UTC and moves only when a sleep has been released.
  WallTime now() const override { return WallTime(std::chrono::seconds(1'767'225'600)) + offset_.load(); }
  MonoTime monotonic() const override { return MonoTime(offset_.load()); }
  // Records the sleep, then blocks until as many releases as sleeps have been counted. The first
  // sleep needs one release and the second needs two in total, so it suits one sleeper at a time:
  // a second sleeper would raise the bar for the first as well.
  void sleep_for(Duration d) override {
    std::unique_lock lock(mu_);
    sleeps.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= sleeps.size(); });
    // Time moves only after the release, so a blocked sleeper still sees the old time. The load
    // and the store need no atomic add, because mu_ is held again once the wait returns.
    offset_ = offset_.load() + d;
  }
  // The signal is not looked at: this wait ends through release_one and nothing else.
  bool wait(Signal&, Duration d) override {
    sleep_for(d);
    return false;
  }
  // Counts sleeps since the clock was made, not those blocked now: a test that has let one pass
  // waits for 2 to catch the next.
  void wait_for_sleeps(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeps.size() >= n; });
  }
  void release_one() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Public so that a test can compare the durations. Read it after wait_for_sleeps has returned,
  // while the sleeper is blocked and nothing is being appended.
  std::vector<Duration> sleeps;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t released_ = 0;
  // Atomic because now() and monotonic() read it without taking mu_.
  std::atomic<Duration> offset_{Duration(0)};
};

// Fixture that replaces the links of app().backend. The stubs capture this, so they read the
// fixture's members at the moment of the call, and a test can switch a failure on between two
// calls.
class BackendConfig : public ShellAppTest {
 protected:
  void SetUp() override {
    ShellAppTest::SetUp();
    // A skip in the base SetUp only leaves that function, so it has to be asked for here before
    // app() is used.
    if (IsSkipped()) return;
    data_ = root_ / "appdata";
    std::filesystem::create_directories(data_);
    // The bearer is set without naming an app, so one left by an earlier test would count as a
    // signed-in person here.
    state::clear_user_bearer();
    auto& l = app().backend;
    // Builds a new view on each call, but the lock, the address record and the slot behind it are
    // the same ones. Two configurations with a lock each would not wait for one another, and an
    // address set through one view would be lost to the next.
    l.asset_sync_ctx_clone = [this](App&) -> std::optional<BackendStateView> {
      if (state_missing_) return std::nullopt;
      BackendStateView v;
      v.staged_ws_dir = data_ / ".staged-ws";
      v.backend_url_path = data_ / "backend_url.txt";
      v.backend_address = address_;
      v.configure_lock = lock_;
      v.take_ws_source = [this] {
        std::lock_guard g(slot_mu_);
        // Takes the handle and empties the slot under one lock, so two callers cannot both get the
        // same channel to stop.
        return std::exchange(slot_, nullptr);
      };
      v.put_ws_source = [this](WsSourceHandle h) {
        std::lock_guard g(slot_mu_);
        slot_ = std::move(h);
      };
      v.ws_source_is_up = [this] {
        std::lock_guard g(slot_mu_);
        return slot_ != nullptr;
      };
      return v;
    };
    // The first half's exact prefix rule.
    l.derive_ws_url = [](std::string_view a) -> Result<std::string, std::string> {
      if (a == "reject-me") return fail(std::string("backend URL must start with http:// or https://"));
      std::string s(a);
      while (s.ends_with('/')) s.pop_back();
      if (s.starts_with("https://")) return "wss://" + s.substr(8) + "/node/ws";
      if (s.starts_with("http://")) return "ws://" + s.substr(7) + "/node/ws";
      return "ws://" + s + "/node/ws";
    };
    l.built_in_backend_url = [](App&) { return std::string("https://built-in.test"); };
    // Keeps the whole configuration, so that a test can inspect it or call its hooks later. It
    // does not fill the slot: that is left to the tested code, through put_ws_source.
    l.start_ws_source = [this](WsSourceConfig c) -> Result<WsSourceHandle, std::string> {
      note("start " + c.ws_url);
      configs_.push_back(c);
      return WsSourceHandle(std::make_shared<FakeSource>(FakeSource{c.ws_url}));
    };
    l.stop_ws_source = [this](const WsSourceHandle& h) {
      // The cast back is valid because start_ws_source above makes every handle from a FakeSource.
      note("stop " + std::static_pointer_cast<FakeSource>(h)->url);
    };
    l.register_device = [this](App& a, const std::string& url) -> Result<records::DeviceRegistration, std::string> {
      // The suffix appears when a channel still sits in the slot during a registration. The
      // expected lists have no such suffix, so they also check that the old channel was taken out
      // first.
      note(std::string("register ") + url + (a.backend.asset_sync_ctx_clone(a)->ws_source_is_up() ? " (slot full)" : ""));
      // Runs after the entry is noted and before the answer, so a test can hold a configuration in
      // the middle of its work.
      if (register_gate_) register_gate_();
      if (register_fails_) return fail(std::string("connection refused"));
      return records::DeviceRegistration{"dev-1", true};
    };
    l.device_signing_key_load = [](App&) -> Result<core::DeviceIdentity, std::string> {
      return core::DeviceIdentity{"0b8d2a5e-0000-4000-8000-000000000001", "c2VlZC1ieXRlcw==", "cHVi"};
    };
    app().on_emit = [this](const std::string& event, const json::Value& payload) {
      // Events go into the same list as the channel calls, so their order against each other can
      // be checked.
      note("emit " + event + " " + json::write(payload));
    };
  }
  void TearDown() override {
    state::clear_user_bearer();
    ShellAppTest::TearDown();
  }

  void note(std::string s) {
    std::lock_guard g(calls_mu_);
    calls_.push_back(std::move(s));
  }
  std::vector<std::string> calls() {
    std::lock_guard g(calls_mu_);
    // A copy made under the lock, so the caller can walk it while another thread adds entries.
    return calls_;
  }
  // The file as a start finds it: the record reads it once.
  void start_with_file(std::string_view text) {
    ASSERT_TRUE(fs::write_atomic(data_ / "backend_url.txt", text));
    // Puts a new record in place of the old one. A view cloned earlier keeps the old record, so
    // call this before the code under test runs.
    address_ = BackendAddress::read(data_ / "backend_url.txt");
  }
  std::string file(std::string_view name) {
    auto t = fs::read_file(data_ / name);
    // An absent file gets a text of its own, so it cannot be confused with an empty one.
    return t ? *t : "<missing>";
  }
  bool up() {
    std::lock_guard g(slot_mu_);
    return slot_ != nullptr;
  }
  // The websocket entries recorded since the last call, newest first.
  std::vector<std::string> recent() {
    auto all = state::recent_events_snapshot();
    std::vector<std::string> out;
    // New entries stand at the front, so the first size minus seen_ are the unread ones: with 5
    // seen and 7 in the snapshot, these are indexes 0 and 1.
    for (std::size_t i = 0; i + seen_ < all.size(); ++i)
      if (all[i].source == "websocket") out.push_back(all[i].severity + " " + all[i].message);
    // Counts entries of all sources, not just the websocket ones, because the index above runs
    // over the unfiltered snapshot.
    seen_ = all.size();
    return out;
  }
  std::size_t seen_ = 0;

  std::filesystem::path data_;
  bool state_missing_ = false, register_fails_ = false;
  // When set, it runs on the thread that registers, and that thread stays blocked for as long as
  // the function does.
  std::function<void()> register_gate_;
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  std::shared_ptr<BackendAddress> address_ = std::make_shared<BackendAddress>();
  std::mutex slot_mu_;
  WsSourceHandle slot_;
  std::vector<WsSourceConfig> configs_;
  std::mutex calls_mu_;
  std::vector<std::string> calls_;
};

using Calls = std::vector<std::string>;

// Follows one address from set through replaced to cleared, with the files, the slot and the order
// of calls checked at each stage.
TEST_F(BackendConfig, SetThenClear) {
  ManualClock clock(Clock::WallTime(std::chrono::seconds(1'767'225'600)));
  app().clock = &clock;
  // A marker from an earlier stop, there to show that setting an address removes it.
  ASSERT_TRUE(fs::write_atomic(data_ / "backend_url.stopped", "old"));
  // The blanks and the newline around the address are dropped, but its last slash stays in the
  // saved file. Only the channel's address is built without it.
  ASSERT_TRUE(configure_backend(app(), "  http://127.0.0.1:4000/ \n"));
  EXPECT_EQ(calls(), (Calls{"register http://127.0.0.1:4000/", "start ws://127.0.0.1:4000/node/ws"}));
  EXPECT_EQ(file("backend_url.txt"), "http://127.0.0.1:4000/");
  EXPECT_EQ(file("backend_url.stopped"), "<missing>");
  EXPECT_TRUE(up());
  EXPECT_TRUE(capture_->has(log::Level::info,
                            "asset-sync: backend URL set to http://127.0.0.1:4000/, WS source spawned"));

  // A second address while a channel is up: the old one stops before the
  // registration, with the slot empty in between.
  ASSERT_TRUE(configure_backend(app(), "https://b.example"));
  EXPECT_EQ(calls(), (Calls{"register http://127.0.0.1:4000/", "start ws://127.0.0.1:4000/node/ws",
                            "stop ws://127.0.0.1:4000/node/ws", "register https://b.example",
                            "start wss://b.example/node/ws"}));

  // Blanks clear: the channel stops, the address goes, the marker is written.
  calls_.clear();
  ASSERT_TRUE(configure_backend(app(), " \t "));
  EXPECT_EQ(calls(), (Calls{"stop wss://b.example/node/ws"}));
  EXPECT_FALSE(up());
  EXPECT_EQ(file("backend_url.txt"), "<missing>");
  // The marker holds the time of the app's clock, which the test fixed at 1'767'225'600 seconds.
  EXPECT_EQ(file("backend_url.stopped"), "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(capture_->has(log::Level::info, "asset-sync: backend URL cleared, WS source stopped"));
  // The app holds a pointer to the local clock, so it gets the system clock back before that one
  // goes out of scope.
  app().clock = &system_clock();
}

// Any write of the address that fails (here a folder where the file goes)
// leaves the channel dialled, and the answer says why it was not saved.
TEST_F(BackendConfig, AnAddressThatCannotBeWrittenIsDialledAllTheSame) {
  // The inner folder keeps the path from being empty, so a plain remove cannot clear it out of the
  // way either.
  std::filesystem::create_directories(data_ / "backend_url.txt" / "in-the-way");
  // An error from configure_backend does not mean that no channel runs: a failed save is reported
  // only after the dial has been made.
  auto r = configure_backend(app(), "http://127.0.0.1:4000");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the address was not saved: Is a directory");
  EXPECT_EQ(calls(), (Calls{"register http://127.0.0.1:4000", "start ws://127.0.0.1:4000/node/ws"}));
  EXPECT_TRUE(up());
}

// A stop whose marker cannot be written (here a folder where its temporary
// goes) leaves the saved address as it was, and the answer says what the
// next start will dial; the channel is stopped all the same.
TEST_F(BackendConfig, AStopThatCannotBeSavedLeavesTheAddressAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> saved;
    bool marker_blocked;
    std::optional<std::string> next_start;  // what a start finds afterwards
    std::string answer;                     // empty: success
  };
  const Case cases[] = {
      {"a saved address", "http://127.0.0.1:4000", true, "http://127.0.0.1:4000",
       "the stop was not saved: Is a directory; the next start dials http://127.0.0.1:4000"},
      {"the built-in address in use", std::nullopt, true, "https://built-in.test",
       "the stop was not saved: Is a directory; the next start dials https://built-in.test"},
      {"room for the marker", "http://127.0.0.1:4000", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    address_ = BackendAddress::read(data_ / "backend_url.txt");
    if (c.saved) {
      ASSERT_TRUE(configure_backend(app(), *c.saved));
      ASSERT_TRUE(up());
    }
    if (c.marker_blocked) std::filesystem::create_directories(data_ / "backend_url.stopped.tmp" / "in-the-way");
    auto r = configure_backend(app(), "");
    if (c.answer.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.answer);
    }
    EXPECT_FALSE(up());
    EXPECT_EQ(file("backend_url.txt"), c.marker_blocked ? c.saved.value_or("<missing>") : "<missing>");
    EXPECT_EQ(BackendAddress::read(data_ / "backend_url.txt")->to_use("https://built-in.test"), c.next_start);
  }
}

TEST_F(BackendConfig, WhatTheChannelIsGiven) {
  state::set_user_bearer("bearer-text");
  ASSERT_TRUE(configure_backend(app(), "http://localhost:4000"));
  ASSERT_EQ(configs_.size(), 1u);
  const auto& c = configs_[0];
  EXPECT_EQ(c.ws_url, "ws://localhost:4000/node/ws");
  EXPECT_EQ(c.staging_dir, data_ / ".staged-ws");
  EXPECT_TRUE(c.backoff_schedule_secs.empty());
  EXPECT_EQ(c.device_id, "0b8d2a5e-0000-4000-8000-000000000001");
  EXPECT_EQ(c.device_signing_key_b64, "c2VlZC1ieXRlcw==");
  EXPECT_EQ(c.bearer, "bearer-text");
  EXPECT_EQ(c.app_version, "2.1.8");
  EXPECT_EQ(c.app_platform, "linux");
  EXPECT_EQ(c.app_semver, "2.1.8");
  EXPECT_EQ(c.status_interval, 30s);
  // Only checks that the hooks are set. What they do is tested further down, by calling them.
  EXPECT_TRUE(c.on_ws_status_changed && c.collect_status_report && c.on_lifecycle_op && c.on_ws_auth_rejected);
  EXPECT_EQ(c.verification_key, signed_payload::built_in_bundle_verification_key());
  EXPECT_TRUE(capture_->has(log::Level::info, "asset-sync: WSS handshake will carry user JWT bearer"));
  // Neither the seed nor the bearer reaches the log.
  for (const auto& r : capture_->all()) {
    // The bearer and the seed are looked for in every captured message of any level, and the seed
    // without its padding, so a copy cut before the "==" is found too.
    EXPECT_EQ(r.message.find("bearer-text"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("c2VlZC1ieXRlcw"), std::string::npos) << r.message;
  }
}

TEST_F(BackendConfig, FailuresAndWhatStaysBehind) {
  // The registration fails: dialled all the same.
  register_fails_ = true;
  // A failed registration shows in the log and not in the result, so the call still succeeds.
  ASSERT_TRUE(configure_backend(app(), "http://127.0.0.1:4000"));
  EXPECT_TRUE(capture_->has(log::Level::warn,
                            "asset-sync: device-register failed (continuing — handshake will retry): connection refused"));
  EXPECT_TRUE(up());
  // An address the channel rule rejects: persisted, the error, no channel.
  ASSERT_TRUE(fs::write_atomic(data_ / "backend_url.stopped", "old"));
  // The channel of the step above is still up here, and it is gone afterwards: the old one is
  // stopped even when the new address cannot be dialled. The derivation's own error comes back, so
  // that rule is applied before the check for https or a loopback host.
  auto r = configure_backend(app(), "reject-me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "backend URL must start with http:// or https://");
  EXPECT_EQ(file("backend_url.txt"), "reject-me");
  EXPECT_EQ(file("backend_url.stopped"), "<missing>");
  EXPECT_FALSE(up());
  // No state: nothing at all.
  state_missing_ = true;
  calls_.clear();
  // The missing state is found before anything is registered, stopped or started.
  EXPECT_EQ(configure_backend(app(), "http://127.0.0.1:1").error(), "asset-sync state not initialised");
  EXPECT_TRUE(calls().empty());
}

TEST_F(BackendConfig, TheBearerNeverTravelsInTheClear) {
  struct Case {
    std::string address;
    bool dialled;
  } cases[] = {
      {"http://example.test", false}, {"example.test", false},     {"HTTPS://host", false},
      {"http://10.0.0.5:8080", false}, {"http://127.0.0.1:4000", true}, {"http://localhost", true},
      {"http://[::1]:4000", true},    {"https://example.test", true}, {"http://127.8.9.10", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(configure_backend(app(), ""));  // no channel left from the case before
    calls_.clear();
    ASSERT_TRUE(fs::write_atomic(data_ / "backend_url.stopped", "old"));
    auto r = configure_backend(app(), c.address);
    // A refused address is saved as well, and the stop marker goes, just as for one that is
    // dialled.
    EXPECT_EQ(file("backend_url.txt"), c.address) << c.address;
    EXPECT_EQ(file("backend_url.stopped"), "<missing>") << c.address;
    if (c.dialled) {
      EXPECT_TRUE(r) << c.address;
      // Stops the test before the two index accesses below if an entry is missing.
      ASSERT_EQ(calls().size(), 2u) << c.address;
      EXPECT_TRUE(calls()[0].starts_with("register ")) << c.address;
      EXPECT_TRUE(calls()[1].starts_with("start ")) << c.address;
    } else {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error(), "backend address refused: " + c.address +
                               " is neither https nor a loopback host (the bearer would travel in the clear)");
      // Refused means no contact at all: the registration is not tried either.
      EXPECT_TRUE(calls().empty()) << c.address << ": " << (calls().empty() ? "" : calls()[0]);
      EXPECT_FALSE(up()) << c.address;
    }
  }
}

TEST_F(BackendConfig, TwoConfigurationsAreSerialised) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool in_first = false, let_go = false;
  // Holds the first registration until the test lets it go. The flag is changed under gate_mu, so
  // exactly one caller waits and the later one passes straight through.
  register_gate_ = [&] {
    std::unique_lock lock(gate_mu);
    if (in_first) return;  // only the first waits
    in_first = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return let_go; });
  };
  std::thread first([&] { EXPECT_TRUE(configure_backend(app(), "http://127.0.0.1:1")); });
  {
    std::unique_lock lock(gate_mu);
    // The second thread starts only once the first is inside its registration, which fixes which
    // of the two comes first.
    gate_cv.wait(lock, [&] { return in_first; });
  }
  std::thread second([&] { EXPECT_TRUE(configure_backend(app(), "http://127.0.0.1:2")); });
  // The second has its chance to run ahead while the first is held.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(gate_mu);
    let_go = true;
    gate_cv.notify_all();
  }
  first.join();
  second.join();
  // Without the shared lock, the second registration could land before the first start. The stop
  // in the middle shows that the second configuration found the channel of the first in the slot.
  EXPECT_EQ(calls(), (Calls{"register http://127.0.0.1:1", "start ws://127.0.0.1:1/node/ws",
                            "stop ws://127.0.0.1:1/node/ws", "register http://127.0.0.1:2",
                            "start ws://127.0.0.1:2/node/ws"}));
}

TEST_F(BackendConfig, StatusHookAndReport) {
  struct Case {
    WsStatus::Kind kind;
    std::string json, recent;
  } cases[] = {
      {WsStatus::Kind::connecting, R"({"kind":"connecting"})", "debug WSS connecting"},
      {WsStatus::Kind::connected, R"({"kind":"connected"})", "info WSS connected"},
      {WsStatus::Kind::disconnected, R"({"kind":"disconnected","reason":"reconnecting","backoff_secs":4,"reconnect_attempts":3})",
       "warn WSS disconnected (reconnecting); retry in 4s (attempt 3)"},
      {WsStatus::Kind::stopped, R"({"kind":"stopped"})", "info WSS source stopped"},
  };
  // Marks everything logged so far as seen, so that each case below reads just its own entry.
  recent();
  for (const auto& c : cases) {
    calls_.clear();
    // Each kind gets the same reason, delay and attempt count, but only the disconnected text
    // shows them. The event carries the status's JSON value.
    on_ws_status_changed(app(), WsStatus{c.kind, "reconnecting", 4, 3, *json::parse(c.json)});
    EXPECT_EQ(calls(), Calls{"emit bundle_source_status_changed " + c.json});
    EXPECT_EQ(recent(), std::vector<std::string>{c.recent});
  }

  auto store = std::shared_ptr<asset_sync::ManifestStore>(
      asset_sync::open_manifest_database(root_ / "tavro_runtime.db").value());
  for (auto [id, at] : {std::pair{"older", 1}, std::pair{"newer", 2}}) {
    records::InstalledBundle b;
    b.id = id;
    b.version = "1";
    b.payload_hash = "sha256:0";
    b.installed_path = root_ / id;
    b.envelope_nonce = id;
    b.capabilities_json = "{}";
    // The ids get the times 1'700'000'001 and 1'700'000'002, and the report is expected to list
    // the later install first although it was stored last.
    b.installed_at = records::Timestamp{1'700'000'000 + at, 0};
    ASSERT_TRUE(store->upsert_installed_bundle(b));
  }
  app().scheduling_links.manifest_store = [store](App&) { return store; };
  app().scheduling_links.list_running_scripts = [](App&) -> Result<std::vector<std::string>, std::string> {
    return std::vector<std::string>{"newer"};
  };
  auto r = collect_status_report(app());
  EXPECT_EQ(r.installed_bundles, (std::vector<std::string>{"newer", "older"}));
  EXPECT_EQ(r.running_scripts, (std::vector<std::string>{"newer"}));
  EXPECT_EQ(r.free_memory_mb, 0u);
  EXPECT_FALSE(r.battery_pct);
  EXPECT_EQ(r.free_storage_mb, 0u);
  // Neither listing can be read: empty lists.
  store->close();
  // The closed store and this failing lambda break both sources at once. The report still comes
  // back, with empty lists instead of an error.
  app().scheduling_links.list_running_scripts = [](App&) -> Result<std::vector<std::string>, std::string> {
    return fail(std::string("no"));
  };
  r = collect_status_report(app());
  EXPECT_TRUE(r.installed_bundles.empty() && r.running_scripts.empty());
}

TEST_F(BackendConfig, AuthRefusalsWithinADialsWindow) {
  ManualClock clock;
  app().clock = &clock;
  const log::Level was = log::threshold();
  // The suppressed hints are logged at debug level, so the threshold has to let them through. It
  // is put back further down.
  log::set_threshold(log::Level::debug);
  ASSERT_TRUE(configure_backend(app(), "http://127.0.0.1:4000"));
  // A copy of the first dial's hook, which stays usable when a later dial adds to configs_.
  auto refused = configs_.back().on_ws_auth_rejected;
  calls_.clear();
  recent();
  // Refusals at 0, 10 and 20 seconds: the first is emitted and the other two are suppressed. The
  // last advance leaves the clock at 30.
  for (int i = 0; i < 3; ++i) {
    refused();
    clock.advance(10s);
  }
  EXPECT_EQ(calls(), Calls{"emit auth-refresh-needed null"});
  EXPECT_EQ(recent(), (std::vector<std::string>{"warn WSS handshake returned 401 — auth-refresh-needed emitted"}));
  EXPECT_TRUE(capture_->has(log::Level::debug, "asset-sync: auth-refresh-needed suppressed (10s since the last hint)"));
  EXPECT_TRUE(capture_->has(log::Level::debug, "asset-sync: auth-refresh-needed suppressed (20s since the last hint)"));
  // 30 s after the emitted one: again.
  refused();
  // The window runs from the last emitted hint, not from the last refusal, which was only 10
  // seconds ago. Exactly 30 seconds is enough.
  EXPECT_EQ(calls().size(), 2u);
  // A new dial has a window of its own.
  ASSERT_TRUE(configure_backend(app(), "http://127.0.0.1:4000"));
  calls_.clear();
  // The clock has not moved since the old dial's hint, so a window shared between dials would have
  // suppressed this one.
  configs_.back().on_ws_auth_rejected();
  log::set_threshold(was);
  EXPECT_EQ(calls(), Calls{"emit auth-refresh-needed null"});
  app().clock = &system_clock();
}

TEST_F(BackendConfig, TheWatchdogChecksOncePerArming) {
  GateClock clock;
  app().clock = &clock;
  start_with_file("http://127.0.0.1:4000");
  state::set_user_bearer("bearer-text");
  // Two changed bearers within the minute: one watchdog.
  start_ws_watchdog(app());
  // Finds the first watchdog still waiting and adds no second one, so a single sleep is recorded.
  start_ws_watchdog(app());
  clock.wait_for_sleeps(1);
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::Duration>{60s}));
  clock.release_one();
  // It dials once; when done, it can be armed again.
  while (calls().size() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(calls(), (Calls{"register http://127.0.0.1:4000", "start ws://127.0.0.1:4000/node/ws"}));
  EXPECT_TRUE(capture_->has(log::Level::info,
                            "asset-sync watchdog: signed in, no WS source, no stop in force — dialing http://127.0.0.1:4000"));

  // Armed again: a channel is up now, and the person signs out.
  state::clear_user_bearer();
  // It can be armed while signed out: whether there is anything to dial is decided after the
  // sleep.
  start_ws_watchdog(app());
  // Two in total, the sleep of the first arming included.
  clock.wait_for_sleeps(2);
  clock.release_one();
  const std::string line =
      "asset-sync watchdog: nothing to dial (signed_in=false, ws_up=true, configuring=false, url=true)";
  while (!capture_->has(log::Level::info, line)) std::this_thread::sleep_for(1ms);
  // The count is read after the log line has appeared, when the decision not to dial has been
  // made.
  EXPECT_EQ(calls().size(), 2u);
  app().clock = &system_clock();
}

TEST_F(BackendConfig, ReDialWithANewBearer) {
  // Without backend_url.txt (only a default would apply): nothing is dialled.
  auth_token_ws_reconfigure(app());
  EXPECT_TRUE(calls().empty());
  // The blanks around the saved address are dropped before it is used.
  start_with_file(" http://127.0.0.1:4000\n");
  auth_token_ws_reconfigure(app());
  EXPECT_EQ(calls(), (Calls{"register http://127.0.0.1:4000", "start ws://127.0.0.1:4000/node/ws"}));
  // has() is given a level and a text but no target, so the target is checked by hand.
  bool logged = false;
  for (const auto& r : capture_->all())
    logged |= r.target == kAuthTokenLogTarget && r.message == "auth-token: WS reconfigured with the new bearer";
  EXPECT_TRUE(logged);
  // A failure is only logged as a warning here; the call hands nothing back to its caller.
  state_missing_ = true;
  auth_token_ws_reconfigure(app());
  EXPECT_TRUE(capture_->has(log::Level::warn, "auth-token: WS reconfigure failed: asset-sync state not initialised"));
}

// An address that could not be saved is the one the later dials use: the
// re-dial with a new bearer and the watchdog, whether the file still holds
// the address before it or never existed.
TEST_F(BackendConfig, LaterDialsUseTheAddressInUseNotItsSavedCopy) {
  // With a clock that does not block, ws_watchdog can run on the test's own thread, and its calls
  // are complete when it returns.
  ManualClock clock;  // the watchdog's minute passes at once
  app().clock = &clock;
  const std::string now_in_use = "http://127.0.0.1:2";
  struct Case {
    const char* name;
    std::optional<std::string> saved_before;
  } cases[] = {{"an older address saved", "http://127.0.0.1:1"}, {"no file ever", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.saved_before) start_with_file(*c.saved_before);
    else address_ = BackendAddress::read(data_ / "backend_url.txt");
    // The save's temporary file cannot be made: the file stays as it was.
    std::filesystem::create_directories(data_ / "backend_url.txt.tmp" / "in-the-way");
    state::set_user_bearer("bearer-1");
    ASSERT_EQ(configure_backend(app(), now_in_use).error(), "the address was not saved: Is a directory");
    // The failed save leaves the file as it was: the older address in the first case, no file in
    // the second.
    EXPECT_EQ(file("backend_url.txt"), c.saved_before.value_or("<missing>"));

    calls_.clear();
    state::set_user_bearer("bearer-2");
    auth_token_ws_reconfigure(app());
    // The stop comes first because the dial made despite the failed save is still up.
    EXPECT_EQ(calls(), (Calls{"stop ws://127.0.0.1:2/node/ws", "register http://127.0.0.1:2",
                              "start ws://127.0.0.1:2/node/ws"}));
    EXPECT_EQ(configs_.back().bearer, "bearer-2");
    EXPECT_TRUE(up());

    // The channel is gone (taken down elsewhere): the watchdog dials the same address.
    {
      std::lock_guard g(slot_mu_);
      // Emptied without the stop stub, so the list below has no stop entry.
      slot_ = nullptr;
    }
    calls_.clear();
    ws_watchdog(app());
    EXPECT_EQ(calls(), (Calls{"register http://127.0.0.1:2", "start ws://127.0.0.1:2/node/ws"}));

    // With the temporary path free again, the address can be cleared and the next case can begin.
    std::filesystem::remove_all(data_ / "backend_url.txt.tmp");
    ASSERT_TRUE(configure_backend(app(), ""));
    // Without the marker, the checks after the loop rest on the cleared address alone.
    std::filesystem::remove(data_ / "backend_url.stopped");
  }
  // Cleared: neither dials, though no stop marker could be written.
  calls_.clear();
  auth_token_ws_reconfigure(app());
  ws_watchdog(app());
  // "bearer-2" is still set, so somebody is signed in, and it is the missing address that keeps
  // both from dialling.
  EXPECT_TRUE(calls().empty());
  app().clock = &system_clock();
}

TEST_F(BackendConfig, TheFirstHealthyAnswerAutoConfigures) {
  ASSERT_TRUE(fs::write_atomic(data_ / "backend_url.txt", "http://127.0.0.1:4000"));
  // Only builds the callback: nothing is dialled until it is called, and then the work is done on
  // another thread, which is why the test polls. The record has not read the file written above,
  // so the address passed in is the one used.
  auto fire = on_backend_healthy(app(), "http://127.0.0.1:4000");
  fire();
  while (calls().size() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(capture_->has(log::Level::info, "asset-sync: backend healthy → auto-configure with http://127.0.0.1:4000"));
  EXPECT_EQ(calls()[1], "start ws://127.0.0.1:4000/node/ws");

  // An address set since the boot (saved or not) is the one dialled; after a
  // clear, none.
  address_->set("http://127.0.0.1:5");
  calls_.clear();
  on_backend_healthy(app(), "http://127.0.0.1:4000")();
  while (calls().size() < 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(calls(), (Calls{"stop ws://127.0.0.1:4000/node/ws", "register http://127.0.0.1:5",
                            "start ws://127.0.0.1:5/node/ws"}));
  // A cleared record differs from one that was never set: the untouched record at the start let
  // the passed address through, this one does not.
  address_->clear();
  on_backend_healthy(app(), "http://127.0.0.1:4000")();
  const std::string none = "asset-sync: backend healthy, but the backend address was cleared since; nothing to dial";
  while (!capture_->has(log::Level::info, none)) std::this_thread::sleep_for(1ms);
  // Still the three entries of the dial before: after a clear, nothing is stopped, registered or
  // started.
  EXPECT_EQ(calls().size(), 3u);
}

}  // namespace
}  // namespace quelvo::app::commands

namespace quelvo::app::commands {
namespace {

TEST_F(BackendConfig, TheCommandPassesTheAddressOnUntrimmed) {
  bind_backend_config(*dispatcher_);
  std::string seen;
  // Fails for every address and keeps what it was given, so the test sees the text exactly as the
  // configuration passes it on.
  app().backend.derive_ws_url = [&](std::string_view a) -> Result<std::string, std::string> {
    seen = std::string(a);
    return fail(std::string("no scheme"));
  };
  EXPECT_EQ(call_text("asset_set_backend_url", R"({"url":"  ftp://x  "})"), "error: no scheme");
  EXPECT_EQ(seen, "ftp://x");  // trimmed by the configuration, not before
  // Saved although the derivation failed, and in its trimmed form.
  EXPECT_EQ(file("backend_url.txt"), "ftp://x");
  // Blanks take the clearing path, and the answer is a success although the stub above would
  // reject any address.
  EXPECT_EQ(call_text("asset_set_backend_url", R"({"url":"   "})"), "null");
  EXPECT_EQ(file("backend_url.txt"), "<missing>");
  // Only checks that the marker exists, not the time in it, since this test fixes no clock.
  EXPECT_NE(file("backend_url.stopped"), "<missing>");
}

}  // namespace
}  // namespace quelvo::app::commands
