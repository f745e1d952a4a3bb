// The boot and exit sequences with recording steps in place of the
// subsystems: order, the resume decision's lines, and which failure skips what.
#include <gtest/gtest.h>
#include <quelvo/base/log.h>
#include <quelvo/sandbox_host/fence.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "context/context.h"
#include "lib/app.h"
#include "lib/runtime.h"
#include "lib/shell_state.h"
#include "setup/boot.h"

namespace quelvo::app {
namespace {

using L = log::Level;

// The defaulted equality lets tests compare whole vectors of lines, so level, target, text and
// order must all match.
struct Line {
  L level;
  std::string target;
  std::string message;
  friend bool operator==(const Line&, const Line&) = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print lines when a comparison
// fails.
void PrintTo(const Line& l, std::ostream* os) { *os << log::level_name(l.level) << " " << l.target << ": " << l.message; }

// One shell and context for every test: GTK starts once per process.
struct Harness {
  // Both members stay empty when their creation fails, for example without a display. SetUp checks
  // them and skips the test then, so the test bodies may dereference them freely.
  std::unique_ptr<shell::Shell> shell;
  std::optional<Context> context;
  static Harness& get() {
    // A function-local static is initialised once, on first use, and then shared by every test in
    // the process.
    static Harness h = [] {
      Harness x;
      auto sh = shell::Shell::create(shell::Shell::Options{});
      if (sh) x.shell = std::move(*sh);
      ContextInputs in;
      in.assets = quelvo_embedded_assets();
      if (auto c = generated_context(in)) x.context.emplace(std::move(*c));
      return x;
    }();
    return h;
  }
};

class BootSequence : public ::testing::Test {
 protected:
  // The App is built from the runtime, so the runtime has to come first. One test also calls this
  // by hand to get a fresh pair for each of its cases.
  void SetUp() override {
    Harness& h = Harness::get();
    if (!h.shell || !h.context) GTEST_SKIP() << "no display for the shell";
    runtime_ = std::make_unique<Runtime>(2);
    app_ = std::make_unique<App>(*h.shell, *runtime_, std::make_shared<shell::SettingsStore>("/nonexistent/store.json"),
                                 *h.context);
  }

  // Spawned steps run on the runtime whenever a worker takes them, so they go
  // to a list of their own.
  void record(std::string name) {
    // Spawned steps record from runtime threads while the boot records from the test's thread, so
    // both lists are touched only under the lock.
    std::lock_guard lock(mu_);
    (name.starts_with("spawned:") ? spawned_ : steps_).push_back(std::move(name));
  }
  // Inline steps only, in the order they ran. This is deterministic even while spawned steps are
  // still pending.
  std::vector<std::string> recorded() {
    std::lock_guard lock(mu_);
    return steps_;
  }
  std::vector<std::string> recorded_with_spawned() {
    std::lock_guard lock(mu_);
    // Spawned names are appended after all inline ones, so their position says nothing about when
    // they ran. Tests count them here and do not compare their order.
    auto all = steps_;
    all.insert(all.end(), spawned_.begin(), spawned_.end());
    return all;
  }
  // Waits for spawned steps to run on the runtime (they are not awaited by the boot).
  void settle() { runtime_.reset(); }

  // Every step records its name; results answer success, inputs none or false.
  BootSteps recording() {
    BootSteps s;
    // The name is captured by value because the returned closure outlives this call. The closures
    // also hold the fixture pointer, so a BootSteps made here must not outlive the test.
    auto step = [this](std::string n) { return [this, n](App&) { record(n); }; };
    // Same as above for steps that can fail: it records the name and answers an empty, successful
    // Result.
    auto ok = [this](std::string n) {
      return [this, n](App&) -> Result<void, std::string> {
        record(n);
        return {};
      };
    };
    s.banner = step("banner");
    s.build_tray = ok("build_tray");
    s.start_pause_watcher = step("start_pause_watcher");
    s.register_sleep_observer = step("register_sleep_observer");
    s.runtime_watch_boot = step("runtime_watch_boot");
    s.start_signal_channel = step("start_signal_channel");
    s.init_bundle_host = step("init_bundle_host");
    s.place_verification_key = step("place_verification_key");
    s.init_signed_payload = ok("init_signed_payload");
    s.rehydrate_bundle_session = step("rehydrate_bundle_session");
    s.init_device_snapshot = step("init_device_snapshot");
    s.publish_model_manifest = step("publish_model_manifest");
    s.store_holder_start = step("store_holder_start");
    s.init_asset_sync = ok("init_asset_sync");
    // The "spawned:" prefix makes record() file the name in the separate list. The boot runs this
    // step on the runtime, where its timing is not fixed.
    s.boot_install_drain = step("spawned:boot_install_drain");
    // Only the presence of a blob follows the flag; the content is an empty JSON object either
    // way.
    s.current_session_blob = [this](App&) -> std::optional<std::string> {
      record("current_session_blob");
      return session_ ? std::optional<std::string>("{}") : std::nullopt;
    };
    // The comma operator records the question first and then answers the flag. The flag is read
    // through the fixture when the step runs, so a test may set it before or after calling
    // recording().
    s.user_intent_is_start = [this](App&) { return record("user_intent_is_start"), intent_; };
    s.pairing_removed = [this](App&) { return record("pairing_removed"), removed_; };
    s.is_remote_stop_pending = [this](App&) { return record("is_remote_stop_pending"), remote_stop_; };
    s.boot_resume_after_claim = step("spawned:boot_resume_after_claim");
    s.init_static_router = ok("init_static_router");
    s.start_boot_cron = step("start_boot_cron");
    s.start_auth_refresh = step("start_auth_refresh");
    s.skip_model_download = step("skip_model_download");
    s.model_weights_init = ok("model_weights_init");
    s.register_deep_link_listener = step("register_deep_link_listener");
    s.deeplink_handoff_poll = step("deeplink_handoff_poll");
    return s;
  }

  std::vector<Line> lines(const log::Capture& c) {
    std::vector<Line> out;
    // Other subsystems may log during a boot, so lines under any target but the setup one are
    // dropped before comparing.
    for (const auto& r : c.records())
      if (r.target == kSetupTarget) out.push_back({r.level, r.target, r.message});
    return out;
  }

  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<App> app_;
  // Guards steps_ and spawned_.
  std::mutex mu_;
  std::vector<std::string> steps_;
  std::vector<std::string> spawned_;
  // The answers the recorded input steps give. All false means no session and no intent, which
  // makes the boot stay idle.
  bool session_ = false, intent_ = false, removed_ = false, remote_stop_ = false;
};

// With the flags at their defaults the boot stays idle, yet all four inputs of the resume decision
// are still asked, in a fixed order. The drain is spawned exactly once and the resume not at all.
TEST_F(BootSequence, RunsEveryStepInItsOrder) {
  log::Capture logs;
  ASSERT_TRUE(boot_resume(*app_, recording()));
  // Can be read before settle(), because nothing spawned ever lands in this list.
  auto inline_steps = recorded();
  EXPECT_EQ(inline_steps,
            (std::vector<std::string>{
                "banner", "build_tray", "start_pause_watcher", "register_sleep_observer", "runtime_watch_boot",
                "start_signal_channel", "init_bundle_host", "place_verification_key", "init_signed_payload",
                "rehydrate_bundle_session", "init_device_snapshot", "publish_model_manifest", "store_holder_start",
                "init_asset_sync", "current_session_blob", "user_intent_is_start", "pairing_removed",
                "is_remote_stop_pending", "init_static_router", "start_boot_cron", "start_auth_refresh",
                "skip_model_download", "model_weights_init", "register_deep_link_listener",
                "deeplink_handoff_poll"}))
      << "the boot drain is spawned, never run inline";
  // The counts below hold only once the runtime is gone and its queued steps have run. The App
  // must not be booted again after this without a new SetUp().
  settle();
  auto all = recorded_with_spawned();
  EXPECT_EQ(std::count(all.begin(), all.end(), "spawned:boot_install_drain"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "spawned:boot_resume_after_claim"), 0);
}

// One row of the decision table: the four inputs, the exact setup lines they produce, and whether
// the resumed start is spawned.
struct ResumeCase {
  const char* name;
  bool session, intent, removed, remote_stop;
  std::vector<Line> expected;
  bool resumes;
};

// Runs the boot once per row and checks both what is logged and whether the start is spawned. A
// skip reason does not replace the idle line but comes before it, so a blocked resume logs at
// least two lines.
TEST_F(BootSequence, TheResumeDecisionLogsItsCases) {
  const std::string t(kSetupTarget);
  const Line removed{L::warn, t, "boot resume: skipped — this device was removed from the account"};
  const Line remote{L::info, t,
                    "boot resume: skipped — the node was stopped remotely; it stays down until the user presses Start"};
  // The idle line reports session and intent as they were read, so it says true for both when only
  // a removal or a remote stop held the start back.
  auto idle = [&](bool s, bool i) {
    return Line{L::info, t, fmt::format("boot resume: staying idle (session={}, intent_start={})", s, i)};
  };
  // Traced for the fourth row: session and intent are true, and both blockers are set, so the
  // removal warning comes first, the remote stop second and the idle line last. In the last row
  // intent is false, so there was no start to block and only the idle line appears.
  const std::vector<ResumeCase> cases = {
      {"bring-up", true, true, false, false,
       {{L::info, t, "boot resume: session present and user intent is Start — bringing compute back up"}}, true},
      {"remote stop with intent Start", true, true, false, true, {remote, idle(true, true)}, false},
      {"removed device", true, true, true, false, {removed, idle(true, true)}, false},
      {"removed and a remote stop with intent Start", true, true, true, true, {removed, remote, idle(true, true)},
       false},
      {"no session", false, true, false, false, {idle(false, true)}, false},
      {"a remote stop without intent Start says nothing of it", true, false, false, true, {idle(true, false)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous turn's settle() destroyed the runtime, so each row needs a new runtime and App.
    SetUp();
    // The fixture's lists survive SetUp(), so names from the previous row would be counted again
    // without this.
    steps_.clear();
    spawned_.clear();
    session_ = c.session, intent_ = c.intent, removed_ = c.removed, remote_stop_ = c.remote_stop;
    // A capture per row keeps one row's lines out of the next row's comparison.
    log::Capture logs;
    ASSERT_TRUE(boot_resume(*app_, recording()));
    settle();
    EXPECT_EQ(lines(logs), c.expected);
    auto all = recorded_with_spawned();
    // Exactly one spawn when the row resumes. Zero otherwise, even if the session and intent alone
    // would have allowed it.
    EXPECT_EQ(std::count(all.begin(), all.end(), "spawned:boot_resume_after_claim"), c.resumes ? 1 : 0);
  }
}

// A failing asset sync cuts out the drain, the resume decision, the static router and the cron,
// but the boot still succeeds and carries on from the auth refresh.
TEST_F(BootSequence, BundleDeliveryFailingSkipsStraightToTheRefresh) {
  BootSteps s = recording();
  // Records its name before failing, as the successful version does, so the list still shows that
  // the step was reached.
  s.init_asset_sync = [this](App&) -> Result<void, std::string> {
    record("init_asset_sync");
    return fail(std::string("no backend"));
  };
  log::Capture logs;
  ASSERT_TRUE(boot_resume(*app_, s));
  settle();
  // Comparing the whole vector also proves that neither the idle nor the bring-up line was logged.
  EXPECT_EQ(lines(logs), (std::vector<Line>{{L::error, std::string(kSetupTarget), "asset-sync init failed: no backend"}}))
      << "no resume decision line";
  auto all = recorded_with_spawned();
  // Of the decision's four inputs only the first is checked here.
  for (const char* skipped : {"spawned:boot_install_drain", "current_session_blob", "init_static_router",
                              "start_boot_cron"})
    EXPECT_EQ(std::count(all.begin(), all.end(), skipped), 0) << skipped;
  // Each must run exactly once, so a jump that repeated a step would fail too.
  for (const char* kept : {"start_auth_refresh", "skip_model_download", "model_weights_init",
                           "register_deep_link_listener", "deeplink_handoff_poll"})
    EXPECT_EQ(std::count(all.begin(), all.end(), kept), 1) << kept;
}

// Unlike the asset sync, these two failures skip nothing: each logs one error and the next step
// runs. The idle line comes first because the decision is made before the router starts.
TEST_F(BootSequence, FailingStepsLogTheirErrorsAndTheBootGoesOn) {
  BootSteps s = recording();
  s.init_static_router = [](App&) -> Result<void, std::string> { return fail(std::string("port taken")); };
  s.model_weights_init = [](App&) -> Result<void, std::string> { return fail(std::string("disk full")); };
  log::Capture logs;
  ASSERT_TRUE(boot_resume(*app_, s));
  const std::string t(kSetupTarget);
  EXPECT_EQ(lines(logs), (std::vector<Line>{{L::info, t, "boot resume: staying idle (session=false, intent_start=false)"},
                                            {L::error, t, "static-site router init failed: port taken"},
                                            {L::error, t, "model-weights init failed: disk full"}}));
  // The two failing steps do not record themselves, so this checks only that the sequence reached
  // its last step.
  EXPECT_EQ(recorded().back(), "deeplink_handoff_poll");
}

// The real steps 8 and 9 over a data folder that cannot hold the replay log,
// and a delivery step that, as bundle delivery does, needs the verifier.
TEST_F(BootSequence, AnUnopenableReplayLogGivesBothErrorsAndNoDecision) {
  // mkdtemp writes the generated name over the X characters in place, so this has to be a writable
  // array and not a pointer to a literal.
  char dir[] = "/tmp/quelvo-boot-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string data_home = std::string(dir) + "/file";
  // A path below a regular file cannot be created, and that holds even when the tests run as root,
  // where removing permissions would not stop the write.
  std::FILE* f = std::fopen(data_home.c_str(), "w");  // a file where the data folder's parent should be
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the pointer getenv returned. After that, the pointer
  // serves only to tell whether the variable was set at all.
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);

  BootSteps real = default_boot_steps();
  BootSteps s = recording();
  // Just these two steps are real; the others still record, so the errors seen below come from the
  // replay log and from what depends on it.
  s.place_verification_key = real.place_verification_key;
  s.init_signed_payload = real.init_signed_payload;
  // Asks for the state that the real signed-payload step registers on success. That step fails
  // here, so the lookup comes back empty and this fails in turn.
  s.init_asset_sync = [](App& app) -> Result<void, std::string> {
    if (!app.signed_payload.get())
      return fail(std::string("signed-payload state not initialised; init_signed_payload must run first"));
    return {};
  };
  log::Capture logs;
  ASSERT_TRUE(boot_resume(*app_, s));
  // Unset, not set to an empty string, when it was absent before, so later tests see the same
  // environment.
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(dir);

  auto got = lines(logs);
  // An ASSERT, because the lines below index both elements.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, L::error);
  // Only the prefix is compared, as the rest of the message comes from the underlying failure.
  EXPECT_TRUE(got[0].message.starts_with("signed-payload init failed: ")) << got[0].message;
  EXPECT_EQ(got[1], (Line{L::error, std::string(kSetupTarget),
                          "asset-sync init failed: signed-payload state not initialised; init_signed_payload must run "
                          "first"}));
  EXPECT_TRUE(app_->verification_key.get()) << "the key is placed whatever the log does";
}

// The tray is the step whose failure ends the boot: its error is handed back to the caller
// unchanged, and nothing after it is called.
TEST_F(BootSequence, AFailingTrayStopsTheBoot) {
  BootSteps s = recording();
  s.build_tray = [this](App&) -> Result<void, std::string> {
    record("build_tray");
    return fail(std::string("no status notifier"));
  };
  auto r = boot_resume(*app_, s);
  // Must stop the test here, since error() is read next and a successful result has none.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no status notifier");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"banner", "build_tray"}));
}

TEST_F(BootSequence, TheBuiltInStepsAnswerAsAbsentSubsystems) {
  // The shell's own steps and the resume decision over absent inputs.
  BootSteps s = default_boot_steps();
  // Steps replaced from here on do nothing and succeed, which leaves the shell's own steps and the
  // decision to run for real.
  s.build_tray = [](App&) -> Result<void, std::string> { return {}; };
  s.init_signed_payload = [](App&) -> Result<void, std::string> { return {}; };
  s.store_holder_start = [](App&) {};
  s.init_device_snapshot = [](App&) {};
  s.deeplink_handoff_poll = [](App&) {};
  // Bundle scheduling needs the signed-payload state stubbed out above.
  s.init_asset_sync = [](App&) -> Result<void, std::string> { return {}; };
  s.boot_install_drain = [](App&) {};
  s.start_boot_cron = [](App&) {};
  // Lowered so that debug lines reach the capture too. The old level is put back right after the
  // boot and before the ASSERT, so a failure cannot leak it into other tests.
  const log::Level was = log::threshold();
  log::set_threshold(L::debug);
  log::Capture logs;
  auto booted = boot_resume(*app_, s);
  log::set_threshold(was);
  ASSERT_TRUE(booted);
  // Steps of landed subsystems speak under their own targets (and some from
  // threads of their own); only the shell's lines are counted here.
  std::vector<std::string> messages;
  for (const auto& r : logs.records())
    if (r.target == "quelvo_app_ui_lib" || r.target == kSetupTarget || r.target == kLifecycleTarget)
      messages.push_back(r.target + ": " + r.message);
  // The order matters here as well: banner, decision, router error, model-download notice.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "quelvo_app_ui_lib: " + banner(),
                          "quelvo_app_ui_lib::setup: boot resume: staying idle (session=false, intent_start=false)",
                          // No asset-sync state is registered by the step that stands in for it.
                          "quelvo_app_ui_lib::setup: static-site router init failed: asset-sync state not initialised",
                          "quelvo_app_ui_lib::core::llm::lifecycle: language-model plug-in is not part of this build — "
                          "skipping the model download at start-up"}));
}

// Where user namespaces are refused (tests/without_user_namespaces.sh), the
// first start's line on what the node keeps and gives up is among the
// diagnostics' recent events too; elsewhere nothing is said.
TEST_F(BootSequence, TheBannerStepSaysWhatTheFenceGivesUp) {
  // The expected count depends on the machine: no fence event where user namespaces are offered,
  // exactly one where they are refused.
  const auto& support = sandbox_host::user_namespace_support();
  default_boot_steps().banner(*app_);
  // Events from other sources may already be in the snapshot, so only those from "fence" are
  // counted and checked.
  std::size_t said = 0;
  for (const auto& e : state::recent_events_snapshot())
    if (e.source == "fence") {
      ++said;
      EXPECT_EQ(e.severity, "warn");
      EXPECT_EQ(e.message, sandbox_host::fence_road_summary(support));
      EXPECT_NE(e.message.find("gives up their network"), std::string::npos);
    }
  EXPECT_EQ(said, support.offered ? 0u : 1u);
}

// The last step fails on purpose: the exit has no caller to return an error to, so the failure
// must show up as a single warning carrying the step's own text.
TEST_F(BootSequence, TheExitRunsItsFourStepsInOrder) {
  ExitSteps s;
  s.broker_stop_on_exit = [this](App&) { record("broker_stop_on_exit"); };
  s.halt_all_hosts = [this](App&) { record("halt_all_hosts"); };
  s.store_holder_exit = [this](App&) { record("store_holder"); };
  s.reap_bundle_host = [this](App&) -> Result<void, std::string> {
    record("reap_bundle_host");
    return fail(std::string("bundle-host kill (pid 7): No such process (os error 3)"));
  };
  log::Capture logs;
  on_app_exit(*app_, 0, s);
  EXPECT_EQ(recorded(),
            (std::vector<std::string>{"broker_stop_on_exit", "halt_all_hosts", "store_holder", "reap_bundle_host"}));
  // The capture is not filtered by target, so this also proves that the three other steps caused
  // no log lines. It is an ASSERT because the first record is indexed below.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, L::warn);
  EXPECT_EQ(logs.records()[0].target, "quelvo_app_ui_lib");
  EXPECT_EQ(logs.records()[0].message,
            "exit: bundle-host slot reap failed: bundle-host kill (pid 7): No such process (os error 3)");
}

// Runs the real exit steps over an App in which nothing was started. Each of them has to cope with
// its subsystem being absent and stay silent.
TEST_F(BootSequence, AnExitWithoutAHolderHasNoHolderLine) {
  log::Capture logs;
  on_app_exit(*app_, 0, default_exit_steps());
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace quelvo::app
