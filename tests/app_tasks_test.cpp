// The task commands end to end: the fixture program's page works one
// assignment through the real bridge against the jobs-server stand-in over
// TLS; this driver prepares the stand-in and the files, runs the program and
// checks the page's lines and what the stand-in received.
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
#include "quelvo/testing/jobs_server.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string g_fixture;

constexpr std::string_view kA = "6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
constexpr std::string_view kB = "7a1e2d3c-4b5a-4978-8695-a4b3c2d1e0f8";
constexpr std::string_view kUpload = "0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

std::string jwt(std::string_view sub, long exp) {
  std::string payload = "{\"sub\":\"" + std::string(sub) + "\",\"exp\":" + std::to_string(exp) + "}";
  return "eyJhbGciOiJub25lIn0." + quelvo::base64::encode(payload, quelvo::base64::Alphabet::url_safe, false) + ".sig";
}

std::string account(std::string_view sub) {
  auto d = quelvo::crypto::sha256(quelvo::crypto::bytes_of(sub));
  return quelvo::hex::encode(d).substr(0, 32);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct PageLines {
  std::vector<std::string> lines;  // "fixture: tasks ..." without the prefix
  // The one line that starts with `start`.
  std::string line(std::string_view start) const {
    for (const auto& l : lines)
      if (l.starts_with(start)) return l;
    return "<no line: " + std::string(start) + ">";
  }
};

// Each run reads the screenshot with one engine: the system's stand-in as
// chosen on this machine, or the built-in one when the fallback is forced.
struct Engine {
  const char* name;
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
  std::ofstream(files / "scenario.json")
      << R"({"expired":")" << expired << R"(","fresh":")" << fresh << R"(","other":")" << other << R"(","third":")"
      << third << R"(","a":")" << kA << R"(","b":")" << kB << R"(","upload":")" << kUpload << R"("})";
  ASSERT_EQ(std::system(("convert -size 900x200 xc:white -fill black -font DejaVu-Sans -pointsize 64 "
                         "-draw \"text 30,130 'Quelvo tasks 42'\" " + (files / "words.png").string()).c_str()), 0);
  {
    // 2.5 MiB that sniff as PNG.
    auto noise = quelvo::crypto::random_bytes(2'621'440 - 8);
    std::ofstream big(files / "big.png", std::ios::binary);
    big << std::string("\x89PNG\r\n\x1a\n", 8);
    big.write(reinterpret_cast<const char*>(noise->data()), static_cast<std::streamsize>(noise->size()));
  }

  const std::string base = jobs.base_url();
  const fs::path out = work / "stdout";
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
  EXPECT_THAT(run.line("chunk at the end "), HasSubstr(R"({"dataB64":"","total":)"));
  EXPECT_EQ(run.line("chunk past the end "),
            R"(chunk past the end ok=false value={"code":"BAD_ARGUMENT","message":"offset is past the end of the file"})");
  EXPECT_THAT(run.line("chunked answers="), StartsWith("chunked answers=null | null | {\"sha256\":"));
  EXPECT_THAT(run.line("chunked answers="), HasSubstr(R"("size":2621440)"));
  EXPECT_EQ(run.line("set order "), "set order ok=true value=null");
  EXPECT_EQ(run.line("remove "), "remove ok=true value=null");
  EXPECT_EQ(run.line("links "), R"(links ok=true value=["https://example.com/p/1"])");
  EXPECT_EQ(run.line("answer "), "answer ok=true value=abc_1");
  EXPECT_THAT(lower(run.line("file texts ")), HasSubstr("quelvo tasks 42"));
  EXPECT_THAT(run.line("status again "), HasSubstr(R"("ocrEngine":")" + std::string(engine.name) + "\""));
  // The choice and the reading in the application's log.
  std::string log;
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
                           return std::string(p.param.env[0] ? "BuiltInForced" : "SystemRecogniser");
                         });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <quelvo-app-fixture>\n", argv[0]);
    return 2;
  }
  g_fixture = argv[1];
  return RUN_ALL_TESTS();
}
