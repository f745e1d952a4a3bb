/*
 * Checks the requests TasksClient sends and the way replies turn into errors, against a local
 * JobsServer that records requests and answers with queued replies. Tests on the ClientTest
 * fixture get a fresh server each and build clients for it; a test queues its reply before the
 * call and reads the recorded requests afterwards. Client creation and is_uuid are tested without
 * a server, and the mock controls with a server started in the test itself.
 */
#include "quelvo/tasks/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelvo/testing/jobs_server.h"

namespace quelvo::tasks {
namespace {

using ::testing::ElementsAre;
using testing::JobsServer;
using testing::Reply;

// The uppercase hex lets BodiesAndPaths show that an id reaches the URL in the case it was given.
constexpr std::string_view kId = "0B5E8A8C-1D2E-4F30-9A1B-2C3D4E5F6A7B";
const AppInfo kApp{"1.2.3", "linux"};

struct ClientTest : ::testing::Test {
  // A failed ASSERT in SetUp keeps the test body from running, so the bodies can use server
  // without a null check.
  void SetUp() override {
    auto s = JobsServer::start("tok");
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }
  TasksClient client(std::string_view base = {}) {
    // The server expects "tok", so the padding makes each test that uses this helper depend on
    // create trimming the token. An empty base selects the server's own address.
    auto c = TasksClient::create(base.empty() ? server->base_url() : std::string(base), " tok ", kApp);
    EXPECT_TRUE(c) << error_text(c.error());
    return *c;
  }
  std::unique_ptr<JobsServer> server;
};

TEST(TasksClientCreate, RefusesBadConfigurationInOrder) {
  struct Case {
    std::string base, token;
    AppInfo app;
    std::string code, message;
  };
  const std::string app64(64, 'v');
  // Each row breaks one setting and keeps the others valid, so code and message show which check
  // refused it. The bare scheme in the first row loses its slashes to trimming and fails as a
  // scheme, whereas three slashes in a row leave an empty host and count as malformed. The
  // uppercase row shows that the scheme is matched by case.
  const Case cases[] = {
      {"https://", "t", kApp, "NOT_CONFIGURED", "jobs-server URL must be http(s)"},
      {"", "t", kApp, "NOT_CONFIGURED", "jobs-server URL must be http(s)"},
      {"HTTPS://jobs.example", "t", kApp, "NOT_CONFIGURED", "jobs-server URL must be http(s)"},
      {"ftp://jobs.example", "t", kApp, "NOT_CONFIGURED", "jobs-server URL must be http(s)"},
      {"https:///jobs.example", "t", kApp, "NOT_CONFIGURED", "jobs-server URL is malformed"},
      {"https://jobs example", "t", kApp, "NOT_CONFIGURED", "jobs-server URL is malformed"},
      {"https://jobs.example?x", "t", kApp, "NOT_CONFIGURED", "jobs-server URL is malformed"},
      {"https://jobs.example#x", "t", kApp, "NOT_CONFIGURED", "jobs-server URL is malformed"},
      {"https://jobs.example", " \t ", kApp, "UNAUTHENTICATED", "no session token"},
      {"https://jobs.example", "a b", kApp, "BAD_ARGUMENT", "session token has illegal characters"},
      {"https://jobs.example", "t", {std::string(65, 'v'), "linux"}, "BAD_ARGUMENT",
       "app version and platform must be short printable ASCII"},
      {"https://jobs.example", "t", {"1.0", ""}, "BAD_ARGUMENT",
       "app version and platform must be short printable ASCII"},
  };
  for (const Case& c : cases) {
    auto r = TasksClient::create(c.base, c.token, c.app);
    ASSERT_FALSE(r) << c.base;
    EXPECT_EQ(r.error().code, c.code) << c.base;
    EXPECT_EQ(r.error().message, c.message) << c.base;
  }
  // The longest version accepted, as the counterpart of the row with 65 characters; it also shows
  // that plain http passes.
  EXPECT_TRUE(TasksClient::create("http://jobs.example", "t", {app64, "linux"}));
  // White space has to go before the slashes, or the line break at the end would shield them.
  auto trimmed = TasksClient::create("  https://jobs.example/api///\n", "t", kApp);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->base_url(), "https://jobs.example/api");
}

TEST(IsUuid, Shapes) {
  EXPECT_TRUE(is_uuid(kId));
  EXPECT_TRUE(is_uuid("0b5e8a8c-1d2e-4f30-9a1b-2c3d4e5f6a7b"));
  // Right length and right characters, but the first dash stands at index 9 instead of 8.
  EXPECT_FALSE(is_uuid("0b5e8a8c1-d2e-4f30-9a1b-2c3d4e5f6a7b"));
  // One character short at 35; the next case has all 36 but ends in g, which is not a hex digit.
  EXPECT_FALSE(is_uuid("0b5e8a8c-1d2e-4f30-9a1b-2c3d4e5f6a7"));
  EXPECT_FALSE(is_uuid("0b5e8a8c-1d2e-4f30-9a1b-2c3d4e5f6a7g"));
}

TEST_F(ClientTest, SendsHeadersInOrderWithUserAgentAndNoRedirect) {
  // If create kept the extra slashes, the target below would read "////v1/tasks".
  auto c = client(server->base_url() + "///");
  c.set_presence(Presence::screen);
  ASSERT_TRUE(c.tasks_list());
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/tasks");
  std::vector<std::string> names;
  // Host is not one of the headers that request_headers sets, so it stays out of the comparison.
  for (const auto& h : reqs[0].headers)
    if (h.name != "Host") names.push_back(h.name);
  // User-Agent comes from the client options, the others from request_headers, which appends
  // X-Tasks-Refresh last and only for a manual refresh.
  EXPECT_THAT(names, ElementsAre("User-Agent", "Authorization", "Accept", "X-Tasks-Types", "X-Tasks-Presence",
                                 "X-App-Version", "X-App-Platform", "X-Tasks-Refresh"));
  EXPECT_EQ(*reqs[0].header("User-Agent"), "quelvo-tasks/0.1.0");
  EXPECT_EQ(*reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(*reqs[0].header("X-Tasks-Types"),
            "social_profile_links, social_post_screenshot, social_post_comments, social_answer");
  EXPECT_EQ(*reqs[0].header("X-Tasks-Presence"), "screen");
  EXPECT_EQ(*reqs[0].header("X-App-Platform"), "linux");
  EXPECT_EQ(*reqs[0].header("X-Tasks-Refresh"), "manual");

  ASSERT_TRUE(c.tasks_list_background());
  // The request log grows over the test, so index 1 is the background call.
  EXPECT_FALSE(server->requests()[1].header("X-Tasks-Refresh"));
}

TEST_F(ClientTest, BodiesAndPaths) {
  auto c = client();
  ASSERT_TRUE(c.task_accept(kId));
  ASSERT_TRUE(c.task_release(kId));  // 204 without body is fine here
  // Four ids shrink to three: " a " trims to "a", which makes the second entry a duplicate. The
  // last one is 66 characters with its spaces and exactly 64, the limit, without them.
  auto p = c.task_platforms_set({" a ", "a", "b", " " + std::string(64, 'x') + " "});
  ASSERT_TRUE(p) << error_text(p.error());
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/tasks/" + std::string(kId) + "/accept");  // case kept
  EXPECT_EQ(reqs[0].body, "");
  // A declared length of 0 shows that the POST carried an empty body and not none at all.
  // Content-Type is set only along with a JSON body, so it must be missing.
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_FALSE(reqs[0].header("Content-Type"));
  EXPECT_EQ(reqs[1].target, "/v1/tasks/" + std::string(kId) + "/release");
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].body, R"({"platforms":["a","b",")" + std::string(64, 'x') + "\"]}");
  EXPECT_EQ(*reqs[2].header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(ClientTest, ArgumentChecksSendNothing) {
  auto c = client();
  EXPECT_EQ(c.task_accept("not-a-uuid").error().message, "assignment id must be a UUID");
  EXPECT_EQ(c.task_submit_post("x", {}).error().message, "assignment id must be a UUID");
  EXPECT_EQ(c.push_token_delete("x").error().message, "device id must be a UUID");
  // The ids are equal, so this would shrink to one and pass if duplicates were merged before the
  // count.
  EXPECT_EQ(c.task_platforms_set(std::vector<std::string>(65, "a")).error().message, "too many platform ids");
  // The tab sits inside the id, where trimming does not reach it, so has_control has to catch it.
  // The blank id in the next case is empty once trimmed.
  EXPECT_EQ(c.task_platforms_set({"a\tb"}).error().message, "a platform id is malformed");
  EXPECT_EQ(c.task_platforms_set({"  "}).error().message, "a platform id is malformed");
  EXPECT_EQ(c.task_platforms_set({std::string(65, 'a')}).error().message, "a platform id is malformed");
  // The three registrations follow the order of the checks, words, token, device id; each is valid
  // up to the part it tests.
  EXPECT_EQ(c.push_token_register({"Apns", "t", std::string(kId), {}, {}}).error().message,
            "push platform, environment and sound must be short lowercase words");
  EXPECT_EQ(c.push_token_register({"apns", "", std::string(kId), {}, {}}).error().message,
            "a push token is 1 to 4096 characters of printable ASCII");
  EXPECT_EQ(c.push_token_register({"apns", "t", "x", {}, {}}).error().message, "device id must be a UUID");
  // The server was running all along and would have recorded a request, so an empty log proves
  // that the arguments were refused before anything was sent.
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(ClientTest, PushRegistrationLeavesOutAbsentWords) {
  auto c = client();
  // Passes because push_token_register uses send, which accepts an empty 204; send_json would fail
  // it.
  server->enqueue(Reply{.status = 204});
  ASSERT_TRUE(c.push_token_register({"apns", "tok123", std::string(kId), {}, {}}));
  // Comparing the whole body shows that absent words are left out and not written as null.
  EXPECT_EQ(server->requests()[0].body, R"({"platform":"apns","token":"tok123","device_id":")" + std::string(kId) + "\"}");
}

TEST_F(ClientTest, ReplyTable) {
  struct Case {
    Reply reply;
    std::string code;
    // No message means that the error must have none either, except for NETWORK, where the text
    // varies and the test only asks that there is one.
    std::optional<std::string> message;
    std::optional<std::uint16_t> status;
  };
  const std::string envelope = R"({"error":{"code":"UNAUTHENTICATED","message":"expired"}})";
  // Rows two to four have no non-empty code inside "error", so they fall back to HTTP_ plus the
  // status. The 204 and the "not json" row are successes by status; it is the parser that fails
  // them, and the error keeps the status. In the last two rows the body is not UTF-8 or the
  // connection drops, and NETWORK carries no status.
  Case cases[] = {
      {{.status = 401, .body = envelope}, "UNAUTHENTICATED", "expired", 401},
      {{.status = 401, .body = "expired"}, "HTTP_401", std::nullopt, 401},
      {{.status = 503, .body = R"({"error":{"code":""}})"}, "HTTP_503", std::nullopt, 503},
      {{.status = 400, .body = R"({"code":"X","links_rejected":[1]})"}, "HTTP_400", std::nullopt, 400},
      {{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/elsewhere"}}}, "HTTP_302", std::nullopt, 302},
      {{.status = 204}, "INTERNAL", "the server's answer was not JSON", 204},
      {{.status = 200, .body = "not json"}, "INTERNAL", "the server's answer was not JSON", 200},
      {{.status = 200, .body = "\"\xff\""}, "NETWORK", std::nullopt, std::nullopt},
      {{.status = 200, .body = "{}", .drop = true}, "NETWORK", std::nullopt, std::nullopt},
  };
  for (Case& k : cases) {
    auto c = client();  // a fresh connection: curl retries a reused one that closes unanswered
    server->enqueue(k.reply);
    auto r = c.tasks_list();
    ASSERT_FALSE(r) << k.code;
    EXPECT_EQ(r.error().code, k.code);
    if (k.message) {
      EXPECT_EQ(r.error().message, k.message) << k.code;
    }
    if (k.code == "NETWORK") {
      EXPECT_TRUE(r.error().message.has_value());
    } else if (!k.message) {
      EXPECT_FALSE(r.error().message) << k.code;
    }
    EXPECT_EQ(r.error().status, k.status) << k.code;
  }
  // The redirect was handed back, never followed.
  EXPECT_EQ(server->requests().size(), std::size(cases));
}

TEST_F(ClientTest, EnvelopeKeepsLinksRejectedUnchanged) {
  auto c = client();
  server->enqueue({.status = 422,
                   .body = R"({"error":{"code":"LINKS_REJECTED","message":"","links_rejected":[{"i":1,"why":"x"}]}})"});
  auto r = c.task_accept(kId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "LINKS_REJECTED");
  // An empty message in the envelope stays an empty string and does not turn into an absent one,
  // which is why error_text below ends right after the colon.
  EXPECT_EQ(r.error().message, "");
  ASSERT_TRUE(r.error().links_rejected);
  EXPECT_EQ(json::write(*r.error().links_rejected), R"([{"i":1,"why":"x"}])");
  EXPECT_EQ(error_text(r.error()), "LINKS_REJECTED (HTTP 422): ");
}

TEST_F(ClientTest, ReleaseIgnoresBodyButNotStatus) {
  auto c = client();
  // Not JSON, yet a success: task_release drops the body and goes by the status, as the 503 after
  // it shows from the other side.
  server->enqueue({.status = 200, .body = "whatever"});
  EXPECT_TRUE(c.task_release(kId));
  server->enqueue({.status = 503});
  EXPECT_EQ(c.task_release(kId).error().code, "HTTP_503");
}

TEST_F(ClientTest, OversizedReplyIsANetworkError) {
  auto c = client();
  // One byte over the limit. The prefix checked below shows that the head had arrived with a
  // status under 400 when the body overran; the error itself still has no status.
  server->enqueue({.status = 200, .body = std::string(kMaxReplyBytes + 1, ' ')});
  auto r = c.tasks_list();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "NETWORK");
  EXPECT_TRUE(r.error().message->starts_with("reading the response: "));
  EXPECT_FALSE(r.error().status);
}

TEST_F(ClientTest, SlowReplyRunsIntoTheTimeout) {
  // Built without the client() helper because it needs its own timeouts. A limit of 300 ms against
  // a reply held back for 5 s leaves a margin wide enough that scheduling does not decide the
  // outcome.
  auto c = TasksClient::create(server->base_url(), "tok", kApp, {.request = std::chrono::milliseconds(300)});
  ASSERT_TRUE(c);
  server->enqueue({.status = 200, .body = "{}", .delay_before_head = std::chrono::seconds(5)});
  auto r = c->tasks_list();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "NETWORK");
}

TEST(MockControl, ChecksAndBody) {
  auto s = JobsServer::start();
  ASSERT_TRUE(s);
  auto& server = **s;
  // Holds both keys that must not pass unchanged: token gives way to the argument "tk", and tag
  // disappears. count is set before b, so the expected body also shows that the keys are sorted.
  json::Value body = json::Value::object()
                         .set("token", json::Value::from_string("evil"))
                         .set("tag", json::Value::from_string("t"))
                         .set("count", json::Value::from_u64(3))
                         .set("b", json::Value::from_bool(true));
  // A bad name and a body that is not an object are both refused before sending, as the empty log
  // confirms.
  EXPECT_EQ(mock_control_post(server.base_url(), "tk", "Task", body).error().message, "no such mock control");
  EXPECT_EQ(mock_control_post(server.base_url(), "tk", "task", json::Value::array()).error().message,
            "a mock control's body must be a JSON object");
  EXPECT_TRUE(server.requests().empty());

  auto ok = mock_control_post(server.base_url() + "/", "tk", "submission", body);
  ASSERT_TRUE(ok) << error_text(ok.error());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/_mock/submission");
  EXPECT_EQ(reqs[0].body, R"({"b":true,"count":3,"token":"tk"})");
  EXPECT_EQ(*reqs[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_EQ(server.controls().size(), 1u);

  // The code X in this reply must not come through: the error is made from the status and a fixed
  // message.
  server.enqueue({.status = 404, .body = R"({"error":{"code":"X"}})"});
  auto missing = mock_control_post(server.base_url(), "tk", "task", json::Value::object());
  EXPECT_EQ(missing.error().code, "HTTP_404");
  EXPECT_EQ(missing.error().message, "the server has no such mock control");
  EXPECT_EQ(missing.error().status, 404);

  // An empty body with a success status gets as far as the parser and fails there.
  server.enqueue({.status = 200});
  EXPECT_EQ(mock_control_post(server.base_url(), "tk", "task", json::Value::object()).error().message,
            "the mock's answer was not JSON");
}

}  // namespace
}  // namespace quelvo::tasks
