/*
 * Drives the tray in a test app whose outside calls are swapped for switches and counters, so an
 * effect can be read back as a number or a menu item. The fixture builds the tray and then ends
 * the background state-sync thread; the tests run the sync pass themselves with chosen pass
 * numbers. A shared Flags object links a test to the injected calls: the test sets the node's
 * state there and reads how often start, stop and check ran.
 */
#include "setup/tray.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "commands/autostart.h"
#include "commands/shell_test_app.h"
#include "core/autostart/fallback.h"

namespace quelvo::app {
namespace {

using records::AutostartState;
using shell::TrayItem;

// Each injected call captures the shared_ptr by value, so the flags live as long as any call does.
// The members are atomic because the state-sync thread may read them until build() has stopped it.
struct Flags {
  std::atomic<bool> running{false}, takeover{false};
  std::atomic<int> starts{0}, stops{0}, checks{0};
};

class TrayTest : public testing_support::ShellAppTest {
 protected:
  void SetUp() override {
    ShellAppTest::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function, so the skip is checked here
    // before dispatcher_ is used.
    if (IsSkipped()) return;
    commands::bind_autostart(*dispatcher_);
  }
  void TearDown() override {
    // app_ may be null after a skipped set-up, and the tray may be null in a test that never
    // called build(). After build() this is the second stop_sync() on the same state, so that call
    // must bear being repeated.
    if (auto t = app_ ? app().tray.get() : nullptr) t->stop_sync();
    ShellAppTest::TearDown();
  }
  desktop::TrayCalls calls() {
    desktop::TrayCalls c;
    c.node_running = [f = flags_](App&) { return f->running.load(); };
    c.browser_takeover_hold = [f = flags_](App&) { return f->takeover.load(); };
    c.start_node = [f = flags_](App&) { ++f->starts; };
    c.stop_node = [f = flags_](App&) { ++f->stops; };
    c.manual_update_check = [f = flags_](App&) { ++f->checks; };
    // The process id keeps test processes that run at once on one session bus from competing for
    // the same name.
    c.single_instance_name = "com.quelvo.app.SingleInstance.test" + std::to_string(::getpid());
    return c;
  }
  void build() {
    auto ok = desktop::build_tray(app(), calls());
    ASSERT_TRUE(ok) << ok.error();
    app().tray.get()->stop_sync();  // the tests drive the passes themselves
  }
  shell::Tray& tray() { return *app().tray.get()->tray; }
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
};

TEST_F(TrayTest, TheMenuAsBuiltForEachState) {
  struct Case {
    bool running;
    AutostartState autostart;
    bool start, stop, enable, disable;
    const char* title;
  };
  // Start is the opposite of running and Stop follows it; Enable and Disable do the same for
  // autostart. notFound has to look exactly like notRegistered: title off, Enable on, Disable off.
  const Case cases[] = {
      {true, AutostartState::enabled, false, true, false, true, "Autostart: on"},
      {false, AutostartState::notRegistered, true, false, true, false, "Autostart: off"},
      {false, AutostartState::notFound, true, false, true, false, "Autostart: off"},
  };
  for (const auto& c : cases) {
    auto menu = desktop::tray_menu(c.running, c.autostart);
    std::vector<std::string> labels;
    for (const auto& e : menu) labels.push_back(e.item.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open", "Hide", "Start node", "Stop node", c.title, "Check for updates",
                                                "Show logs", "Quit"}));
    EXPECT_EQ(menu[2].item.enabled, c.start);
    EXPECT_EQ(menu[3].item.enabled, c.stop);
    ASSERT_EQ(menu[4].children.size(), 3u);
    EXPECT_EQ(menu[4].children[0], (TrayItem{"autostart_enable_btn", "Enable", c.enable}));
    EXPECT_EQ(menu[4].children[1], (TrayItem{"autostart_disable_btn", "Disable", c.disable}));
    EXPECT_EQ(menu[4].children[2], (TrayItem{"autostart_settings_btn", "Open Login Items\u2026", false}));
  }
  EXPECT_EQ(desktop::tray_menu(false, AutostartState::enabled)[7].item.id, "quit_btn");
}

TEST_F(TrayTest, BuildLogsTheStartStateAndTheSyncFollowsTheNode) {
  build();
  EXPECT_TRUE(capture_->has(log::Level::info, "autostart: XDG autostart status at launch = notRegistered"));
  auto state = app().tray.get();
  // Empty memory means no pass has applied anything yet. With running and the hold both false, the
  // first pass must give Start on and Stop off; the hold alone adds Stop, and running alone turns
  // Start off.
  desktop::SyncMemory memory;
  desktop::tray_state_sync_pass(app(), *state, memory, 0);
  EXPECT_TRUE(tray().item("start_node_btn")->enabled);
  EXPECT_FALSE(tray().item("stop_node_btn")->enabled);
  // The browser-takeover hold enables Stop within one pass; Start stays.
  flags_->takeover = true;
  desktop::tray_state_sync_pass(app(), *state, memory, 1);
  EXPECT_TRUE(tray().item("start_node_btn")->enabled);
  EXPECT_TRUE(tray().item("stop_node_btn")->enabled);
  flags_->takeover = false;
  flags_->running = true;
  desktop::tray_state_sync_pass(app(), *state, memory, 2);
  EXPECT_FALSE(tray().item("start_node_btn")->enabled);
  EXPECT_TRUE(tray().item("stop_node_btn")->enabled);
}

TEST_F(TrayTest, AutostartFromThePageChangesOnlyTheTitleOnTheFifthPass) {
  build();
  auto state = app().tray.get();
  desktop::SyncMemory memory;
  desktop::tray_state_sync_pass(app(), *state, memory, 0);
  desktop::tray_set_autostart(app(), true);
  EXPECT_EQ(tray().item("autostart_submenu")->label, "Autostart: on");
  EXPECT_FALSE(tray().item("autostart_enable_btn")->enabled);
  EXPECT_TRUE(tray().item("autostart_disable_btn")->enabled);
  EXPECT_TRUE(capture_->has(log::Level::info, "tray: autostart set(true) -> enabled"));

  EXPECT_TRUE(call_text("autostart_set", R"({"enabled":false})").find("notRegistered") != std::string::npos);
  for (std::uint64_t n = 1; n < 5; ++n) {
    desktop::tray_state_sync_pass(app(), *state, memory, n);
    EXPECT_EQ(tray().item("autostart_submenu")->label, "Autostart: on");
  }
  // 5 % 5 == 0, so this pass looks at autostart again. Autostart was off at pass 0 and the toggle
  // wrote "on" itself, so the title must change here even though "off" is also what held at the
  // loop's last look.
  desktop::tray_state_sync_pass(app(), *state, memory, 5);
  EXPECT_EQ(tray().item("autostart_submenu")->label, "Autostart: off");
  EXPECT_FALSE(tray().item("autostart_enable_btn")->enabled);  // left as the last toggle set it
  EXPECT_TRUE(tray().item("autostart_disable_btn")->enabled);
}

TEST_F(TrayTest, MenuEventsReachTheirCalls) {
  build();
  desktop::on_tray_menu_event(app(), "start_node_btn");
  desktop::on_tray_menu_event(app(), "stop_node_btn");
  desktop::on_tray_menu_event(app(), "check_updates_btn");
  // An unknown id must be ignored, which leaves the three counts at exactly 1.
  desktop::on_tray_menu_event(app(), "no_such_btn");
  desktop::on_tray_menu_event(app(), "open_app_btn");  // no window: nothing happens
  EXPECT_EQ(flags_->starts, 1);
  EXPECT_EQ(flags_->stops, 1);
  EXPECT_EQ(flags_->checks, 1);
  desktop::on_tray_menu_event(app(), "autostart_enable_btn");
  EXPECT_EQ(core::autostart::autostart_is_enabled(app()), AutostartState::enabled);
  desktop::on_tray_menu_event(app(), "autostart_disable_btn");
  EXPECT_EQ(core::autostart::autostart_is_enabled(app()), AutostartState::notRegistered);
}

TEST_F(TrayTest, ASecondLaunchInTheSessionHandsOverItsLink) {
  std::vector<std::pair<std::string, json::Value>> emitted;
  app().on_emit = [&](const std::string& e, const json::Value& p) { emitted.emplace_back(e, p); };
  build();
  const std::string name = calls().single_instance_name;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);
  // The later launch, on a connection of its own, from another thread: the
  // running instance answers on the main loop.
  std::atomic<int> role{-1};
  std::thread later([&] {
    auto r = shell::SingleInstance::claim(name, {}, {"/usr/bin/quelvo-app-ui", "quelvo://open/x?y=1"}, "/tmp", address);
    // -1 means still waiting and -2 a failed claim, so a failure ends the wait below and shows up
    // in the role check instead of hanging the test.
    role = r ? static_cast<int>((*r)->role()) : -2;
  });
  while (role == -1) app().shell().run_pending();
  later.join();
  EXPECT_EQ(role, static_cast<int>(shell::SingleInstance::Role::handed_over));
  app().shell().run_pending();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "deep-link://new-url");
  EXPECT_EQ(json::write(emitted[0].second), R"(["quelvo://open/x?y=1"])");
  EXPECT_EQ(app().shell().start_links(), std::vector<std::string>{"quelvo://open/x?y=1"});
  // Anything but one link emits nothing.
  desktop::on_second_instance(app(), {"/usr/bin/quelvo-app-ui"}, "/");
  // The first argument is the program's path and doesn't count as a link. One link of another
  // scheme, or two quelvo links at once, must leave the count at 1.
  desktop::on_second_instance(app(), {"/usr/bin/quelvo-app-ui", "https://x.test/"}, "/");
  desktop::on_second_instance(app(), {"/usr/bin/quelvo-app-ui", "quelvo://a/", "quelvo://b/"}, "/");
  EXPECT_EQ(emitted.size(), 1u);
}

}  // namespace
}  // namespace quelvo::app
