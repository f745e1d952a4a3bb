/*
 * Builds a fresh App and Dispatcher for each test on top of one shell shared by the process, with
 * the XDG folders pointed into a temporary root. A test binds the commands it needs on
 * dispatcher_, then uses call or call_text, which send an invocation and wait for its answer.
 * TearDown takes the objects down in dependency order, restores the environment and deletes the
 * root.
 */
#pragma once
// The application as the shell commands' tests drive it: a real shell (no
// window), runtime and settings store, temporary XDG folders, a capture of
// the log, and a dispatcher with the families a test binds; calls go in by
// name with JSON arguments as the page sends them.

#include <gtest/gtest.h>
#include <quelvo/base/json.h>
#include <quelvo/base/log.h>
#include <quelvo/shell/shell.h>
#include <quelvo/shell/store.h>

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "context/context.h"
#include "lib/app.h"
#include "lib/runtime.h"

namespace quelvo::app::testing_support {

// Keeps each record it is handed; the mutex covers the list because commands may log from other
// threads while the test reads it.
class LogCapture : public log::Sink {
 public:
  void consume(const log::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  bool has(log::Level level, const std::string& message) {
    std::lock_guard lock(mu_);
    for (const auto& r : records_)
      if (r.level == level && r.message == message) return true;
    return false;
  }
  // Returns a copy, so the caller can walk it without the lock.
  std::vector<log::Record> all() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<log::Record> records_;
};

class ShellAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, but TearDown still runs, with null pointers, no saved
    // variables and an empty root_.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under scripts/headless";
    std::string tmpl = (std::filesystem::temp_directory_path() / "shell-app-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl.
    root_ = ::mkdtemp(tmpl.data());
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
      const char* old = std::getenv(v);
      // An unset variable is kept as nullopt, so TearDown can unset it again instead of leaving it
      // empty.
      saved_env_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root_ / "etc-xdg").c_str(), 1);
    store_ = std::make_shared<shell::SettingsStore>(root_ / "store.json");
    // Built only after the variables are redirected, so that folders looked up from here on fall
    // under root_.
    app_ = std::make_unique<App>(shell(), runtime_, store_, context_);
    dispatcher_ = std::make_unique<Dispatcher>(runtime_, app_.get());
    capture_ = std::make_shared<LogCapture>();
    sink_ = log::add_sink(capture_);
  }

  void TearDown() override {
    sink_.reset();
    // The dispatcher holds a bare pointer to the App and so has to go first.
    dispatcher_.reset();
    app_.reset();
    for (const auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // Made on first use and kept for all tests in the process. Its web view folder lies outside
  // root_, so removing a test's root leaves it alone.
  static shell::Shell& shell() {
    static std::unique_ptr<shell::Shell> s = [] {
      auto made = shell::Shell::create({std::filesystem::temp_directory_path() / "shell-app-webview", {}, {}});
      if (!made) std::abort();
      return std::move(*made);
    }();
    return *s;
  }

  shell::Answer call(const std::string& name, const std::string& args_json = "{}") {
    // Shared with the responder's function, so the promise lives as long as either side needs it.
    auto done = std::make_shared<std::promise<shell::Answer>>();
    auto answer = done->get_future();
    // The arguments must be valid JSON, as the parse result is dereferenced unchecked.
    shell::Invocation inv{name, *json::parse(args_json), "main", std::string(shell::kOrigin)};
    shell::Responder responder([done](shell::Answer a) { done->set_value(std::move(a)); });
    EXPECT_TRUE(dispatcher_->invoke(std::move(inv), responder)) << name;
    // Blocks the test thread until the command has answered.
    return answer.get();
  }
  // The answer's JSON text, or "error: <text>".
  std::string call_text(const std::string& name, const std::string& args_json = "{}") {
    auto a = call(name, args_json);
    // A text error is shown without quotes, as in "error: not found"; any other error value is
    // written as JSON.
    if (!a) return "error: " + (a.error().is_string() ? a.error().as_string() : json::write(a.error()));
    // Only for commands that answer JSON: std::get throws when the answer holds another
    // alternative.
    return json::write(std::get<json::Value>(*a));
  }

  App& app() { return *app_; }

  // Declared ahead of app_ and dispatcher_, which are built on it, so it is destroyed after them.
  Runtime runtime_{4};
  Context context_;
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::shared_ptr<shell::SettingsStore> store_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<LogCapture> capture_;
  log::SinkHandle sink_;
};

}  // namespace quelvo::app::testing_support
