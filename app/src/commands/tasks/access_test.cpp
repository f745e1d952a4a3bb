/*
 * Checks the ground under the task commands: which base URL is accepted, how a bearer becomes an
 * account name, which device keys and draft folders are taken, how errors are shown and logged,
 * and when an expired session leads to a second request. The early tests call the helpers
 * directly. The Retry fixture runs a fetch through jobs_server_call_with_retry against a fake jobs
 * server, with a bearer cache that a hook can change at a chosen read. Waiting time is read from
 * the test environment's clock, so pauses are compared exactly.
 */
#include "commands/tasks/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quelvo/base/log.h>

#include "commands/tasks/calls.h"
#include "commands/tasks/test_env.h"

namespace quelvo::app::commands {
namespace {

using test::error_reply;
using test::json_reply;
using test::jwt;

TEST(JobsServerBaseUrl, AcceptsOnlyHttpsOnTheAllowedDomainsInTheCheckOrder) {
  struct Case {
    std::string url;
    std::string answer;  // the text answered, or the NOT_CONFIGURED message
    bool ok;
  };
  const std::string https = "the jobs-server URL must be https:// on a Quelvo host";
  const std::vector<Case> cases = {
      {"  HTTPS://Jobs.Quelvo.Example./v1 \n", "HTTPS://Jobs.Quelvo.Example./v1", true},
      {"https://quelvo.example", "https://quelvo.example", true},
      {"https://a.b.other.example:8443", "https://a.b.other.example:8443", true},
      {" \t ", "this build has no jobs-server URL", false},
      {"", "this build has no jobs-server URL", false},
      {"jobs.quelvo.example", "the jobs-server URL is malformed", false},
      {"https://", "the jobs-server URL is malformed", false},
      {"file:///etc/passwd", "the jobs-server URL has no host", false},
      {"https://user@jobs.quelvo.example", "the jobs-server URL must not carry credentials", false},
      {"https://:secret@jobs.quelvo.example", "the jobs-server URL must not carry credentials", false},
      {"http://user@jobs.evil.example", "the jobs-server URL must not carry credentials", false},
      {"http://jobs.quelvo.example", https, false},
      {"https://jobs.quelvo.example.evil.example", https, false},
      {"https://evilquelvo.example", https, false},
      {"https://quelvo.example.", "https://quelvo.example.", true},
      {"wss://jobs.quelvo.example", https, false},
  };
  JobsServerSettings s;
  s.allowed_domains = {"quelvo.example", "other.example"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    s.base_url = c.url;
    auto r = jobs_server_base_url(s);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.answer);
    } else {
      EXPECT_EQ(r.error().code, "NOT_CONFIGURED");
      EXPECT_EQ(r.error().message, c.answer);
      EXPECT_FALSE(r.error().status.has_value());
    }
  }
}

// The account is the first 32 hex characters of a SHA-256, taken over the sub when it is a
// non-empty string and over the complete bearer otherwise. A payload that cannot be decoded or is
// not an object therefore still yields an account name instead of an error. The signature part is
// not needed: a bearer with a single dot gives the same account as a full one.
TEST(SessionAccount, HashesTheSubOrElseTheWholeBearer) {
  auto hash32 = [](std::string_view s) { return tasks::sha256_hex(s).substr(0, 32); };
  const std::string b64 = base64::encode(std::string(R"({"sub":42})"), base64::Alphabet::url_safe, false);
  struct Case {
    std::string bearer, hashed, why;
  };
  const std::vector<Case> cases = {
      {jwt("user-1", 100), "user-1", "the sub of the payload"},
      {jwt("user-1", 100, true), "user-1", "a padded payload after its padding"},
      {"h." + base64::encode(std::string(R"({"sub":"user-1"})"), base64::Alphabet::url_safe, false),
       "user-1", "the text after the only dot"},
      {"no-dot-at-all", "no-dot-at-all", "no dot"},
      {"h." + b64 + ".s", "h." + b64 + ".s", "a sub that is a number"},
      {jwt("", 1), jwt("", 1), "an empty sub"},
      {"h.%%%.s", "h.%%%.s", "a payload that is not base64url"},
      {"h." + base64::encode(std::string("[1]"), base64::Alphabet::url_safe, false) + ".s",
       "h." + base64::encode(std::string("[1]"), base64::Alphabet::url_safe, false) + ".s", "not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(session_account(c.bearer), hash32(c.hashed));
  }
  // Two bearers of one person must give one account, because the retry compares accounts to decide
  // whether the fresh bearer may repeat the request, and the drafts folder carries the same name.
  EXPECT_EQ(session_account(jwt("same", 1)), session_account(jwt("same", 2)));
}

// Keys of 31, 32 and 33 bytes all encode to 44 characters with padding, so the length has to be
// judged on the decoded bytes and not on the text. Whitespace around the text is tolerated,
// missing padding is not. Bytes of 0xff become underscores in the URL-safe alphabet, which the
// standard one does not contain.
TEST(DeviceKeyCheck, TakesExactlyThirtyTwoBytesOfPaddedStandardBase64) {
  const std::string good = base64::encode(std::string(32, '\x07'));
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {good, true},
      {good + "\n", true},
      {"  " + good + "\t", true},
      {good.substr(0, good.size() - 1), false},  // without its padding
      {base64::encode(std::string(31, '\x07')), false},
      {base64::encode(std::string(33, '\x07')), false},
      {base64::encode(std::string(32, '\xff'), base64::Alphabet::url_safe), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = device_key_check(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code, "INTERNAL");
      EXPECT_EQ(r.error().message, "the device key is unreadable");
    }
  }
}

// Both lookups must give the same pointer, since the lock lives in the Drafts object and two
// objects for one folder would not exclude each other. The name becomes a folder name, so anything
// but 32 lower-case hex characters is refused: upper case, 31 or 33 characters, or a plain word.
TEST(DraftsRoot, OneHandlePerAccountAndOnlyLowerHexNames) {
  test::TestEnv t(false);
  const std::string name(32, 'a');
  auto a = drafts_root(*t.env, name);
  auto b = drafts_root(*t.env, name);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->root(), t.root / "data" / "tasks-drafts" / name);
  for (std::string bad : {std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'), std::string("harness")}) {
    auto r = drafts_root(*t.env, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "unexpected account directory name");
  }
  // An unknown data folder is not remembered: the next call tries again.
  bool resolvable = false;
  t.env->data_dir = [&]() -> Result<std::filesystem::path, std::string> {
    if (!resolvable) return fail(std::string("HOME is not set"));
    return t.root;
  };
  // A second account is needed here, because the first already has its handle and could be
  // answered without asking for the data folder.
  const std::string other(32, 'b');
  auto none = drafts_root(*t.env, other);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "INTERNAL");
  EXPECT_EQ(none.error().message, "no app data directory: HOME is not set");
  resolvable = true;
  EXPECT_TRUE(drafts_root(*t.env, other));
}

// The whole error value is compared, so this also pins that no status is shown when no server was
// asked.
TEST(RequireSession, NotSignedInWithoutABearer) {
  test::TestEnv t(false);
  auto r = require_session(*t.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(records::task_error_value(r.error()), *json::parse(R"({"code":"UNAUTHENTICATED","message":"not signed in"})"));
}

// A status of 0 stands for no HTTP answer and is left out, while 409 is kept. An absent message
// leaves no key behind instead of a null.
TEST(TaskErrorDisplay, DropsAZeroStatusAndAbsentFields) {
  TasksError e = tasks::tasks_error("HTTP_0", "x");
  e.status = 0;
  EXPECT_EQ(json::write(task_error_display(e)), R"({"code":"HTTP_0","message":"x"})");
  e.status = 409;
  e.message.reset();
  EXPECT_EQ(json::write(task_error_display(e)), R"({"code":"HTTP_0","status":409})");
}

// Three results go in and two lines come out: the successful one logs nothing, and an error
// without a message ends at its code, without a dash.
TEST(LogTaskFailure, NamesTheLabelAndCodeAndTheMessageOnlyWhenThere) {
  log::Capture logs;
  TasksError bare;
  bare.code = "DRAFT_FULL";
  log_task_failure("draft add", TasksResult<int>(fail(bare)));
  log_task_failure("draft links", TasksResult<int>(fail(tasks::tasks_error("LINK_INVALID", "bad"))));
  log_task_failure("draft pick", TasksResult<int>(3));
  EXPECT_EQ(logs.messages(kTasksTarget),
            (std::vector<std::string>{"tasks: draft add failed: DRAFT_FULL", "tasks: draft links failed: LINK_INVALID — bad"}));
}

// ---------------------------------------------------------------- the retry

struct Retry : ::testing::Test {
  test::TestEnv t;
  log::Capture logs;
  // Both bearers carry the sub "person", so they differ as text but belong to one account. That is
  // the condition for a second request.
  const std::string old_bearer = jwt("person", 100);
  const std::string fresh_bearer = jwt("person", 200);

  // The false makes the fake server refuse this bearer, so a plain fetch starts with a 401.
  void SetUp() override { t.sign_in(old_bearer, false); }

  TasksResult<json::Value> fetch() {
    // The lambda is first stored as a RequestFn, because the result type cannot be deduced from a
    // bare lambda when the retry template is called.
    RequestFn<json::Value> call = [](const JobsCallContext& cx, const std::string& b) {
      return tasks_fetch_call(cx, b, false);
    };
    return jobs_server_call_with_retry(*t.env, tasks::Presence::background, call);
  }
  std::vector<std::string> bearers_sent() {
    std::vector<std::string> out;
    // A request without the header is kept as an empty string, so the list still has one entry per
    // request.
    for (const auto& r : t.jobs->requests()) out.emplace_back(r.header("Authorization").value_or(""));
    return out;
  }
  // The fresh bearer arrives at the `n`-th read of the cache.
  void fresh_at(int n, std::string bearer) {
    // Read 1 is the call's own; the wait starts at read 2. The hook runs before the cache answers,
    // so the n-th read already returns the new bearer. The bearer is captured by value because the
    // hook outlives this function.
    t.on_read = [this, n, bearer](int read) {
      if (read == n) t.sign_in(bearer);
    };
  }
};

TEST_F(Retry, AFreshBearerOfTheSameAccountGetsOneMoreRequest) {
  fresh_at(5, fresh_bearer);
  const auto started = t.clock.monotonic();
  auto r = fetch();
  ASSERT_TRUE(r) << tasks::error_text(r.error());
  EXPECT_EQ(bearers_sent(), (std::vector<std::string>{"Bearer " + old_bearer, "Bearer " + fresh_bearer}));
  EXPECT_EQ(t.emitted(), (std::vector<std::string>{"auth-refresh-needed null"}));
  // Reads 2 to 4 found nothing new: three pauses of 250 ms.
  EXPECT_EQ(t.clock.monotonic() - started, std::chrono::milliseconds(750));
  EXPECT_TRUE(logs.contains("tasks: the jobs-server answered 401 — asking for a fresh session and trying once more"));
}

// A bearer did arrive, so the missing-session warning must stay out of the log. The account
// comparison then ends the call with the first answer's message and status, and nothing is sent in
// the other person's name.
TEST_F(Retry, AnotherAccountGetsNoSecondRequest) {
  fresh_at(3, jwt("someone-else", 300));
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(json::write(records::task_error_value(r.error())),
            R"({"code":"UNAUTHENTICATED","message":"expired","status":401})");
  EXPECT_EQ(t.jobs->requests().size(), 1u);
  EXPECT_EQ(t.emitted().size(), 1u);
  EXPECT_FALSE(logs.contains("no fresh session"));
}

TEST_F(Retry, WithoutAFreshBearerTheCacheIsRead33TimesThenTheWarning) {
  const int before = t.bearer_reads();
  const auto started = t.clock.monotonic();
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "UNAUTHENTICATED");
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(t.bearer_reads() - before, 1 + 33);  // the call's own read, then the wait's
  // 33 reads have 32 pauses between them, and 32 times 250 ms is 8 s; no pause follows the last
  // read.
  EXPECT_EQ(t.clock.monotonic() - started, std::chrono::seconds(8));
  EXPECT_TRUE(logs.contains("tasks: no fresh session arrived after a 401"));
  EXPECT_EQ(t.jobs->requests().size(), 1u);
}

// An emptied cache differs from the old bearer too, but it must not end the wait as if a new one
// had come.
TEST_F(Retry, SigningOutDuringTheWaitIsNoFreshBearer) {
  t.on_read = [this](int read) {
    if (read == 2) t.sign_out();
  };
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "UNAUTHENTICATED");
  EXPECT_TRUE(logs.contains("tasks: no fresh session arrived after a 401"));
}

// The scripted replies are used in order, one for each bearer. TOKEN_REVOKED is replaced by
// UNAUTHENTICATED while "second" and 401 survive. The single event shows that a second refusal
// does not start another round.
TEST_F(Retry, ASecondFailureKeepsItsStatusAndMessageUnderTheAuthCode) {
  fresh_at(2, fresh_bearer);
  t.jobs->script("GET", "/v1/tasks", error_reply(401, "UNAUTHENTICATED", "first"));
  t.jobs->script("GET", "/v1/tasks", error_reply(401, "TOKEN_REVOKED", "second"));
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(json::write(records::task_error_value(r.error())),
            R"({"code":"UNAUTHENTICATED","message":"second","status":401})");
  EXPECT_EQ(t.emitted().size(), 1u);
}

// Either a 401 with any code or the code UNAUTHENTICATED with another status starts the wait. The
// cache keeps the same bearer throughout, so even those cases send one request, and the warning is
// what tells that the wait took place.
TEST_F(Retry, WhichFailuresAreRetried) {
  t.sign_in(old_bearer);  // accepted now: only scripted replies fail
  struct Case {
    testing::Reply reply;
    bool retried;
    std::string code;
  };
  const std::vector<Case> cases = {
      {error_reply(401, "SOMETHING", "x"), true, "UNAUTHENTICATED"},
      {error_reply(403, "UNAUTHENTICATED", "x"), true, "UNAUTHENTICATED"},
      {error_reply(503, "UNAVAILABLE", "x"), false, "UNAVAILABLE"},
      {error_reply(403, "FORBIDDEN", "x"), false, "FORBIDDEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    const std::size_t before = t.jobs->requests().size();
    t.jobs->script("GET", "/v1/tasks", c.reply);
    t.on_read = [this](int) {};  // the same bearer all along: no fresh one
    auto r = fetch();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(t.jobs->requests().size() - before, 1u);
    EXPECT_EQ(logs.contains("no fresh session"), c.retried);
    // Cleared so that a warning from one case cannot satisfy or spoil the next.
    logs.clear();
  }
  t.sign_out();
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(json::write(records::task_error_value(r.error())), R"({"code":"UNAUTHENTICATED","message":"not signed in"})");
}

// The fresh bearer is found by reading the cache, not through the event's result, so a failed emit
// does not stop the call from succeeding.
TEST_F(Retry, AFailedEmitIsLoggedAndTheWaitGoesOn) {
  t.emit_fails = true;
  fresh_at(2, fresh_bearer);
  EXPECT_TRUE(fetch());
  EXPECT_TRUE(logs.contains("tasks: failed to emit auth-refresh-needed: no window"));
}

// Both preconditions fail here, and the code shows which is checked first: the plain http URL is
// reported although nobody is signed in.
TEST_F(Retry, ABuildWithoutABaseUrlAnswersNotConfiguredBeforeTheSignInCheck) {
  t.sign_out();
  t.env->jobs_server.base_url = "http://jobs.tasks.test";
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "NOT_CONFIGURED");
  EXPECT_TRUE(t.jobs->requests().empty());
}

}  // namespace
}  // namespace quelvo::app::commands
