/*
 * Drives the task calls through the same retry wrapper the commands use, against a test
 * environment with a scripted jobs server, and then looks at three places for effects: the
 * requests received, the draft folders on disk and the recognition registry. The fixture signs in
 * before each test, and its helpers derive the account from that same bearer, so they look where
 * the calls write. The last test feeds ready-made outcomes to the log function and needs no
 * server.
 */
#include "commands/tasks/calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quelvo/base/log.h>

#include "commands/tasks/test_env.h"

namespace quelvo::app::commands {
namespace {

using test::error_reply;
using test::json_reply;
using test::jwt;

// One id in capitals and one in lower case, so the tests also cover the folding of ids to lower
// case.
constexpr std::string_view kA = "0B5E8A8C-1D2E-4F30-9A1B-2C3D4E5F6A7B";
constexpr std::string_view kB = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
// The eight-byte PNG signature followed by filler, so the content starts as a PNG although it
// holds no real image.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

struct Calls : ::testing::Test {
  test::TestEnv t;
  log::Capture logs;
  // SetUp signs in with this very token. A different one could lead session_account to another
  // account, and the helpers would then look in the wrong drafts folder.
  const std::string bearer = jwt("person", 100);
  void SetUp() override { t.sign_in(bearer); }

  // T cannot be deduced from a lambda, since RequestFn<T> needs a conversion, so callers name it,
  // as in call<json::Value>(...).
  template <class T>
  TasksResult<T> call(RequestFn<T> fn, tasks::Presence p = tasks::Presence::background) {
    return jobs_server_call_with_retry(*t.env, p, fn);
  }
  TasksResult<json::Value> fetch(bool manual, tasks::Presence p = tasks::Presence::background) {
    return call<json::Value>([manual](const JobsCallContext& cx, const std::string& b) {
      return tasks_fetch_call(cx, b, manual);
    }, p);
  }
  std::shared_ptr<tasks::Drafts> drafts() { return *drafts_root(*t.env, session_account(bearer)); }
  void add_file(std::string_view id, std::string bytes = kPng) {
    ASSERT_TRUE(tasks::draft_file_add(*drafts(), id, bytes, std::nullopt));
  }
  // Draft folders carry the lower-case id. Without the lowering, kA would be reported missing on a
  // case-sensitive file system even when its draft exists.
  bool has_draft(std::string_view id) {
    return std::filesystem::exists(drafts()->root() / ascii_lower(id));
  }
};

// The manual flag is passed straight to tasks_fetch_call, so this covers the headers alone and not
// the tasks_fetch command's rule that ties "manual" to the screen presence.
TEST_F(Calls, AManualFetchSendsTheRefreshHeaderAndTheGivenPresence) {
  ASSERT_TRUE(fetch(true, tasks::Presence::screen));
  ASSERT_TRUE(fetch(false, tasks::Presence::app));
  auto reqs = t.jobs->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("X-Tasks-Refresh"), std::optional<std::string_view>("manual"));
  EXPECT_EQ(reqs[0].header("X-Tasks-Presence"), std::optional<std::string_view>("screen"));
  EXPECT_EQ(reqs[1].header("X-Tasks-Refresh"), std::nullopt);
  EXPECT_EQ(reqs[1].header("X-Tasks-Presence"), std::optional<std::string_view>("app"));
  EXPECT_EQ(reqs[1].header("X-App-Platform"), std::optional<std::string_view>("linux"));
  EXPECT_EQ(reqs[1].header("X-App-Version"), std::optional<std::string_view>("2.1.8"));
}

TEST_F(Calls, AnEnabledFetchPrunesInactiveDraftsAndThinsTheRegistry) {
  add_file(kA);
  add_file(kB);
  const std::string account = session_account(bearer);
  // Registered before the fetch starts, so this entry is older than the fetch's time mark and may
  // be thinned. The same id under another account shows that the thinning keeps to one account.
  t.registry.register_task(account, *json::parse(fmt::format(R"({{"assignment_id":"{}"}})", kB)));
  t.registry.register_task("other-account", *json::parse(fmt::format(R"({{"assignment_id":"{}"}})", kB)));
  // The active id in capitals still names the lower-case registration and folder.
  t.jobs->set_task_list(*json::parse(fmt::format(
      R"({{"enabled":true,"active":[{{"assignment_id":"{}","ocr":{{"timeout_ms":2000}}}},{{"assignment_id":7}}]}})", kA)));
  // The second active entry has the number 7 as its id. It must neither fail the fetch nor leave a
  // registration, so the registry ends with kA alone.
  auto r = fetch(false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(has_draft(kA));
  EXPECT_FALSE(has_draft(kB));
  EXPECT_TRUE(logs.contains("tasks: removed 1 draft(s) of assignments no longer active"));
  EXPECT_EQ(t.registry.assignments(account), (std::vector<std::string>{ascii_lower(kA)}));
  EXPECT_EQ(t.registry.assignments("other-account").size(), 1u);
  // The lookup uses the capital spelling and still finds the request, with the 2000 ms taken from
  // the entry's "ocr" object.
  EXPECT_EQ(t.registry.request_for(account, kA).timeout, std::chrono::milliseconds(2000));

  // "enabled" false prunes nothing and registers nothing.
  add_file(kB);
  t.jobs->set_task_list(*json::parse(R"({"enabled":false,"active":[]})"));
  ASSERT_TRUE(fetch(false));
  EXPECT_TRUE(has_draft(kA));
  EXPECT_TRUE(has_draft(kB));
  // An empty active list prunes every draft written before the request.
  t.jobs->set_task_list(*json::parse(R"({"enabled":true,"active":[]})"));
  // kA was registered by the first fetch, before this one took its time mark, so an empty list
  // removes that registration as well as both drafts.
  ASSERT_TRUE(fetch(false));
  EXPECT_FALSE(has_draft(kA));
  EXPECT_FALSE(has_draft(kB));
  EXPECT_TRUE(t.registry.assignments(account).empty());
}

TEST_F(Calls, AcceptRegistersTheAnsweredRequest) {
  const std::string account = session_account(bearer);
  auto r = call<json::Value>([](const JobsCallContext& cx, const std::string& b) {
    return tasks_accept_call(cx, b, std::string(kA));
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(t.registry.assignments(account), (std::vector<std::string>{ascii_lower(kA)}));
  // This scripted answer names no assignment. The accept must still succeed and hand the answer
  // back unchanged, while the registry keeps its single entry from the first accept.
  t.jobs->script("POST", fmt::format("/v1/tasks/{}/accept", kB), json_reply(200, R"({"state":"accepted"})"));
  auto unnamed = call<json::Value>([](const JobsCallContext& cx, const std::string& b) {
    return tasks_accept_call(cx, b, std::string(kB));
  });
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(json::write(*unnamed), R"({"state":"accepted"})");
  EXPECT_EQ(t.registry.assignments(account).size(), 1u);
}

TEST_F(Calls, ReleaseClearsTheDraftOnSuccessAndOnExpiryOnly) {
  auto release = [&](std::string_view id) {
    // The wrapper is used with a value type here, so the empty success of a release is carried as
    // std::monostate. Errors pass through untouched, which lets the test read their code.
    return call<std::monostate>([id](const JobsCallContext& cx, const std::string& b) -> TasksResult<std::monostate> {
      auto r = tasks_release_call(cx, b, std::string(id));
      if (!r) return fail(std::move(r).error());
      return std::monostate{};
    });
  };
  add_file(kA);
  ASSERT_TRUE(release(kA));
  EXPECT_FALSE(has_draft(kA));

  // Added again because the release before it cleared the folder. Without this the check after the
  // expiry would pass with no clearing at all.
  add_file(kA);
  t.jobs->script("POST", fmt::format("/v1/tasks/{}/release", kA), error_reply(410, "ASSIGNMENT_EXPIRED", "too late"));
  auto expired = release(kA);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, "ASSIGNMENT_EXPIRED");
  EXPECT_FALSE(has_draft(kA));

  add_file(kA);
  t.jobs->script("POST", fmt::format("/v1/tasks/{}/release", kA), error_reply(503, "UNAVAILABLE", "later"));
  // A 503 does not say that the assignment is gone, so the user's files must still be there
  // afterwards.
  EXPECT_FALSE(release(kA));
  EXPECT_TRUE(has_draft(kA));
}

TEST_F(Calls, SubmissionIsSignedWithTheDeviceKeyAndTheDraftGoes) {
  add_file(kA);
  // Both calls below capture this request by reference, so it has to outlive them.
  tasks::SubmitRequest q{std::string(kA), "task-1", "nonce-1", tasks::Outcome::captured, std::nullopt, false};
  auto r = call<tasks::SubmitOutcome>([&q](const JobsCallContext& cx, const std::string& b) {
    return tasks_submit_call(cx, b, q);
  });
  ASSERT_TRUE(r) << tasks::error_text(r.error());
  auto subs = t.jobs->submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_TRUE(subs[0].signature_valid);
  // The submission must carry the id and public key of the env's own identity, and the server must
  // find the signature valid.
  EXPECT_EQ(subs[0].device_id, t.identity.device_id);
  EXPECT_EQ(subs[0].device_pubkey_b64, t.identity.pubkey_b64);
  EXPECT_FALSE(has_draft(kA));

  // An identity that cannot be loaded fails before any request.
  t.env->identity = []() -> Result<core::DeviceIdentity, std::string> { return fail(std::string("store locked")); };
  auto locked = call<tasks::SubmitOutcome>([&q](const JobsCallContext& cx, const std::string& b) {
    return tasks_submit_call(cx, b, q);
  });
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, "device identity: store locked");
  // Still one submission: the second call stopped at the identity and reached no server.
  EXPECT_EQ(t.jobs->submissions().size(), 1u);
}

// Nine outcomes give seven lines. The second differs from the first just in a field the summary
// does not hold, and the repeated 503 equals the one before it, so these two are silent.
TEST_F(Calls, ThePlatformChoiceLogWritesOnlyChanges) {
  auto answered = [](std::string body) { return TasksResult<json::Value>(*json::parse(body)); };
  auto failed = [](std::string code, std::optional<std::uint16_t> status) {
    TasksError e = tasks::tasks_error(std::move(code), "x");
    e.status = status;
    return TasksResult<json::Value>(fail(e));
  };
  const std::string host = "jobs.tasks.test";
  platform_choice_log(*t.env, answered(R"({"enabled":true,"platforms":{"needs_choice":false}})"));
  platform_choice_log(*t.env, answered(R"({"enabled":true,"platforms":{"needs_choice":false},"other":1})"));
  platform_choice_log(*t.env, answered(R"({"enabled":true,"platforms":{"needs_choice":true}})"));
  // "yes" is not a boolean and counts as false. With no "platforms" object the line reads "no
  // platform choice" instead of "needed=false".
  platform_choice_log(*t.env, answered(R"({"enabled":"yes"})"));
  platform_choice_log(*t.env, failed("UNAVAILABLE", 503));
  platform_choice_log(*t.env, failed("UNAVAILABLE", 503));
  platform_choice_log(*t.env, failed("UNAVAILABLE", 502));
  // A code that is free text is logged as OTHER, and without a status the HTTP part is left out.
  platform_choice_log(*t.env, failed("network down", std::nullopt));
  t.env->jobs_server.base_url = "http://jobs.tasks.test";
  // With the new base URL the host is logged as "(none)". The line appears because the code
  // changed, not because the address did.
  platform_choice_log(*t.env, failed("INTERNAL", std::nullopt));
  EXPECT_EQ(logs.messages(kTasksTarget), (std::vector<std::string>{
      "tasks: jobs-server " + host + " answered (first answer): enabled=true, platform choice needed=false",
      "tasks: jobs-server " + host + " answered (changed): enabled=true, platform choice needed=true",
      "tasks: jobs-server " + host + " answered (changed): enabled=false, no platform choice",
      "tasks: jobs-server " + host + " not usable (changed): UNAVAILABLE (HTTP 503)",
      "tasks: jobs-server " + host + " not usable (changed): UNAVAILABLE (HTTP 502)",
      "tasks: jobs-server " + host + " not usable (changed): OTHER",
      "tasks: jobs-server (none) not usable (changed): INTERNAL",
  }));
}

}  // namespace
}  // namespace quelvo::app::commands
