/*
 * Checks crash reporting from the DSN string to the delivered report. The first two tests work on
 * plain values: a DSN split into upload address and key, and an event turned into JSON. The last
 * one runs the whole path with a real signal and a local HTTP server. Its steps depend on each
 * other, since both send attempts work on the report file that the killed child process left
 * behind.
 */
#include "setup/crash_reporting.h"

#include <gtest/gtest.h>
#include <quelvo/base/json.h>
#include <quelvo/testing/http_server.h>

#include <csignal>
#include <fstream>

namespace quelvo::app::crash {
namespace {

namespace fs = std::filesystem;

TEST(CrashDsn, NamesTheCollectorAndTheKey) {
  auto e = parse_dsn("https://c3a7f1e09d2b4c58a6e1f0d7b9c2e4a1@crash.example/7");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->url, "https://crash.example/api/7/store/");
  EXPECT_EQ(e->key, "c3a7f1e09d2b4c58a6e1f0d7b9c2e4a1");
  // Each string breaks one rule: plain http, no key part, nothing after the last slash, an empty
  // key before the @.
  for (auto bad : {"http://k@h/7", "https://h/7", "https://k@h/", "https://@h/7"}) EXPECT_FALSE(parse_dsn(bad)) << bad;
}

TEST(CrashEvent, RegistrationFailuresNameTheStatus) {
  EXPECT_EQ(status_text(409), "409 Conflict");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  std::string text = event_json({"warning", "device-register 409 Conflict", {{"area", "device-register"}, {"http.status", "409"}},
                                 {{"response_body", "{\"e\":1}"}}},
                                "2.1.8", {{"build_commit", "abc"}});
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("message")->as_string(), "device-register 409 Conflict");
  EXPECT_EQ(v->find("tags")->find("http.status")->as_string(), "409");
  // build_commit is passed apart from the event's own tags, yet has to end up in the same tags
  // object.
  EXPECT_EQ(v->find("tags")->find("build_commit")->as_string(), "abc");
  EXPECT_EQ(v->find("extra")->find("response_body")->as_string(), "{\"e\":1}");
}

TEST(CrashReport, AFatalSignalLeavesAReportThatTheNextStartSends) {
  std::string tmpl = (fs::temp_directory_path() / "crash-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  // The statement runs in a child process, so the signal kills that child and the test goes on.
  // KilledBySignal also demands a death by SIGSEGV itself: writing the report and then exiting
  // normally would fail here.
  EXPECT_EXIT(
      {
        init(Settings{{"http://127.0.0.1:9/none", "k"}, "2.1.8", 1.0, dir});
        set_tag("build_commit", "feedface");
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  std::vector<fs::path> reports;
  for (const auto& e : fs::directory_iterator(dir)) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  std::ifstream in(reports[0]);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto v = json::parse(text);
  ASSERT_TRUE(v) << text;
  EXPECT_EQ(v->find("message")->as_string(), "fatal signal " + std::to_string(SIGSEGV));
  EXPECT_EQ(v->find("tags")->find("build_commit")->as_string(), "feedface");

  auto server = testing::HttpServer::start();
  ASSERT_TRUE(server);
  (*server)->enqueue(testing::Reply{.status = 503});
  EXPECT_EQ(send_pending(dir, {(*server)->url("/api/7/store/"), "k"}), 0u);  // not taken: kept
  EXPECT_TRUE(fs::exists(reports[0]));
  (*server)->enqueue(testing::Reply{.status = 200});
  EXPECT_EQ(send_pending(dir, {(*server)->url("/api/7/store/"), "k"}), 1u);
  EXPECT_FALSE(fs::exists(reports[0]));
  auto requests = (*server)->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Index 1 is the accepted second attempt; its body has to equal the file's text as read before
  // either send.
  EXPECT_EQ(requests[1].body, text);
  EXPECT_EQ(requests[1].header("X-Crash-Key"), "k");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quelvo::app::crash
