// The task commands end to end: the fixture program's page works one
// assignment through the real bridge against the jobs-server stand-in over
// TLS; this driver prepares the stand-in and the files, runs the program and
// checks the page's lines and what the stand-in received. A second run sends
// the draft bytes through the shell's raw channel, and an outside page in a
// window of its own tries that channel too.
//   app_tasks_test <quelvo-app-fixture>   (under scripts/headless)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/testing/http_server.h"
#include "quelvo/testing/jobs_server.h"

#include <mutex>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string g_fixture;

// In upper case, unlike kB. Requests carry it as listed, while the draft's folder is looked up
// under the lower-case form, so the two spellings must not be mixed up in the checks.
constexpr std::string_view kA = "6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
constexpr std::string_view kB = "7a1e2d3c-4b5a-4978-8695-a4b3c2d1e0f8";
constexpr std::string_view kUpload = "0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// Three parts joined by dots: a fixed header, the payload in unpadded URL-safe base64 and the
// literal "sig", which signs nothing. Two tokens with the same `sub` belong to one person and
// still differ as strings when `exp` differs.
std::string jwt(std::string_view sub, long exp) {
  std::string payload = "{\"sub\":\"" + std::string(sub) + "\",\"exp\":" + std::to_string(exp) + "}";
  return "eyJhbGciOiJub25lIn0." + quelvo::base64::encode(payload, quelvo::base64::Alphabet::url_safe, false) + ".sig";
}

// The first 32 hex digits of the subject's SHA-256, which stand for 16 of its 32 bytes. It has to
// agree with the folder name the application gives a person under tasks-drafts.
std::string account(std::string_view sub) {
  auto d = quelvo::crypto::sha256(quelvo::crypto::bytes_of(sub));
  return quelvo::hex::encode(d).substr(0, 32);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a plain char above 0x7F may
  // be negative, so each one goes through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct PageLines {
  std::vector<std::string> lines;  // "fixture: tasks ..." without the prefix
  // The one line that starts with `start`.
  std::string line(std::string_view start) const {
    // The first match wins, so short starts rely on the page's order: "add " also begins "add over
    // 25 MiB ...", and the plain add has to come first. A miss returns a text that names the
    // wanted start, so the failed comparison shows which line was absent.
    for (const auto& l : lines)
      if (l.starts_with(start)) return l;
    return "<no line: " + std::string(start) + ">";
  }
};

// Each run reads the screenshot with one engine: the system's stand-in as
// chosen on this machine, or the built-in one when the fallback is forced.
struct Engine {
  const char* name;
  // Empty for the system's engine; the test looks at the first character to tell the two cases
  // apart.
  const char* env;  // added to the program's environment
};

class TaskCommandsInTheWindow : public ::testing::TestWithParam<Engine> {};

TEST_P(TaskCommandsInTheWindow, OneAssignmentFromFetchToSubmission) {
  const Engine engine = GetParam();
  const fs::path work = fs::temp_directory_path() / ("quelvo-tasks-e2e-" + *quelvo::crypto::random_uuid_v4());
  const fs::path files = work / "files";
  fs::create_directories(files);

  const std::string expired = jwt("person-1", 1000), fresh = jwt("person-1", 2000);
  const std::string other = jwt("person-2", 3000), third = jwt("person-3", 4000);
  auto server = quelvo::testing::JobsServer::start_tls({"jobs.tasks.test"}, fresh);
  ASSERT_TRUE(server) << server.error();
  auto& jobs = **server;
  jobs.set_task_list(*quelvo::json::parse(
      R"({"enabled":true,"active":[{"assignment_id":")" + std::string(kA) + R"(","ocr":{"langs":["en"],"timeout_ms":20000}},{"assignment_id":")" +
      std::string(kB) + R"("}],"platforms":{"needs_choice":false}})"));
  quelvo::testing::Reply expired_reply;
  expired_reply.status = 410;
  expired_reply.headers = {{"Content-Type", "application/json"}};
  expired_reply.body = R"({"error":{"code":"ASSIGNMENT_EXPIRED","message":"the assignment expired"}})";
  jobs.script("POST", "/v1/tasks/" + std::string(kB) + "/release", expired_reply);

  std::ofstream(files / "ca.pem") << jobs.certificate_pem();
  // The page gets its tokens and ids from this file, and the program its CA from the one above, so
  // both have to be complete before the command below starts.
  std::ofstream(files / "scenario.json")
      << R"({"expired":")" << expired << R"(","fresh":")" << fresh << R"(","other":")" << other << R"(","third":")"
      << third << R"(","a":")" << kA << R"(","b":")" << kB << R"(","upload":")" << kUpload << R"("})";
  // The words drawn here are the ones the OCR check looks for later. If the convert tool is absent
  // or fails, the test stops here, before the program is run.
  ASSERT_EQ(std::system(("convert -size 900x200 xc:white -fill black -font DejaVu-Sans -pointsize 64 "
                         "-draw \"text 30,130 'Quelvo tasks 42'\" " + (files / "words.png").string()).c_str()), 0);
  {
    // 2.5 MiB that sniff as PNG.
    auto noise = quelvo::crypto::random_bytes(2'621'440 - 8);
    // The whole file is 2,621,440 bytes, 2.5 x 1,048,576, of which the signature takes 8. With at
    // most 1 MiB in a chunk it needs three chunks, and "chunked answers" below shows two nulls and
    // then the digest. Random bytes make a swapped or repeated chunk change that digest.
    std::ofstream big(files / "big.png", std::ios::binary);
    big << std::string("\x89PNG\r\n\x1a\n", 8);
    big.write(reinterpret_cast<const char*>(noise->data()), static_cast<std::streamsize>(noise->size()));
  }

  const std::string base = jobs.base_url();
  const fs::path out = work / "stdout";
  // A shell command line, so the leading NAME=value words become the environment of this one
  // command; an empty engine.env adds nothing but a space. `timeout` ends a hung program after 150
  // s with a non-zero status, which the check on rc catches.
  std::string cmd = std::string(engine.env) + " XDG_DATA_HOME=" + (work / "data").string() + " XDG_STATE_HOME=" + (work / "state").string() +
                    " XDG_CONFIG_HOME=" + (work / "config").string() + " ProgramData=" + (work / "pd").string() +
                    " timeout 150 " + g_fixture + " --jobs-server=" + base + " --jobs-domains=tasks.test,second.test" +
                    " --jobs-ca=" + (files / "ca.pem").string() + " --loopback-host=jobs.tasks.test" +
                    " --scenario=tasks --scenario-dir=" + files.string() + " --exit-when-ready=0 >" + out.string() +
                    " 2>" + (work / "stderr").string();
  int rc = std::system(cmd.c_str());
  PageLines run;
  {
    std::ifstream in(out);
    for (std::string l; std::getline(in, l);)
      if (auto at = l.find("fixture: tasks "); at != std::string::npos) run.lines.push_back(l.substr(at + 15));
  }
  std::string all;
  for (const auto& l : run.lines) all += l + "\n";
  SCOPED_TRACE(all);
  ASSERT_EQ(rc, 0);
  // The exit code speaks for the program and this line for the page's script; the checks below
  // need both, since they read lines printed along the way.
  ASSERT_EQ(run.line("done"), "done");

  // Status names the engine; the base URL resolves.
  EXPECT_THAT(run.line("status ok=true"), HasSubstr(R"("configured":true)"));
  EXPECT_THAT(run.line("status ok=true"), HasSubstr(R"("ocrEngine":")" + std::string(engine.name) + "\""));

  // The 401: the event once, then the fresh bearer of the same person, both
  // requests a manual refresh at the screen.
  EXPECT_EQ(run.line("refreshes after the first fetch="), "refreshes after the first fetch=1");
  EXPECT_EQ(run.line("event auth-refresh-needed"), "event auth-refresh-needed payload=null");
  EXPECT_THAT(run.line("fetch screen "), StartsWith("fetch screen ok=true"));
  auto reqs = jobs.requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Authorization"), std::optional<std::string_view>("Bearer " + expired));
  EXPECT_EQ(reqs[1].header("Authorization"), std::optional<std::string_view>("Bearer " + fresh));
  // The refused request and its repeat: the repeat carries the same two headers and differs in its
  // bearer.
  for (int i : {0, 1}) {
    EXPECT_EQ(reqs[i].header("X-Tasks-Refresh"), std::optional<std::string_view>("manual"));
    EXPECT_EQ(reqs[i].header("X-Tasks-Presence"), std::optional<std::string_view>("screen"));
  }
  // "Screen" is background, and the accept after it says so too.
  EXPECT_EQ(reqs[2].header("X-Tasks-Refresh"), std::nullopt);
  EXPECT_EQ(reqs[2].header("X-Tasks-Presence"), std::optional<std::string_view>("background"));
  EXPECT_EQ(reqs[3].target, "/v1/tasks/" + std::string(kA) + "/accept");
  EXPECT_EQ(reqs[3].header("X-Tasks-Presence"), std::optional<std::string_view>("background"));

  // The draft's files.
  EXPECT_THAT(run.line("add ok="), HasSubstr(R"("mime":"image/png")"));
  EXPECT_EQ(run.line("read ok="), "read ok=true arraybuffer=true equal=true");
  EXPECT_THAT(run.line("chunks "), HasSubstr("equal=true"));
  // An offset equal to the file's size is legal and gives empty data with the total; an offset
  // beyond it is an error.
  EXPECT_THAT(run.line("chunk at the end "), HasSubstr(R"({"dataB64":"","total":)"));
  EXPECT_EQ(run.line("chunk past the end "),
            R"(chunk past the end ok=false value={"code":"BAD_ARGUMENT","message":"offset is past the end of the file"})");
  EXPECT_THAT(run.line("chunked answers="), StartsWith("chunked answers=null | null | {\"sha256\":"));
  EXPECT_THAT(run.line("chunked answers="), HasSubstr(R"("size":2621440)"));
  EXPECT_EQ(run.line("set order "), "set order ok=true value=null");
  EXPECT_EQ(run.line("remove "), "remove ok=true value=null");
  EXPECT_EQ(run.line("links "), R"(links ok=true value=["https://example.com/p/1"])");
  EXPECT_EQ(run.line("answer "), "answer ok=true value=abc_1");
  // Compared in lower case, so a letter read in the wrong case does not count against an engine.
  EXPECT_THAT(lower(run.line("file texts ")), HasSubstr("quelvo tasks 42"));
  EXPECT_THAT(run.line("status again "), HasSubstr(R"("ocrEngine":")" + std::string(engine.name) + "\""));
  // The choice and the reading in the application's log.
  std::string log;
  // The log's file name is not assumed: the regular files under the state folder are joined into
  // one text. If the folder is absent, the error code keeps the iterator's construction from
  // throwing, the text stays empty and the checks below fail.
  std::error_code log_ec;
  for (const auto& f : fs::recursive_directory_iterator(work / "state", log_ec)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path());
    log += std::string{std::istreambuf_iterator<char>(in), {}};
  }
  if (engine.env[0]) {
    EXPECT_THAT(log, HasSubstr("tasks: ocr: QUELVO_OCR_FORCE_FALLBACK=1 — tesseract-ocr is not asked, the app's own "
                               "engine (builtin-latin) reads"));
    EXPECT_THAT(log, HasSubstr("tasks: ocr builtin-latin: models loaded in "));
  } else {
    EXPECT_THAT(log, HasSubstr("tasks: ocr tesseract-ocr: linux"));
  }
  EXPECT_THAT(log, HasSubstr("tasks: ocr " + std::string(engine.name) + ": "));

  // The submission verified by the stand-in, and the draft gone.
  EXPECT_EQ(run.line("submit "), R"(submit ok=true value={"status":"submitted","linksAccepted":0})");
  auto subs = jobs.submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_TRUE(subs[0].signature_valid);
  EXPECT_THAT(subs[0].manifest, HasSubstr("https://example.com/p/1"));
  const fs::path drafts = work / "data" / "com.quelvo.app" / "tasks-drafts" / account("person-1");
  EXPECT_FALSE(fs::exists(drafts / lower(kA)));
  EXPECT_EQ(run.line("list after submit "), "list after submit ok=true value=[]");

  // A release the server calls expired clears the draft and still says so.
  EXPECT_EQ(run.line("release b "),
            R"(release b ok=false value={"code":"ASSIGNMENT_EXPIRED","message":"the assignment expired","status":410})");
  EXPECT_FALSE(fs::exists(drafts / lower(kB)));
  EXPECT_EQ(run.line("list b "), "list b ok=true value=[]");

  // Another person's fresh bearer: no second request.
  EXPECT_EQ(run.line("fetch as another "),
            R"(fetch as another ok=false value={"code":"UNAUTHENTICATED","message":"expired","status":401})");
  // One refresh comes from the first fetch and one from the fetch as another person. `other` is
  // then found in one request, the refused one, and `third` in none, so a bearer of a different
  // person is not used to repeat a call.
  EXPECT_EQ(run.line("refreshes at the end="), "refreshes at the end=2");
  int with_other = 0, with_third = 0;
  for (const auto& r : jobs.requests()) {
    with_other += r.header("Authorization") == std::optional<std::string_view>("Bearer " + other);
    with_third += r.header("Authorization") == std::optional<std::string_view>("Bearer " + third);
  }
  EXPECT_EQ(with_other, 1);
  EXPECT_EQ(with_third, 0);

  server.value().reset();
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(work, ec);
}

INSTANTIATE_TEST_SUITE_P(Engines, TaskCommandsInTheWindow,
                         ::testing::Values(Engine{"tesseract-ocr", ""},
                                           Engine{"builtin-latin", "QUELVO_OCR_FORCE_FALLBACK=1"}),
                         [](const ::testing::TestParamInfo<Engine>& p) {
                           // gtest takes only letters, digits and underscores in these names. The
                           // engine names hold a hyphen, so they cannot serve as test names
                           // themselves.
                           return std::string(p.param.env[0] ? "BuiltInForced" : "SystemRecogniser");
                         });

// The outside page: tries the raw channel the ways another origin could (a
// form-like no-cors POST, and a CORS one that needs a preflight), then
// reports what it saw to its own server.
constexpr std::string_view kOutsidePage = R"(<!doctype html><title>outside</title><script>
(async function () {
  var out = [];
  var png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 9, 9, 9]);
  async function attempt(label, init) {
    try {
      var r = await fetch('quelvo-app://localhost/.raw/tasks_draft_add', init);
      out.push(label + ' status=' + r.status + ' type=' + r.type);
    } catch (e) {
      out.push(label + ' failed');
    }
  }
  await attempt('no-cors', { method: 'POST', mode: 'no-cors', body: png, headers: { 'Content-Type': 'text/plain' } });
  await attempt('cors', { method: 'POST', body: png, headers: { 'x-quelvo-bridge': '1', 'x-assignment-id': 'ASSIGNMENT' } });
  out.push('done');
  await fetch('/report', { method: 'POST', body: out.join('\n') });
})();
</script>)";

TEST(RawChannelInTheWindow, DraftBytesThroughTheRawChannel) {
  const fs::path work = fs::temp_directory_path() / ("quelvo-tasks-raw-" + *quelvo::crypto::random_uuid_v4());
  const fs::path files = work / "files";
  fs::create_directories(files);
  const std::string token = jwt("person-1", 4102444800);
  auto server = quelvo::testing::JobsServer::start_tls({"jobs.tasks.test"}, token);
  ASSERT_TRUE(server) << server.error();
  auto& jobs = **server;
  jobs.set_task_list(*quelvo::json::parse(R"({"enabled":true,"active":[{"assignment_id":")" + std::string(kA) +
                                          R"("}],"platforms":{"needs_choice":false}})"));

  // Appears when the outside page has reported. It is the program's --exit-when file, so the
  // program stays up until that page is through.
  const fs::path outside_done = work / "outside-done";
  std::mutex mu;
  std::string outside_report;
  std::string page(kOutsidePage);
  // 10 is the length of the placeholder. The search minds case, so the header name x-assignment-id
  // in the page is not touched.
  page.replace(page.find("ASSIGNMENT"), 10, kA);
  // The handler holds references to `page`, `mu`, `outside_report` and `outside_done`. They are
  // declared before the server and so are destroyed after it, even when an ASSERT leaves the test
  // early.
  auto outside = quelvo::testing::HttpServer::start([&](const quelvo::testing::RecordedRequest& req) {
    quelvo::testing::Reply r;
    if (req.method == "GET" && req.target == "/outside.html") {
      r.headers = {{"Content-Type", "text/html"}};
      r.body = page;
    } else if (req.method == "POST" && req.target == "/report") {
      std::lock_guard lock(mu);
      outside_report = req.body;
      // Made after the report is stored, because this file lets the program exit, and the test
      // reads the report once it has.
      std::ofstream(outside_done) << "1";
    } else {
      r.status = 404;
    }
    return r;
  });
  ASSERT_TRUE(outside) << outside.error();

  std::string big("\x89PNG\r\n\x1a\n", 8);
  {
    // 3.5 MiB: past what the shell keeps of a body in memory, so the add comes
    // through the shell's spool file.
    auto noise = quelvo::crypto::random_bytes(3'670'016 - 8);
    // The whole is 3,670,016 bytes, 3.5 x 1,048,576. In chunks of 1 MiB that is three full ones
    // and a half: hence four chunks read back below, and three nulls before the digest when it is
    // sent in chunks.
    big.append(reinterpret_cast<const char*>(noise->data()), noise->size());
    std::ofstream(files / "big.png", std::ios::binary) << big;
  }
  const std::string sha = quelvo::hex::encode(quelvo::crypto::sha256(quelvo::crypto::bytes_of(big)));
  // Where person-1's draft for kA is kept. A stored file is named by its digest, and its full path
  // goes to the page as "stored", which lets the tampering step reach the file without going
  // through a command.
  const fs::path drafts = work / "data" / "com.quelvo.app" / "tasks-drafts" / account("person-1") / lower(kA);
  std::ofstream(files / "ca.pem") << jobs.certificate_pem();
  std::ofstream(files / "scenario.json") << R"({"token":")" << token << R"(","a":")" << kA << R"(","upload":")"
                                         << kUpload << R"(","stored":")" << (drafts / sha).string() << R"("})";

  const fs::path out = work / "stdout", err = work / "stderr";
  std::string cmd = "XDG_DATA_HOME=" + (work / "data").string() + " XDG_STATE_HOME=" + (work / "state").string() +
                    " XDG_CONFIG_HOME=" + (work / "config").string() + " ProgramData=" + (work / "pd").string() +
                    " timeout 150 " + g_fixture + " --jobs-server=" + jobs.base_url() + " --jobs-domains=tasks.test" +
                    " --jobs-ca=" + (files / "ca.pem").string() + " --loopback-host=jobs.tasks.test" +
                    " --compute-url=" + (*outside)->url("/outside.html") + " --exit-when=" + outside_done.string() +
                    " --scenario=tasks-raw --scenario-dir=" + files.string() + " --exit-when-ready=0 >" +
                    out.string() + " 2>" + err.string();
  int rc = std::system(cmd.c_str());
  PageLines run;
  std::string log;
  // Both streams are read, for page lines as well as for the application's messages. They are
  // joined one after the other, so `log` is not in order of time and serves for contents and
  // counts alone.
  for (const fs::path& f : {out, err}) {
    std::ifstream in(f);
    for (std::string l; std::getline(in, l);) {
      log += l + "\n";
      if (auto at = l.find("fixture: tasks-raw "); at != std::string::npos) run.lines.push_back(l.substr(at + 19));
    }
  }
  std::string all;
  for (const auto& l : run.lines) all += l + "\n";
  SCOPED_TRACE(all);
  ASSERT_EQ(rc, 0) << log;
  ASSERT_EQ(run.line("done"), "done");
  EXPECT_EQ(run.line("channel "), "channel quelvo-app://localhost/.raw/");

  // Whole and chunked, the same answers as the commands give through the bridge.
  EXPECT_EQ(run.line("add "), R"(add status=200 value={"sha256":")" + sha + R"(","size":3670016,"mime":"image/png"})");
  EXPECT_EQ(run.line("read "), "read status=200 equal=true");
  EXPECT_EQ(run.line("read chunks="), "read chunks=4 totals=3670016,3670016,3670016,3670016 equal=true");
  EXPECT_EQ(run.line("read chunk at the end "), "read chunk at the end status=200 value=0 bytes");
  // The bytes went out before their digest was known to match: the failed
  // check ends the response with an error, so the page's read fails.
  EXPECT_THAT(run.line("read after tampering "), ::testing::StartsWith("read after tampering tamper=true status=0 value="));
  EXPECT_THAT(log, HasSubstr("raw channel: the answer of tasks_draft_read failed its check: draft file no longer matches its digest"));
  EXPECT_EQ(run.line("read chunk too long "),
            R"(read chunk too long status=400 value={"code":"BAD_ARGUMENT","message":"a chunk may carry at most 1 MiB"})");
  EXPECT_EQ(run.line("chunked answers="), R"(chunked answers=200 null | 200 null | 200 null | 200 {"sha256":")" + sha +
                                              R"(","size":3670016,"mime":"image/png"})");
  EXPECT_EQ(run.line("list "), R"(list [{"sha256":")" + sha + R"(","size":3670016,"mime":"image/png"}])");
  EXPECT_EQ(run.line("chunk out of order "),
            R"(chunk out of order status=400 value={"code":"BAD_ARGUMENT","message":"no such upload in progress (expired or never started); start again from chunk 0"})");
  EXPECT_EQ(run.line("chunk over 1 MiB "),
            R"(chunk over 1 MiB status=400 value={"code":"BAD_ARGUMENT","message":"a chunk may carry at most 1 MiB"})");
  // The upper end, 4294967295, is 2^32 - 1, the largest value of an unsigned 32-bit index. An
  // absent header gets the same answer as a value out of range would.
  EXPECT_EQ(run.line("chunk without its index "),
            R"(chunk without its index status=400 value={"code":"BAD_ARGUMENT","message":"x-chunk-index must be a whole number from 0 to 4294967295"})");

  // No body, or bytes that are not JSON: the adds read their headers, the
  // reads answer the argument error; none ends the program.
  for (const char* form : {"bodiless ", "bytes "}) {
    const std::string f = form;
    EXPECT_EQ(run.line(f + "tasks_draft_add "),
              f + R"(tasks_draft_add status=400 value={"code":"BAD_ARGUMENT","message":"missing x-assignment-id header"})");
    EXPECT_EQ(run.line(f + "tasks_draft_add_chunk "),
              f + R"(tasks_draft_add_chunk status=400 value={"code":"BAD_ARGUMENT","message":"x-chunk-index must be a whole number from 0 to 4294967295"})");
    // The reads take their arguments from JSON, so an empty or binary body fails on assignmentId,
    // and the answer is plain text instead of the code and message object of the adds.
    for (const std::string name : {"tasks_draft_read", "tasks_draft_read_chunk"})
      EXPECT_EQ(run.line(f + name + " "), f + name + " status=400 value=invalid args `assignmentId` for command `" + name +
                                              "`: command " + name +
                                              " expected a value for key assignmentId but the IPC call used a bytes payload");
  }

  // Limits and refusals.
  EXPECT_EQ(run.line("add over 25 MiB "),
            R"(add over 25 MiB status=400 value={"code":"FILE_TOO_LARGE","message":"The file is larger than 25 MB."})");
  EXPECT_EQ(run.line("add without the assignment "),
            R"(add without the assignment status=400 value={"code":"BAD_ARGUMENT","message":"missing x-assignment-id header"})");
  // JSON arguments are no file, whatever headers came with them.
  EXPECT_EQ(run.line("add as JSON "),
            R"(add as JSON status=400 value={"code":"BAD_ARGUMENT","message":"the body must be the file's raw bytes; use tasks_draft_add_chunk on this platform"})");
  // Two kinds of refusal: a command the application has but does not serve on this channel gets
  // 400, and a name it does not find at all gets 404.
  EXPECT_EQ(run.line("another command "),
            "another command status=400 value=Command tasks_draft_list is not served on the raw channel");
  EXPECT_EQ(run.line("a plug-in "), "a plug-in status=404 value=Command plugin:fixture|bytes not found");
  // The expected lines end at the status: neither request gets a command's answer, and neither
  // adds to the count of failed adds below.
  EXPECT_EQ(run.line("without the header "), "without the header status=403");
  EXPECT_EQ(run.line("get "), "get status=403");

  // The outside page: its window opened, it ran, and nothing it sent reached a command.
  EXPECT_EQ(run.line("outside window "), "outside window ok=true value=null");
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(outside_report, HasSubstr("done"));
    EXPECT_THAT(outside_report, HasSubstr("cors failed"));
    // A no-cors fetch that gets through resolves with an opaque response whose status reads 0, so
    // the page cannot tell from it what happened at the other end. The counts below look at that
    // from the application's side.
    EXPECT_THAT(outside_report, ::testing::Not(HasSubstr("status=200")));
  }
  std::size_t adds_failed = 0;
  for (std::size_t at = log.find("draft add failed"); at != std::string::npos; at = log.find("draft add failed", at + 1))
    ++adds_failed;
  // A post of the outside page that reached the add command would either fail there, which would
  // raise this count above five, or store its bytes, which the count of stored files below would
  // show.
  EXPECT_EQ(adds_failed, 5u) << log;  // the page's own over-limit, header, JSON, bodiless and bytes cases only
  std::size_t stored = 0;
  // 64 is the length of a SHA-256 digest in hex. The whole add and the chunked one carried the
  // same bytes and so share one name, which leaves a single file; other names in the folder are
  // not counted.
  for (const auto& e : fs::directory_iterator(drafts)) stored += e.path().filename().string().size() == 64;
  EXPECT_EQ(stored, 1u);

  (*outside).reset();
  server.value().reset();
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(work, ec);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <quelvo-app-fixture>\n", argv[0]);
    return 2;
  }
  // Kept as given and put into a shell command, so a relative path such as build/fixture is
  // resolved against the folder the test is started in.
  g_fixture = argv[1];
  return RUN_ALL_TESTS();
}
