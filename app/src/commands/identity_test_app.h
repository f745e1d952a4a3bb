#pragma once
// The application as the identity commands' tests drive it: a real shell (no
// window), runtime, settings store on a real store.json, the Secret Service
// under a service name of the test's own, a temporary data folder, a
// ManualClock, a recording event listener, and the dispatcher with the
// identity families bound; calls go in by name with JSON arguments as the
// page sends them.

#include <gtest/gtest.h>
#include <quelvo/base/base64.h>
#include <quelvo/base/clock.h>
#include <quelvo/base/json.h>
#include <quelvo/platform/keystore/secret_service.h>
#include <quelvo/shell/shell.h>
#include <quelvo/shell/store.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "auth_refresh/auth_refresh.h"
#include "commands/auth_token.h"
#include "commands/bundle_session.h"
#include "commands/device_identity.h"
#include "commands/dispatcher.h"
#include "commands/epoch.h"
#include "commands/pool_worker.h"
#include "commands/secrets.h"
#include "context/context.h"
#include "core/device_identity.h"
#include "lib/app.h"
#include "lib/runtime.h"
#include "lib/shell_state.h"

namespace quelvo::app::testing_support {

struct Event {
  std::string name;
  json::Value payload;
};

class IdentityAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || std::getenv("DISPLAY") == nullptr)
      GTEST_SKIP() << "needs a display and a Secret Service: run under scripts/headless";
    std::string tmpl = (std::filesystem::temp_directory_path() / "identity-app-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    std::random_device rd;
    service_ = "com.quelvo.app.identity-cmd-test-" + std::to_string(rd()) + std::to_string(rd());
    credentials_ = std::make_shared<platform::keystore::SecretServiceStore>(service_);
    store_ = std::make_shared<shell::SettingsStore>(paths_data() / "store.json");
    app_ = std::make_unique<App>(shell(), runtime_, store_, context_);
    app_->clock = &clock_;
    app_->on_emit = [this](const std::string& name, const json::Value& payload) {
      std::lock_guard lock(events_mu_);
      events_.push_back({name, payload});
      events_cv_.notify_all();
    };
    app_->credential_store.fill(app_credential_store());
    app_->device_identity.fill(std::make_shared<core::DeviceIdentityService>(
        *credentials_, [this]() -> Result<std::filesystem::path, std::string> { return paths_data(); }));
    dispatcher_ = std::make_unique<Dispatcher>(runtime_, app_.get());
    commands::bind_auth_token(*dispatcher_);
    auth_refresh::bind_auth_refresh(*dispatcher_);
    commands::bind_bundle_session(*dispatcher_);
    commands::bind_device_identity(*dispatcher_);
    commands::bind_pool_worker(*dispatcher_);
    commands::bind_secrets(*dispatcher_);
    commands::bind_epoch(*dispatcher_);
    state::clear_user_bearer();
  }

  void TearDown() override {
    if (!app_) return;
    if (auto refresh = app_->auth_refresh.get()) refresh->stop_loop();
    for (const char* name : {"device.signingSeed", "device.id", "compute.refreshToken"})
      (void)platform::keystore::keystore_delete(*credentials_, name);
    state::clear_user_bearer();
    dispatcher_.reset();
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The credential store the application is given: the test's own, or a
  // fixture's wrapper over it.
  virtual std::shared_ptr<platform::keystore::CredentialStore> app_credential_store() { return credentials_; }

  static shell::Shell& shell() {
    static std::unique_ptr<shell::Shell> s = [] {
      auto made = shell::Shell::create({std::filesystem::temp_directory_path() / "identity-app-webview", {}, {}});
      if (!made) std::abort();
      return std::move(*made);
    }();
    return *s;
  }

  // The application data folder (what paths::data_dir() answers now).
  std::filesystem::path paths_data() const { return root_ / "data" / "com.quelvo.app"; }

  // Calls `name` through the dispatcher and waits for its answer.
  shell::Answer call(const std::string& name, const std::string& args_json = "{}") {
    auto done = std::make_shared<std::promise<shell::Answer>>();
    auto answer = done->get_future();
    shell::Invocation inv{name, *json::parse(args_json), "main", std::string(shell::kOrigin)};
    shell::Responder responder([done](shell::Answer a) { done->set_value(std::move(a)); });
    EXPECT_TRUE(dispatcher_->invoke(std::move(inv), responder)) << name;
    return answer.get();
  }
  // The answer's JSON text, or "error: <text>".
  std::string call_text(const std::string& name, const std::string& args_json = "{}") {
    return text_of(call(name, args_json));
  }
  static std::string text_of(const shell::Answer& a) {
    if (!a) return "error: " + (a.error().is_string() ? a.error().as_string() : json::write(a.error()));
    return json::write(std::get<json::Value>(*a));
  }

  std::vector<Event> events(const std::string& name = {}) {
    std::lock_guard lock(events_mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (name.empty() || e.name == name) out.push_back(e);
    return out;
  }
  bool await_events(const std::string& name, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(events_mu_);
    return events_cv_.wait_for(lock, limit, [&] {
      std::size_t c = 0;
      for (const auto& e : events_) c += e.name == name;
      return c >= n;
    });
  }

  App& app() { return *app_; }

  ManualClock clock_{ManualClock::WallTime(std::chrono::seconds(1'700'000'000)), true};
  Runtime runtime_{4};
  Context context_;
  std::filesystem::path root_;
  std::string service_;
  std::shared_ptr<platform::keystore::SecretServiceStore> credentials_;
  std::shared_ptr<shell::SettingsStore> store_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::vector<Event> events_;
};

// A JWT-shaped text whose payload is `payload_json` (URL-safe base64, no padding).
inline std::string jwt_with(const std::string& payload_json) {
  return "eyJhbGciOiJub25lIn0." + base64::encode(payload_json, base64::Alphabet::url_safe, false) + ".sig";
}

}  // namespace quelvo::app::testing_support
