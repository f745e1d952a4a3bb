// The refresh loop against the auth manager's stand-in, stepped on a
// ManualClock: the loop's waits are counted, so each step advances virtual
// time only once the loop is waiting.
#include "auth_refresh/auth_refresh.h"

#include <quelvo/base/disk_space.h>
#include <quelvo/base/log.h>
#include <quelvo/testing/auth_manager.h>
#include <quelvo/testing/small_tmpfs.h>

#include <unistd.h>

#include <latch>
#include <stdexcept>
#include <thread>

#include "commands/identity_test_app.h"

namespace quelvo::app::auth_refresh {
namespace {

using quelvo::testing::AuthManager;
using testing_support::IdentityAppTest;

// Virtual time that moves only when the test says; it counts the waits
// begun (after their deadline is fixed), so a test advances time only once
// the loop is waiting.
class SteppedClock final : public Clock {
 public:
  WallTime now() const override { return inner_.now(); }
  MonoTime monotonic() const override { return inner_.monotonic(); }
  void sleep_for(Duration d) override { inner_.advance(d); }
  bool wait(Signal& signal, Duration d) override {
    const auto deadline = inner_.monotonic() + d;
    {
      std::lock_guard lock(mu_);
      ++waits_;
    }
    cv_.notify_all();
    for (;;) {
      if (inner_.monotonic() >= deadline) return false;
      // A real 1 ms look at the signal, without moving virtual time.
      if (SystemClock().wait(signal, std::chrono::milliseconds(1))) return true;
    }
  }
  void advance(Duration d) { inner_.advance(d); }
  void set_now(WallTime t) { inner_.set_now(t); }  // the wall clock only, as a change of the system clock
  bool await_waits(std::uint64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waits_ >= n; });
  }

 private:
  ManualClock inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t waits_ = 0;  // guarded by mu_
};

class RefreshLoop : public IdentityAppTest {
 protected:
  void SetUp() override {
    IdentityAppTest::SetUp();
    if (IsSkipped()) return;
    auth = std::move(AuthManager::start().value());
    ::setenv("PUBLIC_AUTH_SSO_URL", (auth->base_url() + "//").c_str(), 1);
    app().clock = &stepped;
    EXPECT_EQ(call_text("auth_refresh_set_tokens", tokens("a", "r", 0)), "error: auth-refresh state not initialised");
    start_auth_refresh(app());
    state = app().auth_refresh.get();
    ASSERT_TRUE(stepped.await_waits(1));
  }
  void TearDown() override {
    ::unsetenv("PUBLIC_AUTH_SSO_URL");
    IdentityAppTest::TearDown();
  }
  static std::string tokens(const std::string& a, const std::string& r, std::int64_t exp) {
    return json::write(json::Value::object()
                           .set("accessToken", json::Value::from_string(a))
                           .set("refreshToken", json::Value::from_string(r))
                           .set("expiresAt", json::Value::from_i64(exp)));
  }
  std::int64_t now() const { return stepped.unix_seconds(); }
  // Hands over a pair; the loop wakes at once and settles in its next wait.
  void hand_over(const std::string& a, const std::string& r, std::int64_t exp) {
    ASSERT_EQ(call_text("auth_refresh_set_tokens", tokens(a, r, exp)), "null");
    settle();
  }
  void settle() { ASSERT_TRUE(stepped.await_waits(++waits)) << "the loop did not come back to its wait"; }
  void tick() {
    stepped.advance(std::chrono::seconds(60));
    settle();
  }
  std::vector<std::string> sent_refresh_tokens() {
    std::vector<std::string> out;
    for (const auto& r : auth->requests()) out.push_back(json::parse(r.body).value().find("refreshToken")->as_string());
    return out;
  }

  SteppedClock stepped;
  std::unique_ptr<AuthManager> auth;
  std::shared_ptr<AuthRefreshState> state;
  std::uint64_t waits = 1;
};

TEST_F(RefreshLoop, RefreshesAtThreeHundredSecondsAndWritesEverywhere) {
  tick();
  EXPECT_TRUE(auth->requests().empty()) << "an empty pair asks nothing";
  hand_over(" a1 ", "\nr1\t", now() + 301);
  EXPECT_EQ(state->pair(), (StoredTokens{"a1", "r1", now() + 301}));
  EXPECT_TRUE(auth->requests().empty()) << "301 s ahead: not yet";
  auth->enqueue(AuthManager::pair("a2", "r2", 3600));
  hand_over("a1", "r1", now() + 300);
  ASSERT_EQ(auth->requests().size(), 1u);
  const auto sent = auth->requests()[0];
  EXPECT_EQ(sent.target, "/labeler/token");
  EXPECT_EQ(sent.body, R"({"grantType":"refresh_token","clientId":"quelvo-mobile","refreshToken":"r1"})");
  EXPECT_FALSE(sent.header("Authorization"));
  EXPECT_EQ(state->pair(), (StoredTokens{"a2", "r2", now() + 3600}));
  EXPECT_EQ(compute_access_token(app()), std::optional<std::string>("a2"));

  ASSERT_TRUE(await_events("auth_token_refreshed", 1));
  EXPECT_EQ(json::write(events("auth_token_refreshed")[0].payload),
            R"({"accessToken":"a2","refreshToken":"r2","expiresAt":)" + std::to_string(now() + 3600) +
                R"(,"persisted":true})");
  shell::SettingsStore on_disk(store_->path());
  EXPECT_EQ(json::write(*on_disk.get("compute.expiresAt")), "\"" + std::to_string(now() + 3600) + "\"");
  EXPECT_EQ(on_disk.get("compute.refreshToken")->as_string(), "r2");
  EXPECT_EQ(platform::keystore::keystore_get(*credentials_, "compute.refreshToken").value(),
            std::optional<std::string>("r2"));
  tick();
  EXPECT_EQ(auth->requests().size(), 1u);
}

TEST_F(RefreshLoop, APairClearedInFlightDropsTheAnswer) {
  auto gate = auth->enqueue_held(AuthManager::pair("a2", "r2", 3600));
  log::Capture logs;
  ASSERT_EQ(call_text("auth_refresh_set_tokens", tokens("a1", "r1", now() - 10)), "null");
  ASSERT_TRUE(gate->await_reached());
  EXPECT_EQ(call_text("auth_refresh_clear"), "null");
  gate->open();
  settle();
  EXPECT_FALSE(state->pair());
  EXPECT_TRUE(logs.contains("auth-refresh: refreshed, but the pair was replaced or cleared while the request was in "
                            "flight; dropping this result"));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(store_->get("compute.refreshToken"));
  EXPECT_EQ(platform::keystore::keystore_get(*credentials_, "compute.refreshToken").value(), std::nullopt);
  EXPECT_EQ(call_text("auth_refresh_clear"), "null") << "clearing nothing is fine";
}

TEST_F(RefreshLoop, TwoPlainRejectionsInARowRevokeTransientsBetweenThemDoNot) {
  // A 401 whose body is not JSON, then one without a body.
  auth->enqueue(AuthManager::unauthorized("not json"));
  hand_over("a", "r", now());
  EXPECT_TRUE(state->pair()) << "the first rejection holds the session";
  auth->enqueue(AuthManager::unauthorized());
  tick();
  ASSERT_TRUE(await_events("auth_session_revoked", 1));
  EXPECT_TRUE(events("auth_session_revoked")[0].payload.is_null());
  EXPECT_FALSE(state->pair());

  // 401, a transient failure (500), 401 with a lower-case error: still two in a row.
  auth->enqueue(AuthManager::unauthorized(R"({"error":"session_superseded"})"));
  hand_over("a", "r2", now());
  tick();  // nothing queued: 500
  auth->enqueue(AuthManager::unauthorized());
  tick();
  ASSERT_TRUE(await_events("auth_session_revoked", 2));

  // 401, then the page hands over a new pair, which also gets a 401: revoked.
  auth->enqueue(AuthManager::unauthorized());
  hand_over("a", "r3", now());
  auth->enqueue(AuthManager::unauthorized());
  hand_over("a", "r4", now());
  ASSERT_TRUE(await_events("auth_session_revoked", 3));
  EXPECT_EQ(sent_refresh_tokens(), (std::vector<std::string>{"r", "r", "r2", "r2", "r2", "r3", "r4"}));
}

TEST_F(RefreshLoop, SupersededTakesANewerStoredPairOrSignsOutAfterTheGrace) {
  ASSERT_TRUE(store_->set("compute.refreshToken", json::Value::from_string(" r-store ")));
  ASSERT_TRUE(store_->set("compute.accessToken", json::Value::from_string("a-store")));
  auth->enqueue(AuthManager::superseded());
  auth->enqueue(AuthManager::pair("a-new", "r-new", 3600));
  hand_over("a", "r", now() + 100);
  settle();  // the stored pair was taken (expiry now) and refreshed at once
  EXPECT_EQ(sent_refresh_tokens(), (std::vector<std::string>{"r", "r-store"}));
  EXPECT_EQ(state->pair()->refresh_token, "r-new");

  // The store holds the same token: held for 300 s, signed out at the sixth answer.
  ASSERT_TRUE(store_->set("compute.refreshToken", json::Value::from_string("r-held")));
  for (int i = 0; i < 6; ++i) auth->enqueue(AuthManager::superseded());
  hand_over("a", "r-held", now());
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_TRUE(events("auth_session_revoked").empty()) << "the fifth answer: 240 s of 300";
  tick();
  ASSERT_TRUE(await_events("auth_session_revoked", 1));
  EXPECT_FALSE(state->pair());
  EXPECT_EQ(auth->requests().size(), 8u);
}

TEST_F(RefreshLoop, AFailedSaveStillAnnouncesThePairUnpersisted) {
  std::filesystem::remove(store_->path());
  std::filesystem::create_directories(store_->path());  // a folder where the file goes: the save fails
  auth->enqueue(AuthManager::pair("a2", "r2", 0));
  log::Capture logs;
  hand_over("a", "r", now());
  ASSERT_TRUE(await_events("auth_token_refreshed", 1));
  EXPECT_FALSE(events("auth_token_refreshed")[0].payload.find("persisted")->as_bool());
  EXPECT_TRUE(logs.contains("auth-refresh: writing the refreshed pair to store.json failed: "));
  EXPECT_EQ(platform::keystore::keystore_get(*credentials_, "compute.refreshToken").value(),
            std::optional<std::string>("r2"));
  auth->enqueue(AuthManager::pair("a3", "r3", 3600));
  tick();  // expiresIn 0: due again at the next tick
  EXPECT_EQ(state->pair()->refresh_token, "r3");
}

// A keychain that writes the entry and then throws when its name is asked
// for (the success line): the throw leaves the mirror past its own guard.
class NameThrows final : public platform::keystore::CredentialStore {
 public:
  explicit NameThrows(std::shared_ptr<platform::keystore::CredentialStore> inner) : inner_(std::move(inner)) {}
  std::string_view backend_name() const override { throw std::runtime_error("the keychain went away"); }
  Result<std::optional<std::string>, platform::keystore::StoreFailure> read(std::string_view n) override {
    return inner_->read(n);
  }
  Result<void, platform::keystore::StoreFailure> write(std::string_view n, std::string_view v) override {
    return inner_->write(n, v);
  }
  Result<void, platform::keystore::StoreFailure> erase(std::string_view n) override { return inner_->erase(n); }

 private:
  std::shared_ptr<platform::keystore::CredentialStore> inner_;
};

class RefreshWithAThrowingKeychain : public RefreshLoop {
 protected:
  std::shared_ptr<platform::keystore::CredentialStore> app_credential_store() override {
    return std::make_shared<NameThrows>(credentials_);
  }
};

// The loop waits for the keychain copy: a copy that throws is a warning, the
// renewal is announced, and the next one runs.
TEST_F(RefreshWithAThrowingKeychain, AMirrorThatThrowsIsAnsweredAndTheLoopGoesOn) {
  auth->enqueue(AuthManager::pair("a2", "r2", 3600));
  log::Capture logs;
  hand_over("a1", "r1", now() + 300);
  ASSERT_TRUE(await_events("auth_token_refreshed", 1));
  EXPECT_TRUE(logs.contains("auth-refresh: keychain mirror of the refreshed token failed: the keychain went away"));
  auth->enqueue(AuthManager::pair("a3", "r3", 3600));
  hand_over("a2", "r2", now() + 300);
  ASSERT_TRUE(await_events("auth_token_refreshed", 2));
  EXPECT_EQ(state->pair()->refresh_token, "r3");
  EXPECT_EQ(auth->requests().size(), 2u);
}

// An expiry stored while the clock was 3 days ahead lies further ahead than
// the token lives once the clock is right: it is refreshed at once, whether
// the loop's own refresh stored it or the page hands it over after a restart.
TEST_F(RefreshLoop, AnExpiryStoredWhileTheClockWasAheadIsRefreshedOnceItIsRight) {
  const auto right = stepped.now();
  stepped.set_now(right + std::chrono::days(3));
  auth->enqueue(AuthManager::pair("a2", "r2", 3600));
  hand_over("a1", "r1", now());
  ASSERT_EQ(state->pair()->refresh_token, "r2");
  const std::int64_t ahead = state->pair()->expires_at;

  stepped.set_now(right + std::chrono::seconds(26));
  auth->enqueue(AuthManager::pair("a3", "r3", 3600));
  log::Capture logs;
  tick();
  EXPECT_EQ(sent_refresh_tokens(), (std::vector<std::string>{"r1", "r2"}))
      << "the expiry lay " << ahead - (now() - 60) << " s ahead for a token of 3600 s";
  EXPECT_TRUE(logs.contains("auth-refresh: the expiry lies "));
  EXPECT_EQ(state->pair(), (StoredTokens{"a3", "r3", now() + 3600}));
  tick();
  EXPECT_EQ(auth->requests().size(), 2u) << "the new expiry is believed";

  // After a restart the page hands the stored pair over; the access token's
  // own claims say how long it lives.
  const std::int64_t t = now();
  const std::string jwt = testing_support::jwt_with(R"({"iat":)" + std::to_string(t) + R"(,"exp":)" +
                                                    std::to_string(t + 3600) + "}");
  struct Case {
    std::int64_t ahead;  // of now, the expiry handed over
    bool refreshed;
  } cases[] = {{262'744, true}, {3500, false}, {3600, false}, {3601, true}};
  for (const auto& c : cases) {
    const std::size_t asked = auth->requests().size();
    if (c.refreshed) auth->enqueue(AuthManager::pair(jwt, "r-next", 3600));
    hand_over(jwt, "r-page", now() + c.ahead);
    EXPECT_EQ(auth->requests().size(), asked + (c.refreshed ? 1 : 0)) << c.ahead;
  }
}

// A pair handed over while the loop meets its second 401 (stored, its
// generation not yet published) survives: nothing is revoked.
TEST_F(RefreshLoop, ARenewalDuringTheSecondRejectionIsNotSignedOut) {
  auth->enqueue(AuthManager::unauthorized());
  hand_over("a", "r1", now());  // streak 1
  auto second = auth->enqueue_held(AuthManager::unauthorized());
  stepped.advance(std::chrono::seconds(60));
  ASSERT_TRUE(second->await_reached());

  std::latch stored(1), publish(1);
  state->between_store_and_publish = [&] {
    stored.count_down();
    publish.wait();
  };
  std::thread renewal([&] { EXPECT_EQ(call_text("auth_refresh_set_tokens", tokens("a-new", "r-new", now() + 9000)), "null"); });
  stored.wait();
  log::Capture logs;
  second->open();
  settle();  // the 401 is handled before the new generation exists
  EXPECT_TRUE(logs.contains("auth-refresh: 401 on a pair that was replaced mid-flight — superseded, not revoked"));
  publish.count_down();
  renewal.join();
  settle();  // woken by the publication; the new pair is fresh
  EXPECT_TRUE(events("auth_session_revoked").empty());
  EXPECT_EQ(state->pair(), (StoredTokens{"a-new", "r-new", now() + 9000}));
  EXPECT_EQ(auth->requests().size(), 2u);
}

// The application's folders, store.json among them, on a small file system
// of the test's own: mounted before the loop's thread starts, which then
// sees it.
class RefreshOnASmallDisk : public RefreshLoop {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr)
      (void)shell();  // the shared shell's folder stays off the small disk
    disk_ = std::make_unique<quelvo::testing::SmallTmpfs>(256 * 1024);
    if (!disk_->ok()) GTEST_SKIP() << "no small file system: " << disk_->why_not();
    quelvo::testing::ScopedTmpdir on_the_disk(disk_->path());
    RefreshLoop::SetUp();
  }
  void TearDown() override {
    RefreshLoop::TearDown();
    disk_.reset();
  }
  static std::uint64_t page() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }
  // Fills the disk, then gives `pages` pages back.
  ::testing::AssertionResult leave_free(std::uint64_t pages) {
    const auto filler = disk_->path() / "filler";
    std::error_code ec;
    std::filesystem::remove(filler, ec);
    disk_->fill();
    const auto size = std::filesystem::file_size(filler, ec);
    if (ec || size < pages * page()) return ::testing::AssertionFailure() << "the filler is too small";
    std::filesystem::resize_file(filler, size / page() * page() - pages * page(), ec);
    auto free = fs::free_bytes_of(disk_->path());
    if (ec || !free || *free != pages * page())
      return ::testing::AssertionFailure() << "free after the fill: " << (free ? *free : 0) << " bytes";
    return ::testing::AssertionSuccess();
  }
  std::unique_ptr<quelvo::testing::SmallTmpfs> disk_;
};

// The refreshed pair lands in store.json whole or not at all: with room for
// only part of it, the old pair stays whole (the page signs in with it at the
// next start) and the event says it was not persisted.
TEST_F(RefreshOnASmallDisk, AFullDiskBetweenKeysLeavesTheOldPairWhole) {
  // A new access token that takes store.json past one page, so that room
  // for one save of it is not room for the next.
  const std::string long_access(page() + 1000, 'A');
  for (std::uint64_t pages : {1u, 2u, 3u}) {
    SCOPED_TRACE("free pages: " + std::to_string(pages));
    const std::string old_refresh = "r-old-" + std::to_string(pages), new_refresh = "r-new-" + std::to_string(pages);
    std::filesystem::remove(disk_->path() / "filler");
    ASSERT_TRUE(store_->set("compute.accessToken", json::Value::from_string("a-old")));
    ASSERT_TRUE(store_->set("compute.refreshToken", json::Value::from_string(old_refresh)));
    ASSERT_TRUE(store_->set("compute.expiresAt", json::Value::from_string("1")));
    ASSERT_TRUE(leave_free(pages));
    auth->enqueue(AuthManager::pair(long_access, new_refresh, 3600));
    hand_over("a-old", old_refresh, now());
    ASSERT_TRUE(await_events("auth_token_refreshed", pages));
    const bool persisted = events("auth_token_refreshed").back().payload.find("persisted")->as_bool();

    auto stored = load_stored_tokens(shell::SettingsStore(store_->path()));
    ASSERT_TRUE(stored);
    const auto expires = shell::SettingsStore(store_->path()).get("compute.expiresAt");
    if (persisted) {
      EXPECT_TRUE(stored->access_token == long_access);
      EXPECT_EQ(stored->refresh_token, new_refresh);
      EXPECT_EQ(stored->expires_at, now() + 3600);
    } else {
      EXPECT_TRUE(stored->access_token == "a-old") << "a new access token beside the spent refresh token";
      EXPECT_EQ(stored->refresh_token, old_refresh);
      EXPECT_EQ(json::write(*expires), R"("1")");
    }
    if (pages == 1) {
      EXPECT_FALSE(persisted) << "one page cannot hold the new pair";
    }
    if (pages == 3) {
      EXPECT_TRUE(persisted);
    }
  }
}

TEST(AuthRefreshRules, ExpiresAtAndSupersededSince) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  } cases[] = {{R"("  1750000000 ")", 1750000000}, {"1750000000", 1750000000}, {R"("+17")", 17},
               {R"("0")", std::nullopt},           {R"("-5")", std::nullopt},   {"1.5", std::nullopt},
               {R"("abc")", std::nullopt},          {"true", std::nullopt},      {R"("9223372036854775808")", std::nullopt},
               {"-3", std::nullopt},                {R"("")", std::nullopt},     {"1e3", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_expires_at(*json::parse(c.json)), c.expected) << c.json;

  auto [t1, e1] = superseded_since(std::nullopt, "r", 100, 300);
  EXPECT_FALSE(e1);
  auto [t2, e2] = superseded_since(t1, "r", 399, 300);
  EXPECT_FALSE(e2);
  EXPECT_EQ(t2->second, 100);
  EXPECT_TRUE(superseded_since(t2, "r", 400, 300).second);
  EXPECT_EQ(superseded_since(t2, "other", 400, 300).first->second, 400) << "another token starts afresh";
  EXPECT_TRUE(superseded_since(std::nullopt, "r", 1, 0).second);
}

}  // namespace
}  // namespace quelvo::app::auth_refresh
