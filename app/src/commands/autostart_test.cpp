/*
 * Drives the start-at-login commands and the autostart plugin against desktop entries under a
 * temporary root, and compares whole JSON answers. The fixture builds one manager from the
 * environment's places and puts the plugin on it, while the commands go through the dispatcher, so
 * both routes must agree on the same files. The cases cover the user's entry, a system-wide entry
 * beneath it, an entry that cannot be read and a missing configuration folder.
 */
#include "commands/autostart.h"

#include <quelvo/base/atomic_file.h>

#include <gtest/gtest.h>

#include "commands/shell_test_app.h"
#include "core/autostart/fallback.h"

namespace quelvo::app {
namespace {

namespace as = core::autostart;

class AutostartTest : public testing_support::ShellAppTest {
 protected:
  void SetUp() override {
    ShellAppTest::SetUp();
    if (IsSkipped()) return;
    auto places = as::places_from_environment();
    ASSERT_TRUE(places) << places.error();
    // Copied out before places is moved into the manager on the next line.
    program_ = places->program;
    plugin_ = as::make_autostart_plugin(app(), std::make_shared<as::Manager>(std::move(*places)));
    commands::bind_autostart(*dispatcher_);
  }
  std::filesystem::path user_entry() const { return root_ / "config/autostart/com.quelvo.app.desktop"; }
  std::filesystem::path system_entry() const { return root_ / "etc-xdg/autostart/com.quelvo.app.desktop"; }
  // Plays an entry installed for all users; its program path differs from the one under test, so
  // the two entries cannot be confused.
  void write_system_entry(bool hidden) {
    ASSERT_TRUE(fs::ensure_directory(system_entry().parent_path()));
    ASSERT_TRUE(fs::write_atomic(system_entry(), as::entry_text("/opt/other/quelvo-app-ui", hidden)));
  }
  // The plugin answers through a responder, so a promise carries the answer back and get() blocks
  // until it comes. The promise is shared so that it lives as long as the callback holding it.
  std::string plugin_call(const std::string& command) {
    auto done = std::make_shared<std::promise<shell::Answer>>();
    auto answer = done->get_future();
    shell::Invocation inv{"plugin:autostart|" + command, json::Value::object(), "main", std::string(shell::kOrigin)};
    EXPECT_TRUE(plugin_->handle(command, inv, shell::Responder([done](shell::Answer a) { done->set_value(std::move(a)); })));
    auto a = answer.get();
    if (!a) return "error: " + a.error().as_string();
    return json::write(std::get<json::Value>(*a));
  }

  std::filesystem::path program_;
  std::unique_ptr<shell::Plugin> plugin_;
};

// Compared as exact text, so the order and spelling of the members count too.
constexpr const char* kOn = R"({"status":"enabled","willLaunchAtLogin":true,"canRegister":false,"canOpenSystemSettings":false})";
constexpr const char* kOff = R"({"status":"notRegistered","willLaunchAtLogin":false,"canRegister":true,"canOpenSystemSettings":false})";
constexpr const char* kNotFound = R"({"status":"notFound","willLaunchAtLogin":false,"canRegister":true,"canOpenSystemSettings":false})";

TEST_F(AutostartTest, SetWritesAndRemovesTheUserEntry) {
  EXPECT_EQ(call_text("autostart_status"), kOff);
  EXPECT_EQ(call_text("autostart_set", R"({"enabled":true})"), kOn);
  EXPECT_TRUE(capture_->has(log::Level::info, "autostart: set(true) -> status Enabled"));
  auto text = fs::read_file(user_entry());
  ASSERT_TRUE(text);
  // The entry starts the stable program path and passes no arguments.
  EXPECT_NE(text->find("\nExec=\"" + program_.string() + "\"\n"), std::string::npos) << *text;
  // An entry that is in effect carries no Hidden key at all.
  EXPECT_EQ(text->find("Hidden"), std::string::npos);
  EXPECT_EQ(plugin_call("is_enabled"), "true");

  EXPECT_EQ(call_text("autostart_set", R"({"enabled":false})"), kOff);
  EXPECT_TRUE(capture_->has(log::Level::info, "autostart: set(false) -> status NotRegistered"));
  EXPECT_FALSE(std::filesystem::exists(user_entry()));
  EXPECT_EQ(plugin_call("is_enabled"), "false");
  // Switching off what is off is no failure.
  EXPECT_EQ(call_text("autostart_set", R"({"enabled":false})"), kOff);
}

TEST_F(AutostartTest, ASystemWideEntryIsMaskedNotLeftInEffect) {
  write_system_entry(false);
  EXPECT_EQ(call_text("autostart_status"), kOn);
  EXPECT_EQ(call_text("autostart_set", R"({"enabled":false})"), kOff);
  auto text = fs::read_file(user_entry());
  ASSERT_TRUE(text);
  // The system-wide entry is not the user's to delete, so switching off writes a user entry of the
  // same name with Hidden=true, which overrides it. Removing the user entry instead would bring
  // the system-wide one back into effect.
  EXPECT_NE(text->find("\nHidden=true\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(system_entry()));
  EXPECT_EQ(call_text("autostart_set", R"({"enabled":true})"), kOn);
  // A hidden system-wide entry alone is not in effect.
  std::filesystem::remove(user_entry());
  write_system_entry(true);
  EXPECT_EQ(call_text("autostart_status"), kOff);
}

TEST_F(AutostartTest, AnUnreadableEntryReadsNotFoundWithAWarning) {
  // Reading a folder as a file fails in a way that differs from a missing entry, which would
  // answer notRegistered.
  std::filesystem::create_directories(user_entry());  // a folder in the entry's place
  EXPECT_EQ(call_text("autostart_status"), kNotFound);
  bool warned = false;
  for (const auto& r : capture_->all())
    warned |= r.level == log::Level::warn && r.message.starts_with("autostart: is_enabled() failed: ");
  EXPECT_TRUE(warned);
  // The plugin passes the failure on as an error, where the status command turns it into notFound
  // and a warning.
  EXPECT_TRUE(plugin_call("is_enabled").starts_with("error: "));
  // Enabling over it fails with the prefixed error, and logs no status line.
  EXPECT_TRUE(call_text("autostart_set", R"({"enabled":true})").starts_with("error: autostart_set(true): "));
}

TEST_F(AutostartTest, OpenSystemSettingsAlwaysAnswersTheSameError) {
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call_text("autostart_open_system_settings"),
              "error: this platform has no deep link to its startup-items settings");
}

TEST(AutostartManager, WithoutAConfigurationFolderEveryOperationFails) {
  // With no configuration folder there is nowhere to put or look for a user entry, so even the
  // query is a failure and not "off".
  as::Manager m(as::Places{std::nullopt, {}, "/usr/bin/quelvo-app-ui"});
  EXPECT_FALSE(m.enable());
  EXPECT_FALSE(m.disable());
  EXPECT_FALSE(m.is_enabled());
}

}  // namespace
}  // namespace quelvo::app
