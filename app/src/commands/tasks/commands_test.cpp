/*
 * Drives the task, share and push commands through a dispatcher the way the page would, and
 * compares whole answers, logged lines and the requests that reached the test jobs server. The
 * fixture binds the handlers to a test environment; its helpers wrap a name and arguments in an
 * invocation, wait for the answer and flatten it to text that begins with ok, err or bytes.
 * Fixture tests start signed out and change the shared environment (bearer, clock, engine) between
 * calls, so the order of calls within a test matters. The last two tests stand outside the
 * fixture: one reads the command table, the other checks that waiting calls leave room for a quick
 * one.
 */
#include "commands/tasks/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quelvo/base/log.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>

#include "commands/dispatcher.h"
#include "commands/push_native/push_native.h"
#include "commands/tasks/share/share.h"
#include "commands/tasks/test_env.h"
#include "lib/runtime.h"

namespace quelvo::app::commands {
namespace {

using test::error_reply;
using test::jwt;

// In capitals on purpose, while the upload id below is in small letters: the chunk test changes
// the case of both to show that ids match regardless of it.
constexpr std::string_view kA = "0B5E8A8C-1D2E-4F30-9A1B-2C3D4E5F6A7B";
constexpr std::string_view kUpload = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
// The draft takes the type from the content, so the eight signature bytes are what makes this
// image/png; "plain text" is refused further down. The whole is 8 + 6 = 14 bytes, and tests append
// to it to get other files with other digests.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// A recognizer with one fixed reading, longer than a file text may be, so that the cut to 4000
// characters shows.
class FixedEngine : public tasks::TextRecognizer {
 public:
  std::string name() const override { return "fixed-engine"; }
  std::string os() const override { return "linux test"; }
  Result<tasks::EngineReading, tasks::RecognizeFailure> recognize(std::string_view,
                                                                  const std::vector<std::string>&) const override {
    tasks::EngineReading r;
    // One line of 5000 letters and then a four-byte UTF-8 character: 5001 characters in 5004
    // bytes. The cut at 4000 falls among the letters, so the expected text is plain w's.
    r.lines = {{std::string(5000, 'w') + "\xf0\x9f\x98\x80", {0, 0, 1, 1}, std::nullopt}};
    r.width = r.height = 1;
    return r;
  }
};

// Members are destroyed in reverse order, so the dispatcher goes before the runtime it refers to,
// and both go before the test environment that the bound handlers use. Keep that order when adding
// members.
struct Commands : ::testing::Test {
  test::TestEnv t;
  Runtime runtime{2};
  Dispatcher dispatcher{runtime, nullptr};
  log::Capture logs;
  // Only made here, not signed in: a test that has not yet called t.sign_in(bearer) gets
  // UNAUTHENTICATED from the commands that need a session.
  const std::string bearer = jwt("person", 100);

  void SetUp() override {
    // bind_tasks leaves out the share intake and the native push commands, so the two binders
    // after it are needed for the tests that call those.
    bind_tasks(dispatcher, t.env);
    bind_tasks_share(dispatcher);
    bind_push_native(dispatcher);
  }

  // Sends a call on the ordinary bridge and blocks until it is answered, with no time limit. The
  // promise is shared because the responder's callback may be copied and may run on another
  // thread, while std::promise itself can only be moved. A second answer to the same call would
  // make set_value throw.
  shell::Answer call(std::string name, shell::Payload payload) {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto future = promise->get_future();
    shell::Responder r([promise](shell::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(dispatcher.invoke(shell::Invocation{std::move(name), std::move(payload), "main", ""}, r));
    return future.get();
  }
  // The arguments must be valid JSON, since the parse result is dereferenced without a check.
  shell::Answer call_json(std::string name, std::string args) { return call(std::move(name), *json::parse(args)); }
  // The answer as the page sees it: "ok <json>" or "err <json>".
  std::string seen(const shell::Answer& a) {
    // An error may be an object or a bare text; a text is written with its quotes. That is how the
    // tests tell the dispatcher's own argument errors (err "invalid args ...) from a command's
    // error object (err {"code":...).
    if (!a) return "err " + json::write(a.error());
    if (auto* v = std::get_if<json::Value>(&*a)) return "ok " + json::write(*v);
    if (auto* f = std::get_if<shell::BytesWithHeaders>(&*a)) {
      std::string out = "bytes " + std::string(f->bytes.begin(), f->bytes.end());
      for (const auto& [k, v] : f->headers) out += " " + k + "=" + v;
      // The check travels with the bytes and is run here on those same bytes; an empty result
      // means they passed. Answers without a check get no such suffix, which is why chunk reads
      // show just their headers.
      if (f->check) {
        auto failed = f->check(f->bytes);
        out += " check=" + (failed ? json::write(*failed) : std::string("passed"));
      }
      return out;
    }
    // The remaining kind is plain bytes; an answer holding anything else would make std::get throw
    // and fail the test.
    auto& b = std::get<shell::Bytes>(*a);
    return "bytes " + std::string(b.begin(), b.end());
  }
  // A call as the shell's raw channel hands it on.
  shell::Answer call_raw(std::string name, shell::Payload payload) {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto future = promise->get_future();
    shell::Responder r([promise](shell::Answer a) { promise->set_value(std::move(a)); });
    shell::Invocation call{std::move(name), std::move(payload), "main", ""};
    // The one difference from call(): the flag alone decides whether a command may be served here
    // and whether reads answer raw bytes or base64 JSON.
    call.raw_channel = true;
    EXPECT_TRUE(dispatcher.invoke(std::move(call), r));
    return future.get();
  }
  // The chunk's bytes are the body, so its ids, index and last flag have to come as headers.
  std::string raw_chunk(std::vector<std::pair<std::string, std::string>> headers, std::string_view data) {
    return seen(call_raw("tasks_draft_add_chunk", shell::RawBody{shell::Bytes(data.begin(), data.end()), std::move(headers)}));
  }
  std::string run(std::string name, std::string args) { return seen(call_json(std::move(name), std::move(args))); }
  // Goes through call(), not call_raw(): a raw body is accepted for this command without the raw
  // channel flag.
  shell::Answer raw_add(std::string bytes, std::vector<std::pair<std::string, std::string>> headers) {
    return call("tasks_draft_add", shell::RawBody{shell::Bytes(bytes.begin(), bytes.end()), std::move(headers)});
  }
  // The JSON form of a chunk, with the data in base64. The defaults continue one and the same
  // upload, so tests pass an id only where they want another upload or a bad one.
  std::string chunk(std::uint32_t index, bool last, std::string_view data, std::string_view upload = kUpload,
                    std::string_view assignment = kA) {
    return run("tasks_draft_add_chunk",
               fmt::format(R"({{"assignmentId":"{}","uploadId":"{}","index":{},"last":{},"dataB64":"{}"}})", assignment,
                           upload, index, last, base64::encode(data)));
  }
};

// These commands answer the same with nobody signed in, and none of them may reach the jobs
// server. The share commands run in sequence: with nothing shared, taking gives an empty list both
// before and after a discard, and a second discard is no error.
TEST_F(Commands, FixedAnswersAndRefusals) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"tasks_push_register", R"({"platform":"apns","token":"t"})"},
      {"tasks_push_forget", "{}"},
      {"tasks_harness_mock", R"({"control":"task","body":{"a":1}})"},
      {"push_native_token", "{}"},
      {"push_native_take_open", "{}"},
      {"tasks_haptic", R"({"pattern":[]})"},
      {"tasks_push_sign_out", "{}"},
      {"tasks_share_take", "{}"},
      {"tasks_share_links_take", "{}"},
      {"tasks_share_discard", "{}"},
      {"tasks_share_discard", "{}"},
      {"tasks_share_take", "{}"},
  };
  std::vector<std::string> got;
  // Collecting all answers, each with its command's name, lets one comparison show every mismatch
  // at once.
  for (const auto& [name, args] : calls) got.push_back(name + " " + run(name, args));
  EXPECT_EQ(got, (std::vector<std::string>{
      R"(tasks_push_register err {"code":"BAD_ARGUMENT","message":"this app registers no push token"})",
      R"(tasks_push_forget err {"code":"BAD_ARGUMENT","message":"this app registers no push token"})",
      R"(tasks_harness_mock err {"code":"BAD_ARGUMENT","message":"only a Tasks harness build talks to the mock's controls"})",
      R"(push_native_token ok {"unavailable":true})",
      R"(push_native_take_open ok {"open":false})",
      "tasks_haptic ok null",
      "tasks_push_sign_out ok null",
      "tasks_share_take ok []",
      "tasks_share_links_take ok []",
      "tasks_share_discard ok null",
      "tasks_share_discard ok null",
      "tasks_share_take ok []",
  }));
  // Each of the two discards logs its line even though there was nothing to discard; the takes log
  // nothing under this target.
  EXPECT_EQ(logs.messages(kShareTarget), (std::vector<std::string>(2, "tasks: share: discarded")));
  // Arguments are read before the refusal: a missing token is the dispatcher's own text.
  EXPECT_THAT(run("tasks_push_register", R"({"platform":"apns"})"), ::testing::StartsWith("err \"invalid args `token`"));
  // An empty pattern is accepted above, but a negative entry already fails while the arguments are
  // read.
  EXPECT_THAT(run("tasks_haptic", R"({"pattern":[-1]})"), ::testing::StartsWith("err \"invalid args `pattern`"));
  EXPECT_TRUE(t.jobs->requests().empty());
}

TEST_F(Commands, StatusNamesTheEngineAndWhetherTheBaseUrlResolves) {
  EXPECT_EQ(run("tasks_status", "{}"),
            R"(ok {"configured":true,"harness":false,"rawIpc":true,"nativePicker":false,"pushPlatform":null,"ocrEngine":null})");
  // Engine and base address are changed after the commands were bound, so this also shows that the
  // status is worked out from the environment at each call and not kept from the binding.
  t.engine = std::make_shared<FixedEngine>();
  t.env->jobs_server.base_url = "";
  EXPECT_EQ(run("tasks_status", "{}"),
            R"(ok {"configured":false,"harness":false,"rawIpc":true,"nativePicker":false,"pushPlatform":null,"ocrEngine":"fixed-engine"})");
}

TEST_F(Commands, SubmitChecksItsOutcomeAndReasonFirst) {
  auto submit = [&](std::string outcome, std::string reason) {
    // Outcome and reason are pasted in as JSON, so callers pass a string with its quotes, or null.
    return run("tasks_submit", fmt::format(R"({{"assignmentId":"{}","taskId":"t","nonce":"n","outcome":{},"reason":{},"withoutFiles":false}})",
                                           kA, outcome, reason));
  };
  const std::string bad_outcome = R"(err {"code":"BAD_ARGUMENT","message":"outcome must be \"captured\" or \"nothing_to_capture\""})";
  // The outcome is compared exactly, with neither case folding nor trimming. The reason is treated
  // differently: " no_new_posts " with blanks around it passes below.
  EXPECT_EQ(submit(R"("Captured")", "null"), bad_outcome);
  EXPECT_EQ(submit(R"(" captured")", "null"), bad_outcome);
  EXPECT_EQ(submit(R"("captured")", R"("no-new-posts")"), R"(err {"code":"BAD_ARGUMENT","message":"unknown reason"})");
  // Checked before the next calls so that it covers the four refusals alone: a bad argument must
  // be found before anything is sent.
  EXPECT_TRUE(t.jobs->requests().empty());
  // Past the checks: a blank reason is none, and without a bearer the retry says so.
  const std::string unauth = R"(err {"code":"UNAUTHENTICATED","message":"not signed in"})";
  EXPECT_EQ(submit(R"("captured")", R"("   ")"), unauth);
  EXPECT_EQ(submit(R"("nothing_to_capture")", R"(" no_new_posts ")"), unauth);
  // The reason is absent here as well, but the text names withoutFiles: that flag has no default
  // and must be sent.
  EXPECT_THAT(run("tasks_submit", fmt::format(R"({{"assignmentId":"{}","taskId":"t","nonce":"n","outcome":"captured"}})", kA)),
              ::testing::StartsWith("err \"invalid args `withoutFiles`"));
}

TEST_F(Commands, FetchMapsThePresenceAndRemembersIt) {
  t.sign_in(bearer);
  struct Case {
    std::string args, presence;
    // Whether the refresh header is expected, not the argument given.
    bool manual;
  };
  // The refresh header needs both manual and the presence "screen". So " screen " with manual
  // trims to screen and sends it, while "Screen" does not match, becomes background and loses the
  // refresh although manual was true; "app" with manual loses it too.
  const std::vector<Case> cases = {
      {R"({"presence":" screen ","manual":true})", "screen", true},
      {R"({"presence":"Screen","manual":true})", "background", false},
      {R"({"presence":"app","manual":true})", "app", false},
      {R"({"manual":true})", "background", false},
      {R"({"presence":"screen"})", "screen", false},
      {"{}", "background", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run("tasks_fetch", c.args), R"(ok {"tasks":[]})");
    auto req = t.jobs->requests().back();
    EXPECT_EQ(req.header("X-Tasks-Presence"), std::optional<std::string_view>(c.presence));
    EXPECT_EQ(req.header("X-Tasks-Refresh").has_value(), c.manual);
  }
  // Accepts read the last presence; a failed fetch still changed it.
  t.jobs->script("GET", "/v1/tasks", error_reply(503, "UNAVAILABLE", "later"));
  // The loop ended on background, so "app" in the accept's header below can only come from this
  // fetch, which failed.
  EXPECT_EQ(run("tasks_fetch", R"({"presence":"app"})"),
            R"(err {"code":"UNAVAILABLE","message":"later","status":503})");
  EXPECT_THAT(run("tasks_accept", fmt::format(R"({{"assignmentId":"{}"}})", kA)), ::testing::StartsWith("ok "));
  EXPECT_EQ(t.jobs->requests().back().header("X-Tasks-Presence"), std::optional<std::string_view>("app"));
  // Marked "changed" because earlier fetches had succeeded; a failure with no earlier answer is
  // logged as "first answer", as the throwing body test shows.
  EXPECT_TRUE(logs.contains("tasks: jobs-server jobs.tasks.test not usable (changed): UNAVAILABLE (HTTP 503)"));
}

TEST_F(Commands, TheRawAddReadsItsHeadersThenTheSessionThenTheBody) {
  const std::string no_header = R"(err {"code":"BAD_ARGUMENT","message":"missing x-assignment-id header"})";
  EXPECT_EQ(seen(raw_add(kPng, {{"x-file-types", "png"}})), no_header);
  // A value with a control character in it counts as no header at all, hence the same text as for
  // an absent one.
  EXPECT_EQ(seen(raw_add(kPng, {{"X-Assignment-Id", std::string(kA) + "\x01"}})), no_header);
  // JSON arguments carry no headers: the sign-in check, then the body check.
  EXPECT_EQ(seen(call_json("tasks_draft_add", R"({"assignmentId":"a"})")),
            R"(err {"code":"UNAUTHENTICATED","message":"not signed in"})");
  EXPECT_EQ(seen(raw_add(kPng, {{"X-Assignment-Id", std::string(kA)}})),
            R"(err {"code":"UNAUTHENTICATED","message":"not signed in"})");
  // Every refusal so far left one line with its code and message, in call order, including those
  // made before the body ran.
  EXPECT_EQ(logs.messages(kTasksTarget),
            (std::vector<std::string>{"tasks: draft add failed: BAD_ARGUMENT — missing x-assignment-id header",
                                      "tasks: draft add failed: BAD_ARGUMENT — missing x-assignment-id header",
                                      "tasks: draft add failed: UNAUTHENTICATED — not signed in",
                                      "tasks: draft add failed: UNAUTHENTICATED — not signed in"}));
  t.sign_in(bearer);
  // An empty header passes the command and is refused by the draft as no UUID.
  EXPECT_THAT(seen(raw_add(kPng, {{"x-assignment-id", ""}})), ::testing::HasSubstr("BAD_ARGUMENT"));
  // The types from the header: blanks and empty entries dropped, png not among them.
  EXPECT_THAT(seen(raw_add(kPng, {{"X-ASSIGNMENT-ID", std::string(kA)}, {"x-file-types", " , image/jpeg ,,"}})),
              ::testing::HasSubstr("FILE_TYPE_NOT_TAKEN"));
  // With the blanks dropped nothing is left of this list, and an empty list means no restriction:
  // the PNG that image/jpeg shut out a moment ago is taken.
  EXPECT_EQ(seen(raw_add(kPng, {{"X-Assignment-Id", std::string(kA)}, {"x-file-types", " , ,"}})),
            fmt::format(R"(ok {{"sha256":"{}","size":{},"mime":"image/png"}})", tasks::sha256_hex(kPng), kPng.size()));
  EXPECT_EQ(run("tasks_draft_read", fmt::format(R"({{"assignmentId":"{}","sha256":"{}"}})", kA, tasks::sha256_hex(kPng))),
            "bytes " + kPng);
}

TEST_F(Commands, ChunkedAddsJoinInOrderAndRefusalsBeforeTheTableKeepTheSession) {
  const std::string bad_b64 = R"(err {"code":"BAD_ARGUMENT","message":"a chunk must be standard, padded base64"})";
  // The first three calls are all made signed out. The ids are checked before the session, so bad
  // ones are named even then, and only a well-formed call gets as far as the sign-in refusal.
  EXPECT_EQ(chunk(0, false, "x", "not-a-uuid"), R"(err {"code":"BAD_ARGUMENT","message":"upload id must be a UUID"})");
  EXPECT_EQ(chunk(0, false, "x", kUpload, "a"), R"(err {"code":"BAD_ARGUMENT","message":"assignment id must be a UUID"})");
  EXPECT_EQ(chunk(0, false, "x"), R"(err {"code":"UNAUTHENTICATED","message":"not signed in"})");
  t.sign_in(bearer);
  // 14 + 3000 = 3014 bytes, sent as 1000, 1000 and 1014.
  const std::string file = kPng + std::string(3000, 'p');
  EXPECT_EQ(chunk(0, false, file.substr(0, 1000)), "ok null");
  // "AAE" would decode to two bytes but lacks its padding "=". The refusal comes before the upload
  // table is touched, so the upload still waits for index 1 and the correct chunk after it is
  // accepted.
  EXPECT_EQ(run("tasks_draft_add_chunk", fmt::format(R"({{"assignmentId":"{}","uploadId":"{}","index":1,"last":false,"dataB64":"AAE"}})",
                                                     kA, kUpload)),
            bad_b64);
  // The same index again, ids in capitals: one session.
  EXPECT_EQ(chunk(1, false, file.substr(1000, 1000), ascii_lower(kUpload), ascii_lower(kA)), "ok null");
  std::string upper_upload(kUpload);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper_upload) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(chunk(2, true, file.substr(2000), upper_upload),
            fmt::format(R"(ok {{"sha256":"{}","size":{},"mime":"image/png"}})", tasks::sha256_hex(file), file.size()));
  // The last chunk closed the upload, so its id is unknown again and no chunk but index 0 can
  // begin it anew, which the idle check below then does.
  EXPECT_EQ(chunk(1, false, "x"),
            R"(err {"code":"BAD_ARGUMENT","message":"no such upload in progress (expired or never started); start again from chunk 0"})");
  EXPECT_TRUE(logs.contains("tasks: draft add (chunked) failed: BAD_ARGUMENT — upload id must be a UUID"));
  EXPECT_TRUE(logs.contains("tasks: draft add (chunked) failed: BAD_ARGUMENT — a chunk must be standard, padded base64"));

  // The idle rule on the env's clock.
  EXPECT_EQ(chunk(0, false, "ab"), "ok null");
  // Moves the test clock, so nothing really waits. Two minutes without a chunk are enough for the
  // upload to be dropped.
  t.clock.advance(std::chrono::seconds(120));
  EXPECT_THAT(chunk(1, false, "cd"), ::testing::HasSubstr("no such upload in progress"));
}

TEST_F(Commands, ReadsInChunksUpToTheEndAndNoFurther) {
  t.sign_in(bearer);
  // 14 + 10 = 24 bytes, which puts the end of the file at offset 24.
  const std::string file = kPng + std::string(10, 'q');
  ASSERT_THAT(seen(raw_add(file, {{"x-assignment-id", std::string(kA)}})), ::testing::StartsWith("ok "));
  const std::string sha = tasks::sha256_hex(file);
  auto read = [&](std::uint64_t offset, std::uint64_t length) {
    return run("tasks_draft_read_chunk", fmt::format(R"({{"assignmentId":"{}","sha256":"{}","offset":{},"length":{}}})",
                                                     kA, sha, offset, length));
  };
  EXPECT_EQ(read(0, 1), fmt::format(R"(ok {{"dataB64":"{}","total":{}}})", base64::encode(file.substr(0, 1)), file.size()));
  // Offset 24 is the end itself: an empty chunk with the total, not an error, so a reader may stop
  // on an empty answer. Offset 25 is refused. The length may reach past the end; what is limited
  // is its size, 1048576 being allowed and 1048577 not.
  EXPECT_EQ(read(file.size(), 1048576), fmt::format(R"(ok {{"dataB64":"","total":{}}})", file.size()));
  EXPECT_EQ(read(file.size() + 1, 5), R"(err {"code":"BAD_ARGUMENT","message":"offset is past the end of the file"})");
  EXPECT_EQ(read(0, 1048577), R"(err {"code":"BAD_ARGUMENT","message":"a chunk may carry at most 1 MiB"})");
}

// The texts the web interface's stand-in also gives, from the one list both
// are checked against.
TEST_F(Commands, DraftAnswersAreTheListSharedWithTheWebStandIn) {
  // The path comes from the build as a macro and is printed on failure, since a wrong path would
  // otherwise look like a broken list.
  std::ifstream in(QUELVO_TASK_COMMAND_TEXTS);
  ASSERT_TRUE(in) << QUELVO_TASK_COMMAND_TEXTS;
  auto list = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(list && list->find("texts")) << QUELVO_TASK_COMMAND_TEXTS;
  const json::Value& texts = *list->find("texts");

  t.sign_in(bearer);
  const std::string id = fmt::format(R"("assignmentId":"{}")", kA);
  // Stored beforehand so that the same bytes count as a duplicate and the offset one past the end
  // has a file to be measured against.
  ASSERT_THAT(seen(raw_add(kPng, {{"x-assignment-id", std::string(kA)}})), ::testing::StartsWith("ok "));
  const std::string sha = tasks::sha256_hex(kPng);
  const std::string other_upload = "1f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
  // Opens an upload at index 0. Sending index 2 to it skips 1 and is out of order, while the
  // upload id used for noSuchUpload was never opened and gets the other text.
  ASSERT_EQ(chunk(0, false, "ab", other_upload), "ok null");
  // One way to provoke each listed text. They are functions because they must run against the
  // draft prepared above, and they run in the list's order, not the map's. The sizes are one over
  // the limits: 26214401 is 25 MiB + 1 and 1048577 is 1 MiB + 1.
  const std::map<std::string, std::function<std::string()>> situations = {
      {"rawAddAsJson", [&] { return seen(call_json("tasks_draft_add", "{" + id + "}")); }},
      {"fileTooLarge",
       [&] { return seen(raw_add(std::string(26214401, 'x'), {{"x-assignment-id", std::string(kA)}})); }},
      {"chunkTooLarge", [&] { return chunk(0, true, std::string(1048577, 'x')); }},
      {"noSuchUpload", [&] { return chunk(1, false, "x", "2f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a"); }},
      {"chunkOutOfOrder", [&] { return chunk(2, false, "cd", other_upload); }},
      {"nativePick", [&] { return run("tasks_draft_pick", "{" + id + "}"); }},
      {"offsetPastEnd",
       [&] {
         return run("tasks_draft_read_chunk",
                    fmt::format(R"({{{},"sha256":"{}","offset":{},"length":1}})", id, sha, kPng.size() + 1));
       }},
      {"orderNotPermutation",
       [&] { return run("tasks_draft_set_order", "{" + id + R"(,"order":[")" + std::string(64, '0') + R"("]})"); }},
      {"duplicateFile", [&] { return seen(raw_add(kPng, {{"x-assignment-id", std::string(kA)}})); }},
      {"unsupportedFileType", [&] { return seen(raw_add("plain text", {{"x-assignment-id", std::string(kA)}})); }},
      {"nothingShared", [&] { return run("tasks_share_attach", "{" + id + R"(,"ids":["s"],"fileTypes":null})"); }},
  };
  std::size_t listed = 0;
  for (const json::Member& m : texts.members()) {
    ++listed;
    auto situation = situations.find(m.key);
    // Must stop the test here, because the iterator is dereferenced on the next line.
    ASSERT_NE(situation, situations.end()) << "no situation for " << m.key;
    EXPECT_EQ(situation->second(), "err " + json::write(m.value)) << m.key;
  }
  // The loop catches a listed text without a situation; this count catches the reverse, a
  // situation whose text has left the list.
  EXPECT_EQ(listed, situations.size());
}

// The raw channel: chunks as raw bodies with their arguments in headers, the
// same table and answers; read chunks as raw bytes with the size beside them;
// nothing else on that channel.
TEST_F(Commands, TheRawChannelCarriesChunksAndReadsAsRawBytes) {
  t.sign_in(bearer);
  const std::string file = kPng + std::string(3000, 'r');
  using H = std::vector<std::pair<std::string, std::string>>;
  // Names in mixed case, and a type list with a blank and empty entries, so both the case-blind
  // lookup and the clean-up of the list are used on this path as well.
  auto headers = [&](std::string index, std::string last) {
    return H{{"X-Assignment-Id", std::string(kA)}, {"x-upload-id", std::string(kUpload)}, {"x-chunk-index", index},
             {"x-last-chunk", last}, {"x-file-types", " image/png ,,"}};
  };
  EXPECT_EQ(raw_chunk(headers("0", "false"), file.substr(0, 2000)), "ok null");
  EXPECT_EQ(raw_chunk(headers("1", "true"), file.substr(2000)),
            fmt::format(R"(ok {{"sha256":"{}","size":{},"mime":"image/png"}})", tasks::sha256_hex(file), file.size()));
  // "01x" has a character after its digits, and 4294967296 is one more than a 32-bit index holds.
  // An absent assignment id is reported as no UUID, unlike the raw add, which names the missing
  // header. Index 3 finds no upload because the one above ended with its last chunk.
  const std::vector<std::pair<H, std::string>> refusals = {
      {headers("01x", "true"), "x-chunk-index must be a whole number from 0 to 4294967295"},
      {headers("4294967296", "true"), "x-chunk-index must be a whole number from 0 to 4294967295"},
      {headers("0", "yes"), "x-last-chunk must be true or false"},
      {H{{"x-upload-id", std::string(kUpload)}, {"x-chunk-index", "0"}, {"x-last-chunk", "true"}},
       "assignment id must be a UUID"},
      {headers("3", "false"), "no such upload in progress (expired or never started); start again from chunk 0"},
  };
  for (const auto& [h, message] : refusals)
    EXPECT_EQ(raw_chunk(h, "x"), fmt::format(R"(err {{"code":"BAD_ARGUMENT","message":"{}"}})", message)) << message;
  EXPECT_EQ(raw_chunk(headers("0", "true"), std::string(kMaxChunkBytes + 1, 'x')),
            R"(err {"code":"BAD_ARGUMENT","message":"a chunk may carry at most 1 MiB"})");
  EXPECT_TRUE(logs.contains("tasks: draft add (chunked) failed: BAD_ARGUMENT — a chunk may carry at most 1 MiB"));

  const std::string sha = tasks::sha256_hex(file);
  auto read = [&](std::uint64_t offset, std::uint64_t length) {
    return seen(call_raw("tasks_draft_read_chunk",
                         *json::parse(fmt::format(R"({{"assignmentId":"{}","sha256":"{}","offset":{},"length":{}}})", kA,
                                                  sha, offset, length))));
  };
  EXPECT_EQ(read(0, 8), "bytes " + kPng.substr(0, 8) + " x-total=" + std::to_string(file.size()));
  // At the end of the file the bytes are empty, hence the two spaces: the total still comes beside
  // them.
  EXPECT_EQ(read(file.size(), 8), "bytes  x-total=" + std::to_string(file.size()));
  EXPECT_EQ(read(0, kMaxChunkBytes + 1), R"(err {"code":"BAD_ARGUMENT","message":"a chunk may carry at most 1 MiB"})");
  const auto whole = *json::parse(fmt::format(R"({{"assignmentId":"{}","sha256":"{}"}})", kA, sha));
  EXPECT_EQ(seen(call_raw("tasks_draft_read", whole)), "bytes " + file + " check=passed");
  // A stored file that no longer matches its digest: the bytes travel, but
  // their check fails, which ends the page's response with an error.
  std::filesystem::path stored;
  // The stored file carries its digest as its name, so it can be found without knowing the folders
  // above it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.root / "data" / "tasks-drafts"))
    if (e.path().filename() == sha) stored = e.path();
  ASSERT_FALSE(stored.empty());
  std::string changed = file;
  // One letter changes and the size stays at 3014, so nothing but the digest can reveal the
  // difference.
  changed.back() = 'R';
  // The temporary stream closes at the end of the statement, so the new content is on disk before
  // the next read.
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << changed;
  EXPECT_EQ(seen(call_raw("tasks_draft_read", whole)),
            "bytes " + changed + R"( check={"code":"INTERNAL","message":"draft file no longer matches its digest"})");
  // On the ordinary bridge the digest is compared before answering: the page gets the error
  // instead of the bytes, not bytes with a failing check.
  EXPECT_EQ(run("tasks_draft_read", json::write(whole)),
            R"(err {"code":"INTERNAL","message":"draft file no longer matches its digest"})");
  // Puts the original bytes back for the read that follows.
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << file;
  // The bridge's own form still answers base64.
  EXPECT_THAT(run("tasks_draft_read_chunk", fmt::format(R"({{"assignmentId":"{}","sha256":"{}","offset":0,"length":8}})", kA, sha)),
              ::testing::StartsWith(R"(ok {"dataB64":")"));
  // The dispatcher's own refusal, so a bare text and not an error object.
  EXPECT_EQ(seen(call_raw("tasks_draft_list", *json::parse(fmt::format(R"({{"assignmentId":"{}"}})", kA)))),
            R"(err "Command tasks_draft_list is not served on the raw channel")");
  // The reads take their keys from a JSON body on the raw channel too: an
  // empty or byte body is an argument error, not a handler without its values.
  for (const std::string name : {"tasks_draft_read", "tasks_draft_read_chunk"})
    for (const std::string body : {"", "\x89PNG"})
      EXPECT_EQ(seen(call_raw(name, shell::RawBody{shell::Bytes(body.begin(), body.end()), {}})),
                fmt::format(R"(err "invalid args `assignmentId` for command `{0}`: command {0} expected a value for )"
                            R"(key assignmentId but the IPC call used a bytes payload")",
                            name))
          << name << " body of " << body.size();
}

TEST_F(Commands, DraftBodiesNeedASessionAndTheLabelledOnesLogTheirFailures) {
  const std::string unauth = R"(err {"code":"UNAUTHENTICATED","message":"not signed in"})";
  const std::string id = fmt::format(R"("assignmentId":"{}")", kA);
  for (auto [name, extra] : std::vector<std::pair<std::string, std::string>>{
           {"tasks_draft_list", ""}, {"tasks_draft_clear", ""}, {"tasks_draft_links", ""},
           {"tasks_draft_answer", ""}, {"tasks_draft_file_texts", R"(,"waitMs":60000)"},
           {"tasks_draft_set_links", R"(,"links":[])"}, {"tasks_draft_set_answer", R"(,"answer":"a")"},
           {"tasks_draft_remove", R"(,"sha256":"00")"}, {"tasks_draft_set_order", R"(,"order":[])"}}) {
    EXPECT_EQ(run(name, "{" + id + extra + "}"), unauth) << name;
  }
  // The refusals came before any storage was touched: not even the data folder was created.
  EXPECT_FALSE(std::filesystem::exists(t.root / "data"));
  // The pick and the attach log only their body's outcome, never their own checks.
  EXPECT_EQ(run("tasks_share_attach", R"({"assignmentId":"x","ids":[]})"),
            R"(err {"code":"BAD_ARGUMENT","message":"assignment id must be a UUID"})");
  EXPECT_EQ(run("tasks_draft_pick", "{" + id + "}"), unauth);
  t.sign_in(bearer);
  EXPECT_EQ(run("tasks_share_attach", "{" + id + R"(,"ids":[],"fileTypes":null})"),
            R"(err {"code":"BAD_ARGUMENT","message":"nothing was shared to the app"})");
  EXPECT_EQ(run("tasks_draft_pick", "{" + id + "}"),
            R"(err {"code":"BAD_ARGUMENT","message":"the native picker is only used on Android"})");
  // Only the start is compared here; the full message is checked in the log lines below.
  EXPECT_EQ(run("tasks_draft_set_links", "{" + id + R"(,"links":["http://x"]})").substr(0, 30),
            R"(err {"code":"LINK_INVALID","me)");
  // Nine commands were refused for want of a session, yet only two lines of that kind appear: most
  // draft commands answer their failure without logging it. The bad assignment id and the
  // signed-out pick are absent too, because those checks come before the logged body.
  EXPECT_EQ(logs.messages(kTasksTarget),
            (std::vector<std::string>{
                "tasks: draft links failed: UNAUTHENTICATED — not signed in",
                "tasks: draft answer failed: UNAUTHENTICATED — not signed in",
                "tasks: share attach failed: BAD_ARGUMENT — nothing was shared to the app",
                "tasks: draft pick failed: BAD_ARGUMENT — the native picker is only used on Android",
                "tasks: draft links failed: LINK_INVALID — This is not a valid link. Paste the full address, starting with https://.",
            }));
}

TEST_F(Commands, FileTextsAnswerEveryFileInOrderCutTo4000Characters) {
  t.sign_in(bearer);
  const std::string second = kPng + "second";
  ASSERT_THAT(seen(raw_add(kPng, {{"x-assignment-id", std::string(kA)}})), ::testing::StartsWith("ok "));
  ASSERT_THAT(seen(raw_add(second, {{"x-assignment-id", std::string(kA)}})), ::testing::StartsWith("ok "));
  const std::string texts_call = fmt::format(R"({{"assignmentId":"{}"}})", kA);
  // Without an engine each file still gets its entry, with an empty text, in the order the files
  // were added.
  EXPECT_EQ(run("tasks_draft_file_texts", texts_call),
            fmt::format(R"(ok [{{"sha256":"{}","text":""}},{{"sha256":"{}","text":""}}])", tasks::sha256_hex(kPng),
                        tasks::sha256_hex(second)));
  // The same files give text once an engine is present, so the empty texts answered before were
  // not kept as final.
  t.engine = std::make_shared<FixedEngine>();
  auto a = call_json("tasks_draft_file_texts", fmt::format(R"({{"assignmentId":"{}","waitMs":60000}})", kA));
  ASSERT_TRUE(a);
  const json::Value& list = std::get<json::Value>(*a);
  ASSERT_EQ(list.items().size(), 2u);
  EXPECT_EQ(list.items()[0].find("text")->as_string(), std::string(4000, 'w'));
}

TEST_F(Commands, ABodyThatThrowsAnswersWorkerThread) {
  t.sign_in(bearer);
  // Replaces a step the bodies take while running, so the exception rises inside run_body, which
  // turns it into an INTERNAL answer; without that the caller would wait for an answer that never
  // comes.
  t.env->data_dir = []() -> Result<std::filesystem::path, std::string> { throw std::runtime_error("boom"); };
  EXPECT_EQ(run("tasks_draft_list", fmt::format(R"({{"assignmentId":"{}"}})", kA)),
            R"(err {"code":"INTERNAL","message":"worker thread: boom"})");
  EXPECT_EQ(run("tasks_fetch", "{}"), R"(err {"code":"INTERNAL","message":"worker thread: boom"})");
  // For the fetch the thrown text also counts as the server's first outcome and is logged, though
  // without an HTTP status as there was no response.
  EXPECT_TRUE(logs.contains("tasks: jobs-server jobs.tasks.test not usable (first answer): INTERNAL"));
}

TEST(TaskCommandTable, EveryCommandWithABodyRunsOnTheBlockingPool) {
  // The result of find_command is dereferenced, so each name must be in the command table. A new
  // command with a body belongs in this list.
  for (std::string_view name :
       {"tasks_fetch", "tasks_accept", "tasks_release", "tasks_set_platforms", "tasks_submit", "tasks_draft_add",
        "tasks_draft_add_chunk", "tasks_draft_pick", "tasks_draft_list", "tasks_draft_read", "tasks_draft_read_chunk",
        "tasks_draft_remove", "tasks_draft_set_order", "tasks_draft_clear", "tasks_draft_links",
        "tasks_draft_set_links", "tasks_draft_answer", "tasks_draft_set_answer", "tasks_draft_file_texts",
        "tasks_share_attach"})
    EXPECT_TRUE(find_command(name)->blocking) << name;
  // These answer at once from what is at hand and need no thread of the pool.
  for (std::string_view name : {"tasks_share_take", "tasks_share_links_take", "tasks_share_discard",
                                "push_native_token", "tasks_push_register", "tasks_harness_mock"})
    EXPECT_FALSE(find_command(name)->blocking) << name;
}

// Jobs-server calls that wait do not hold up a quick draft command, even with
// a single runtime worker.
TEST(TaskCommandPool, SlowBodiesDoNotHoldUpAQuickDraftCommand) {
  test::TestEnv t;
  // A single worker is the hardest case: one fetch waiting on it would be enough to stop
  // everything else.
  Runtime runtime{1};
  Dispatcher dispatcher{runtime, nullptr};
  bind_tasks(dispatcher, t.env);
  t.sign_in(jwt("person", 1));
  // Six fetches whose answers never come while the stand-in runs.
  std::vector<std::future<shell::Answer>> fetches;
  for (int i = 0; i < 6; ++i) {
    testing::Reply slow = test::json_reply(200, R"({"tasks":[]})");
    // The delay comes before the response head, so each fetch stays inside its wait for the server
    // for as long as the test runs.
    slow.delay_before_head = std::chrono::minutes(10);
    t.jobs->script("GET", "/v1/tasks", slow);
    auto p = std::make_shared<std::promise<shell::Answer>>();
    fetches.push_back(p->get_future());
    shell::Responder r([p](shell::Answer a) { p->set_value(std::move(a)); });
    ASSERT_TRUE(dispatcher.invoke(shell::Invocation{"tasks_fetch", json::Value::object(), "main", ""}, r));
  }
  auto quick = std::make_shared<std::promise<shell::Answer>>();
  auto quick_answer = quick->get_future();
  shell::Responder r([quick](shell::Answer a) { quick->set_value(std::move(a)); });
  ASSERT_TRUE(dispatcher.invoke(
      shell::Invocation{"tasks_draft_list", *json::parse(fmt::format(R"({{"assignmentId":"{}"}})", kA)), "main", ""}, r));
  auto a = quick_answer.get();  // would never come if the slow calls held every thread
  ASSERT_TRUE(a);
  EXPECT_EQ(json::write(std::get<json::Value>(*a)), "[]");
  // A zero wait asks without blocking. All six must still be pending, otherwise the quick answer
  // might have come only after a fetch had let go of its thread.
  for (auto& f : fetches) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  t.jobs.reset();  // ends the held connections: each fetch answers its network error
  // Waits for each fetch to finish with an error, so none is still running when the dispatcher,
  // the runtime and the environment are destroyed.
  for (auto& f : fetches) EXPECT_FALSE(f.get());
}

}  // namespace
}  // namespace quelvo::app::commands
