/*
 * Drives a JobsServer through a real HTTP client and checks its answers and its records in one
 * run. The steps build on each other: the accepted submission makes the repeat fail, and the
 * counts at the end depend on the calls before them.
 */
#include "quelvo/testing/jobs_server.h"

#include <gtest/gtest.h>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"

namespace quelvo::testing {
namespace {

http::Response send(const JobsServer& s, std::string method, std::string path, std::string body = {},
                    std::string bearer = "tok") {
  http::Client c;
  http::Request r;
  r.method = std::move(method);
  r.url = s.base_url() + path;
  r.headers = {{"Authorization", "Bearer " + bearer}};
  if (!body.empty()) r.body = std::move(body);
  auto out = c.send(std::move(r));
  EXPECT_TRUE(out);
  return *out;
}

// The body carries the public key of the first seed but is signed with the key of the second.
// Equal bytes give a valid submission, different bytes one whose signature does not match.
std::string submission(std::string_view manifest, std::uint8_t key_byte, std::uint8_t sign_byte) {
  std::array<std::uint8_t, 32> seed{}, other{};
  seed[0] = key_byte;
  other[0] = sign_byte;
  auto pub = crypto::ed25519_key_pair(seed)->public_key;
  auto sig = crypto::ed25519_sign(*crypto::ed25519_key_pair(other), crypto::bytes_of(manifest));
  json::Value body = json::Value::object()
                         .set("device_id", json::Value::from_string("d"))
                         .set("device_pubkey_b64", json::Value::from_string(base64::encode(std::span<const std::uint8_t>(pub))))
                         .set("manifest", json::Value::from_string(std::string(manifest)))
                         .set("signature_b64", json::Value::from_string(base64::encode(std::span<const std::uint8_t>(sig))));
  return json::write(body);
}

TEST(JobsServer, AnswersRecordsAndVerifies) {
  auto s = JobsServer::start("tok");
  ASSERT_TRUE(s);
  JobsServer& js = **s;
  EXPECT_EQ(send(js, "GET", "/v1/tasks", {}, "wrong").status, 401);
  js.set_task_list(json::Value::object().set("tasks", json::Value::array().push(json::Value::from_u64(1))));
  EXPECT_EQ(send(js, "GET", "/v1/tasks").body, R"({"tasks":[1]})");
  EXPECT_EQ(send(js, "POST", "/v1/tasks/a/release").status, 204);

  // The first is accepted and the same again is refused as a repeat. The third is signed with
  // another key and fails on its signature, before its id is looked up.
  EXPECT_EQ(send(js, "POST", "/v1/tasks/a/submit", submission("M\n", 1, 1)).status, 200);
  EXPECT_EQ(send(js, "POST", "/v1/tasks/a/submit", submission("M\n", 1, 1)).status, 409);
  EXPECT_EQ(send(js, "POST", "/v1/tasks/b/submit", submission("M\n", 1, 2)).status, 400);
  auto subs = js.submissions();
  // All three are kept, though only one was accepted.
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_TRUE(subs[0].signature_valid);
  EXPECT_FALSE(subs[2].signature_valid);
  EXPECT_EQ(subs[0].manifest, "M\n");

  EXPECT_EQ(send(js, "POST", "/_mock/nope", "{}").status, 404);
  EXPECT_EQ(send(js, "POST", "/_mock/expire", R"({"token":"t"})").status, 200);
  // The unknown name before it was answered with 404 and left no record.
  ASSERT_EQ(js.controls().size(), 1u);
  EXPECT_EQ(js.controls()[0].name, "expire");

  // A queued reply goes out before any route is tried, so the next call gets the redirect and not
  // the task list.
  js.enqueue({.status = 302, .headers = {{"Location", "/elsewhere"}}});
  EXPECT_EQ(send(js, "GET", "/v1/tasks").status, 302);
  // Nine calls to send come before this, and the log also holds the refused ones and the one that
  // got the queued reply.
  EXPECT_GE(js.requests().size(), 9u);
}

}  // namespace
}  // namespace quelvo::testing
