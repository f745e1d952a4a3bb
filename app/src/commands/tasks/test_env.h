/*
 * Lets command code run against a TasksEnv whose callbacks read and write the fixture's own
 * members. Tests steer it through sign_in, sign_out and the public fields, then look at the
 * recorded events and the bearer read count. The callbacks capture this and env holds pointers to
 * the queue, registry and clock, so env must not be used after the fixture is gone.
 */
#pragma once
// For the task commands' tests: a TasksEnv over a temporary data folder, a
// bearer cache the test sets, recorded events, a fixed device identity, a
// manual clock, a queue and registry of its own, and the jobs-server
// stand-in over TLS under an allowed name.

#include <gtest/gtest.h>

#include <quelvo/base/base64.h>
#include <quelvo/base/crypto.h>
#include <quelvo/testing/jobs_server.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/tasks/access.h"

namespace quelvo::app::commands::test {

// Builds three dot-separated parts around a payload with sub and exp; the last part is a fixed
// text, not a computed signature. sub is inserted without escaping, so it must not hold quotes or
// backslashes.
inline std::string jwt(std::string_view sub, std::int64_t exp, bool padded = false) {
  std::string payload = fmt::format(R"({{"sub":"{}","exp":{}}})", sub, exp);
  return "eyJhbGciOiJub25lIn0." + base64::encode(payload, base64::Alphabet::url_safe, padded) + ".sig";
}

struct TestEnv {
  explicit TestEnv(bool with_server = true) {
    // A random name keeps the folders of tests running at the same time apart.
    root = std::filesystem::temp_directory_path() / ("quelvo-tasks-" + *crypto::random_uuid_v4());
    std::filesystem::create_directories(root);
    env = std::make_shared<TasksEnv>();
    env->jobs_server.base_url = "https://jobs.tasks.test";
    env->jobs_server.allowed_domains = {"tasks.test", "second.test"};
    env->jobs_server.loopback_hosts = {"jobs.tasks.test"};
    env->timeouts.connect = std::chrono::milliseconds(5000);
    env->timeouts.request = std::chrono::milliseconds(20000);
    env->bearer = [this]() -> std::optional<std::string> {
      std::function<void(int)> hook;
      int n;
      {
        std::lock_guard lock(mu);
        n = ++reads;
        hook = on_read;
      }
      // The hook runs without the lock because it may call sign_in or sign_out, which take mu
      // themselves. The value is read afterwards, so a change made by the hook already shows in
      // this same read.
      if (hook) hook(n);
      std::lock_guard lock(mu);
      return bearer_value;
    };
    env->emit = [this](const std::string& event, json::Value payload) -> Result<void, std::string> {
      std::lock_guard lock(mu);
      // The event is recorded before emit_fails is looked at, so a failed emit still appears in
      // emitted().
      events.push_back(event + " " + json::write(payload));
      if (emit_fails) return fail(std::string("no window"));
      return {};
    };
    env->data_dir = [this]() -> Result<std::filesystem::path, std::string> { return root / "data"; };
    // The fixed seed gives the same key pair in every run.
    std::vector<std::uint8_t> seed(32, 7);
    auto pair = crypto::ed25519_key_pair(seed);
    identity = core::DeviceIdentity{"0b5e8a8c-1d2e-4f30-9a1b-2c3d4e5f6a7b", base64::encode(seed),
                                    base64::encode(pair->public_key)};
    env->identity = [this]() -> Result<core::DeviceIdentity, std::string> { return identity; };
    env->ocr.queue = &queue;
    env->ocr.registry = &registry;
    // Reads the member at the time of the call, so a test can set engine after construction.
    env->ocr.engine = [this] { return engine; };
    env->clock = &clock;
    if (with_server) {
      auto s = testing::JobsServer::start_tls({"jobs.tasks.test"}, "none-yet");
      EXPECT_TRUE(s) << s.error();
      jobs = std::move(*s);
      std::string ca = (root / "ca.pem").string();
      // The temporary stream closes at the end of this statement, so the certificate is fully
      // written before its path is handed on.
      std::ofstream(ca) << jobs->certificate_pem();
      env->jobs_server.ca_file = ca;
      env->jobs_server.base_url = jobs->base_url();
    }
  }
  ~TestEnv() {
    // Stops the server before its folder is removed; the error code overload below keeps a failed
    // removal from throwing in the destructor.
    jobs.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Signs in with `bearer`, which the stand-in accepts.
  void sign_in(const std::string& bearer, bool accepted = true) {
    // With accepted false the token is used but not registered, which lets a test present a bearer
    // the server was not told about.
    if (accepted && jobs) jobs->accept_token(bearer);
    std::lock_guard lock(mu);
    bearer_value = bearer;
  }
  void sign_out() {
    std::lock_guard lock(mu);
    bearer_value.reset();
  }
  int bearer_reads() {
    std::lock_guard lock(mu);
    return reads;
  }
  std::vector<std::string> emitted() {
    std::lock_guard lock(mu);
    return events;
  }
  std::filesystem::path drafts_dir(const std::string& bearer) {
    return root / "data" / "tasks-drafts" / session_account(bearer);
  }

  std::filesystem::path root;
  std::shared_ptr<TasksEnv> env;
  std::unique_ptr<testing::JobsServer> jobs;
  ManualClock clock;
  tasks::OcrQueue queue;
  tasks::OcrRequestRegistry registry;
  tasks::Recognizer engine;
  core::DeviceIdentity identity;

  std::mutex mu;
  std::optional<std::string> bearer_value;  // guarded by mu
  int reads = 0;
  // Called with the number of the read, counted from 1, so a test can act on one particular read.
  std::function<void(int read)> on_read;
  std::vector<std::string> events;
  bool emit_fails = false;
};

inline testing::Reply json_reply(int status, std::string body) {
  testing::Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The doubled braces come out as single ones. code and message are inserted unescaped, so they
// must already be fit for a JSON string.
inline testing::Reply error_reply(int status, std::string_view code, std::string_view message) {
  return json_reply(status, fmt::format(R"({{"error":{{"code":"{}","message":"{}"}}}})", code, message));
}

}  // namespace quelvo::app::commands::test
