/*
 * Exercises the session commands through the dispatcher, and some functions directly, against real
 * files and a clock the tests move by hand. Tests call rehydrate_bundle_session before expecting a
 * blob to be accepted, since the commands refuse without the state. The fixture swaps the restart
 * hook for a recorder that notes memory and file at the moment of the call, which lets a test
 * check the order of steps and not just the end result.
 */
#include "commands/bundle_session.h"

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/log.h>

#include <sys/stat.h>

#include <thread>

#include "commands/identity_test_app.h"

namespace quelvo::app::commands {
namespace {

using testing_support::IdentityAppTest;
using testing_support::jwt_with;

// The marker keeps a missing file apart from an empty one in a failed comparison.
std::string read_text(const std::filesystem::path& p) {
  auto r = fs::read_file(p);
  return r ? *r : std::string("<missing>");
}
// The mask leaves the permission bits and drops the file type; 0 stands for a failed stat.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class BundleSession : public IdentityAppTest {
 protected:
  void SetUp() override {
    IdentityAppTest::SetUp();
    // The base set-up can skip the test, and the app is used only if it did not.
    if (IsSkipped()) return;
    app().seams().note_worker_change = [this](App&, const std::optional<std::string>& o,
                                              const std::optional<std::string>& n) {
      // The restart comes only after the new blob is held and on disk.
      restarts.push_back({o.value_or("(none)"), n.value_or("(none)"), raw_session_blob(app()).value_or(""),
                          read_text(bundle_session_path())});
    };
  }
  struct Restart {
    // held and file are captured inside the hook, so later changes cannot blur what was stored
    // when the restart came.
    std::string old_id, new_id, held, file;
  };
  std::vector<Restart> restarts;
  std::vector<std::string> updated() {
    std::vector<std::string> out;
    // The payload is itself a string, so this gives the blob texts as the page receives them.
    for (auto& e : events(std::string(kSessionUpdatedEvent))) out.push_back(e.payload.as_string());
    return out;
  }
};

TEST_F(BundleSession, RefusalsBeforeAnythingIsHeld) {
  // "{}" passes the blank and JSON checks, so the missing state is what stops it.
  EXPECT_EQ(call_text("bundle_session_set", R"({"sessionJson":"{}"})"), "error: BundleSessionState not initialised");
  EXPECT_EQ(call_text("bundle_session_has"), "false");
  EXPECT_EQ(call_text("bundle_session_tombstone_worker"), "error: BundleSessionState not initialised");
  rehydrate_bundle_session(app());
  EXPECT_EQ(call_text("bundle_session_set", R"({"sessionJson":"   "})"), "error: session_json must be non-empty");
  auto brace = call_text("bundle_session_set", R"({"sessionJson":"{"})");
  // Only the start is compared; the rest of the message comes from the JSON parser.
  EXPECT_TRUE(brace.starts_with("error: session_json is not valid JSON: ")) << brace;
  EXPECT_TRUE(updated().empty());
  EXPECT_FALSE(std::filesystem::exists(bundle_session_path()));
}

TEST_F(BundleSession, ABlobIsHeldWrittenAndAnnouncedByteForByteAndRehydratedTrimmed) {
  rehydrate_bundle_session(app());
  // The outer spaces tell the two paths apart: set keeps them in memory and file, while
  // rehydrating trims them.
  const std::string blob = R"(  {"workerId":"w-1","accessToken":"t"}  )";
  EXPECT_EQ(call_text("bundle_session_set", json::write(json::Value::object().set(
                                                 "sessionJson", json::Value::from_string(blob)))),
            "null");
  EXPECT_EQ(read_text(bundle_session_path()), blob);
  EXPECT_EQ(mode_of(bundle_session_path()), 0600u);
  EXPECT_EQ(mode_of(bundle_session_path().parent_path()), 0700u);
  // The temporary file has been renamed over the target, so nothing of it may remain.
  EXPECT_FALSE(std::filesystem::exists(bundle_session_path().parent_path() / "bundle_session.tmp"));
  EXPECT_EQ(updated(), std::vector<std::string>{blob});
  EXPECT_EQ(call_text("bundle_session_has"), "true");
  EXPECT_TRUE(restarts.empty()) << "a first sign-in restarts nothing";

  // A second App over the same runtime and store stands for the next start, with the file as its
  // only source for the blob.
  App restarted(shell(), runtime_, store_, context_);
  rehydrate_bundle_session(restarted);
  EXPECT_EQ(raw_session_blob(restarted), std::optional<std::string>(R"({"workerId":"w-1","accessToken":"t"})"));
}

TEST_F(BundleSession, HostFieldsAreLaidOverAndNeverTakenFromThePage) {
  rehydrate_bundle_session(app());
  log::Capture logs;
  set_session_extras(app(), *json::parse(R"({"models":["m"],"device":{"os":"linux"}})"));
  EXPECT_TRUE(updated().empty()) << "no blob held: nothing announced";
  // The page sends its own models and device. Both are dropped, and the rewritten text has sorted
  // keys, which puts accessToken ahead of workerId.
  ASSERT_EQ(call_text("bundle_session_set",
                      R"({"sessionJson":"{\"workerId\":\"w\",\"models\":1,\"device\":2,\"accessToken\":\"a\"}"})"),
            "null");
  EXPECT_EQ(raw_session_blob(app()), std::optional<std::string>(R"({"accessToken":"a","workerId":"w"})"));
  // The host's values appear where the page's were refused.
  EXPECT_EQ(current_session_blob(app()),
            std::optional<std::string>(R"({"accessToken":"a","device":{"os":"linux"},"models":["m"],"workerId":"w"})"));
  auto warnings = logs.messages(kBundleSessionTarget);
  // Two members were dropped, yet the warning is written once per blob.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "bundle_session: host fields dropped from an incoming blob"), 1);
  // The keys were given as models, device and are logged sorted. This line comes first because the
  // extras were set before the blob.
  EXPECT_EQ(warnings.front(), "bundle_session: host fields added to the blob: device,models");

  // An array is taken as it is and has no worker; its effective blob is itself.
  ASSERT_EQ(call_text("bundle_session_set", R"({"sessionJson":"[1, 2]"})"), "null");
  EXPECT_EQ(current_session_blob(app()), std::optional<std::string>("[1, 2]"));
  EXPECT_FALSE(session_tokens(app()));
}

TEST_F(BundleSession, AnExtraChangesOnlyWhenItsValueDiffersByJsonEquality) {
  rehydrate_bundle_session(app());
  // The rows build on each other: each value is compared with the one the row before left in
  // place. 1 followed by 1.0 counts as a change, and a repeat of any value does not.
  struct Case {
    const char* value;
    bool changes;
  } cases[] = {{"1", true}, {"1", false}, {"1.0", true}, {"1.0", false}, {"[1,{\"a\":null}]", true},
               {"[1,{\"a\":null}]", false}, {"null", true}, {"null", false}};
  for (const auto& c : cases) EXPECT_EQ(set_extra_if_changed(app(), "n", *json::parse(c.value)), c.changes) << c.value;
  EXPECT_TRUE(updated().empty());
  ASSERT_EQ(call_text("bundle_session_set", R"({"sessionJson":"{\"workerId\":\" w \"}"})"), "null");
  EXPECT_TRUE(set_extra_if_changed(app(), "storePort", json::Value::from_u64(7)));
  // The null stored by the last row is still a field, and the worker id keeps its spaces because
  // merging does not trim.
  EXPECT_EQ(updated().back(), R"({"n":null,"storePort":7,"workerId":" w "})");
  EXPECT_FALSE(session_tokens(app())) << "no bearer";
}

TEST_F(BundleSession, SessionTokensKeepTheStoredWorkerIdAndClearRemembersTheBearerUnderAMinute) {
  rehydrate_bundle_session(app());
  ASSERT_EQ(call_text("bundle_session_set", R"({"sessionJson":"{\"workerId\":\" w-9 \",\"accessToken\":\" b \"}"})"),
            "null");
  auto tokens = session_tokens(app());
  ASSERT_TRUE(tokens);
  // The bearer is trimmed from " b " while the worker id below keeps its spaces.
  EXPECT_EQ(tokens->bearer, "b");
  EXPECT_EQ(tokens->worker_id, " w-9 ");
  EXPECT_EQ(call_text("bundle_session_clear"), "null");
  EXPECT_EQ(call_text("bundle_session_has"), "false");
  EXPECT_FALSE(std::filesystem::exists(bundle_session_path()));
  EXPECT_EQ(updated().back(), "null");
  // 59,999 ms make 59 whole seconds, the last age accepted; the extra millisecond below makes it
  // 60.
  clock_.advance(std::chrono::milliseconds(59'999));
  EXPECT_EQ(app().seams().recently_cleared_session(app()), std::optional<std::string>("b")) << "59 whole seconds";
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(app().seams().recently_cleared_session(app()), std::nullopt) << "60 seconds";
  // A clear while signed out still announces and answers null.
  EXPECT_EQ(call_text("bundle_session_clear"), "null");
  // One event from the set and one from each of the two clears.
  EXPECT_EQ(updated().size(), 3u);
}

TEST_F(BundleSession, TombstonesLimitTheListAndRefuseBlobsWithoutTouchingAnything) {
  // 40 loaded at boot are taken whole; the next tombstone call leaves the newest 32.
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("worker-" + std::to_string(i));
  // Written straight to disk, since the commands would never let a list of 40 come about.
  ASSERT_TRUE(write_file_atomic(bundle_session_tombstones_path(), json::write(json::Value::from_strings(forty))));
  rehydrate_bundle_session(app());
  EXPECT_EQ(app().bundle_session.get()->tombstones().size(), 40u);
  EXPECT_EQ(call_text("bundle_session_tombstone_worker"), "[]");  // nothing to add, file rewritten
  // The call named no worker and no blob is held, but the trim still ran: worker-0 to worker-7 are
  // gone.
  EXPECT_EQ(app().bundle_session.get()->tombstones().size(), 32u);
  // worker-20 survived the trim and is listed already, so nothing is added.
  EXPECT_EQ(call_text("bundle_session_tombstone_worker", R"({"workerId":"worker-20"})"), "[]");
  EXPECT_EQ(call_text("bundle_session_tombstone_worker", R"({"workerId":"new"})"), R"(["new"])");
  auto list = app().bundle_session.get()->tombstones();
  ASSERT_EQ(list.size(), 32u);
  // Adding "new" made 33 entries, so the oldest one left, worker-8, was pushed out.
  EXPECT_EQ(list.front(), "worker-9");
  EXPECT_EQ(list.back(), "new");
  EXPECT_EQ(read_text(bundle_session_tombstones_path()), json::write(json::Value::from_strings(list)));

  // The held blob's worker is tombstoned with the given one, once.
  ASSERT_EQ(call_text("bundle_session_set", R"({"sessionJson":"{\"workerId\":\"held-worker-id\"}"})"), "null");
  // The id arrives twice, as the argument and from the held blob, and is answered once.
  EXPECT_EQ(call_text("bundle_session_tombstone_worker", R"({"workerId":"held-worker-id"})"), R"(["held-worker-id"])");

  const auto file_before = read_text(bundle_session_path());
  const auto events_before = updated().size();
  log::Capture logs;
  // The spaces around the id must not get it past the tombstone.
  EXPECT_EQ(call_text("bundle_session_set", R"({"sessionJson":"{\"workerId\":\"  new  \",\"source\":\"web\"}"})"),
            "error: bundle_session: refused blob for tombstoned worker new");
  // The held worker "held-worker-id" is shown by its first eight characters.
  EXPECT_TRUE(logs.contains("REJECTED blob for tombstoned worker new (source=web); current blob kept (worker=held-wor)"));
  EXPECT_EQ(read_text(bundle_session_path()), file_before);
  EXPECT_EQ(updated().size(), events_before);
  EXPECT_EQ(raw_session_blob(app()), std::optional<std::string>(R"({"workerId":"held-worker-id"})"));

  // Untombstone removes every copy, answers the id once; an empty id answers [].
  app().bundle_session.get()->set_tombstones({"x", "y", "x"});
  // Two copies of "x" are listed; both go and the answer names it once.
  EXPECT_EQ(call_text("bundle_session_untombstone_worker", R"({"workerId":"x"})"), R"(["x"])");
  EXPECT_EQ(app().bundle_session.get()->tombstones(), std::vector<std::string>{"y"});
  EXPECT_EQ(call_text("bundle_session_untombstone_worker", R"({"workerId":""})"), "[]");
  EXPECT_EQ(call_text("bundle_session_untombstone_worker", R"({"workerId":"absent"})"), "[]");
  // Still the text written when "x" was removed, as the two calls after it had nothing to save.
  EXPECT_EQ(read_text(bundle_session_tombstones_path()), R"(["y"])");
}

TEST_F(BundleSession, AWorkerChangeOrATokenRescueRestartsAfterTheStore) {
  rehydrate_bundle_session(app());
  const auto now = static_cast<std::uint64_t>(clock_.unix_seconds());
  // The blob is encoded twice: once as an object, then as the string argument of the command.
  auto blob = [](const std::string& worker, const std::string& token) {
    return json::write(json::Value::object().set(
        "sessionJson", json::Value::from_string(json::write(json::Value::object()
                                                                .set("workerId", json::Value::from_string(worker))
                                                                .set("accessToken", json::Value::from_string(token))))));
  };
  auto exp = [](std::uint64_t e) { return jwt_with(R"({"exp":)" + std::to_string(e) + "}"); };
  // The old token is stored first and then replaced, with the worker unchanged, so only the
  // expiries decide. The last row has an old token inside the window, but 1.5 is no integer, so
  // the new expiry is unknown and nothing restarts.
  struct Case {
    std::string old_token, new_token;
    bool restarts;
  } cases[] = {
      {exp(now + 1800), exp(now + 1801), true},   // at the boundary: rescued
      {exp(now + 1801), exp(now + 3600), false},  // not about to expire
      {exp(now + 1800), exp(now + 1800), false},  // the new one is no better
      {exp(now - 5), exp(now + 7200), true},      // already expired
      {"a.b", exp(now + 7200), false},            // two segments: no expiry
      {exp(now), jwt_with(R"({"exp":1.5})"), false},
  };
  for (const auto& c : cases) {
    restarts.clear();
    ASSERT_EQ(call_text("bundle_session_set", blob("w-1", c.old_token)), "null");
    // Storing the old token can itself cause a restart, measured against the token the row before
    // left behind; that record is not part of the case.
    restarts.clear();
    log::Capture logs;
    ASSERT_EQ(call_text("bundle_session_set", blob("w-1", c.new_token)), "null");
    EXPECT_EQ(restarts.size(), c.restarts ? 1u : 0u) << c.old_token << " -> " << c.new_token;
    if (c.restarts) {
      EXPECT_EQ(restarts[0].old_id, "w-1");
      // Equal texts show that the file was written before the hook ran, and the next check that it
      // was the new blob.
      EXPECT_EQ(restarts[0].held, restarts[0].file);
      EXPECT_NE(restarts[0].held.find(c.new_token), std::string::npos);
      EXPECT_TRUE(logs.contains("bundle_session: token rescue — current exp in ")) << c.old_token;
    }
  }
  // A change of worker restarts even with fresh bearers.
  restarts.clear();
  // The token held from the last row has no readable expiry, so the restart can come only from the
  // change of worker.
  ASSERT_EQ(call_text("bundle_session_set", blob("w-2", exp(now + 9000))), "null");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].old_id, "w-1");
  EXPECT_EQ(restarts[0].new_id, "w-2");
  EXPECT_NE(restarts[0].file.find("w-2"), std::string::npos);
}

TEST_F(BundleSession, OverlappingSetsAndClearsLeaveTheFileEqualToTheHeldBlob) {
  rehydrate_bundle_session(app());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 40; ++i) {
        // The offset by t spreads the clears: thread 0 clears at i = 0, 3, 6 and thread 1 at i =
        // 2, 5, 8, so sets and clears overlap.
        if ((i + t) % 3 == 0) {
          bundle_session_clear(app());
        } else {
          (void)bundle_session_set(app(), R"({"workerId":"w","n":)" + std::to_string(t * 100 + i) + "}");
        }
      }
    });
  }
  // All threads must be done before memory and file are compared; in between, the two may differ
  // for a moment.
  for (auto& th : threads) th.join();
  auto held = raw_session_blob(app());
  // Which operation comes last is open, so both outcomes are allowed. n is t * 100 + i with i
  // below 40, different for every set, so a file left by another set would not match.
  if (held)
    EXPECT_EQ(read_text(bundle_session_path()), *held);
  else
    EXPECT_FALSE(std::filesystem::exists(bundle_session_path()));
}

}  // namespace
}  // namespace quelvo::app::commands
