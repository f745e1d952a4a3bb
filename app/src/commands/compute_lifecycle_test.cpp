#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <quelvo/base/log.h>

#include <fstream>

#include "commands/compute_lifecycle.h"
#include "core/broker_stop.h"
#include "core/compute_testing.h"

namespace quelvo::app::commands {
namespace {

using core::Hold;
using core::HoldKind;
using core::InstalledBundle;
using core::testing::ComputeFixture;
using ::testing::HasSubstr;
namespace fsys = std::filesystem;

// The extra text is spliced in raw before the closing brace, so it has to begin with a comma, as
// in R"(,"entry":"main.js")". Nothing is escaped.
std::string caps(const std::string& id, const std::string& extra = "") {
  return R"({"bundle_id":")" + id + R"(","destination":"scripts","version":"1.0.0","bundle_size_max":1000)" + extra +
         "}";
}

// Creates missing parent folders first, since an ofstream does not, and replaces the text of a
// file that is already there.
void touch(const fsys::path& p, const std::string& text = "//") {
  fsys::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Installed bundles below <root>/bundles; newest first as the store lists them.
struct Bundles {
  fsys::path root;
  std::vector<InstalledBundle> rows;
  // Puts the row at the front, so the bundle installed last is the newest. Installing a, then b,
  // lists b before a. The entry file is written too, because a request is refused when its entry
  // cannot be found.
  void install(const std::string& id, const std::string& caps_json, const std::string& entry = "index.js",
               const std::string& kind = "node_script") {
    touch(root / "scripts" / id / "content" / entry);
    rows.insert(rows.begin(), InstalledBundle{id, kind, root / "scripts" / id, caps_json});
  }
};

class StartRequest : public ::testing::Test {
 protected:
  StartRequest() : f(clock) {
    bundles.root = f.root() / "bundles";
    // Both callbacks capture this and read bundles when called, so a test may change the rows
    // between two requests. A fixture that receives copies of them still reads this object's rows.
    f.deps().bundles.bundles_root = [this] { return std::optional<fsys::path>(bundles.root); };
    f.deps().bundles.list_installed_bundles = [this]() -> Result<std::vector<InstalledBundle>, std::string> {
      return bundles.rows;
    };
  }
  // Declared before f, whose constructor takes it: members are initialised in the order of
  // declaration.
  ManualClock clock;
  ComputeFixture f;
  Bundles bundles;
};

TEST_F(StartRequest, ChoosesTheNewestNodeManagerElseTheNewestRunnable) {
  // The store then lists site, worker-x, acme__node-manager, node-manager. The request skips two
  // newer rows, because an id that fits the node-manager rule goes before recency, and recency
  // decides between the two that fit.
  bundles.install("node-manager", caps("node-manager"));
  bundles.install("acme__node-manager", caps("acme__node-manager"));
  bundles.install("worker-x", caps("worker-x"));
  bundles.install("site", caps("site"), "index.js", "asset_bundle");
  auto r = build_start_request(f.compute());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->script_id, "acme__node-manager");
  EXPECT_EQ(r->script_path, (bundles.root / "scripts" / "acme__node-manager" / "content" / "index.js").string());
  EXPECT_EQ(r->caller, "compute_user_start");

  // With no node-manager id in the list, the newest runnable bundle is the fallback.
  bundles.rows = {};
  bundles.install("worker-x", caps("worker-x"));
  EXPECT_EQ(build_start_request(f.compute())->script_id, "worker-x");

  // An asset_bundle does not count as runnable even when it has an index.js, so a list of nothing
  // else reads as no compute bundle at all.
  bundles.rows = {};
  bundles.install("site", caps("site"), "index.js", "asset_bundle");
  EXPECT_EQ(build_start_request(f.compute()).error(),
            "no compute bundle installed yet — wait for the operator to push one, or pair the device for the legacy "
            "node-manager");
}

TEST_F(StartRequest, CapsTextAndSession) {
  // Set before the first request, so the missing session_json below comes from privileged being
  // false and not from an absent session.
  f.session.blob = R"({"workerId":"w-1"})";
  bundles.install("node-manager", caps("node-manager", R"(,"privileged":false)"));
  auto r = build_start_request(f.compute());
  ASSERT_TRUE(r) << r.error();
  // The bundle's own fields, such as bundle_id and version, do not reach the launcher.
  EXPECT_EQ(r->caps_json, R"({"privileged":false})");
  EXPECT_FALSE(r->session_json);

  bundles.rows = {};
  // Here the row is privileged and has a script section. The expected text lists fs, net and
  // runtime with empty or null values beside the given pause, and its keys are in alphabetical
  // order.
  bundles.install("node-manager", caps("node-manager", R"(,"privileged":true,"script":{"pause":{"enabled":true}})"));
  r = build_start_request(f.compute());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->session_json, R"({"workerId":"w-1"})");
  EXPECT_EQ(*r->caps_json,
            R"({"allow_child_process":false,"allow_native_modules":false,"fs":{"allow_read":[],"allow_write":[]},)"
            R"("net":{"allow_outbound":[]},"pause":{"enabled":true},"privileged":true,)"
            R"("runtime":{"max_memory_mb":null,"max_runtime_seconds":null}})");

  bundles.rows = {};
  // A number stands where the other rows have a string. Only the start of the message is compared,
  // as the rest is the parser's wording.
  bundles.rows.push_back({"node-manager", "node_script", bundles.root, R"({"bundle_id":5})"});
  EXPECT_THAT(build_start_request(f.compute()).error(), ::testing::StartsWith("caps deserialize: "));

  f.deps().bundles.bundles_root = [] { return std::optional<fsys::path>(); };
  ComputeFixture g(clock);
  EXPECT_EQ(build_start_request(g.compute()).error(), "asset-sync not initialised");
}

TEST_F(StartRequest, AFolderOfAnotherDeployIsNotStarted) {
  bundles.install("node-manager", caps("node-manager"));
  bundles.rows[0].not_its_deploy = "its manifest.json is the deploy of nonce n2, the row's is n1";
  EXPECT_EQ(build_start_request(f.compute()).error(),
            "bundle 'node-manager' is not the deploy its row names (its manifest.json is the deploy of nonce n2, the "
            "row's is n1)");
}

TEST_F(StartRequest, LegacyPathAndTheDump) {
  // Installed under an older folder; the current one is gone.
  auto legacy = f.root() / "old-root" / "scripts" / "node-manager";
  touch(legacy / "content" / "main.js");
  // Plays no part in the first request; it gives the later listing a fourth level to leave out.
  touch(legacy / "content" / "lib" / "deep" / "deeper" / "x.js");
  // The row records the older folder while bundles_root still answers with the current one, where
  // no main.js exists, so only the recorded folder can supply the entry.
  bundles.rows = {InstalledBundle{"node-manager", "node_script", legacy, caps("node-manager", R"(,"entry":"main.js")")}};
  log::Capture logs;
  auto r = build_start_request(f.compute());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->script_path, (legacy / "content" / "main.js").string());
  EXPECT_TRUE(logs.contains("resolved via legacy manifest path \"" + (legacy / "content" / "main.js").string()));

  // Neither holds the entry: the answer names the current path, the recorded
  // folder is listed three levels deep.
  bundles.rows[0].capabilities_json = caps("node-manager", R"(,"entry":"missing.js")");
  // Drops the first request's lines, so the checks below see the second one alone.
  logs.clear();
  r = build_start_request(f.compute());
  auto current = bundles.root / "scripts" / "node-manager" / "content" / "missing.js";
  EXPECT_EQ(r.error(), "bundle entry not found at \"" + current.string() + "\"");
  EXPECT_TRUE(logs.contains("compute_user_start: dump[bundle_root]   dir content (0 bytes)"));
  EXPECT_TRUE(logs.contains("compute_user_start: dump[bundle_root]   dir deep (0 bytes)"));
  EXPECT_FALSE(logs.contains("deeper"));  // depth 3: content, lib, deep
}

TEST_F(StartRequest, EntriesThatLeaveTheBundleAreNotUsed) {
  touch(f.root() / "outside.js");
  touch(bundles.root / "scripts" / "other" / "content" / "index.js");
  struct Case {
    const char* name;
    std::string id;
    std::string entry;
  };
  // The first three entries lead to files that exist, so they are refused for where they lead and
  // not for being missing. The id in the fourth row normalises to the folder of the bundle
  // "other", which is installed.
  const Case cases[] = {
      {"dot-dot", "node-manager", "../../other/content/index.js"},
      {"absolute", "node-manager", (f.root() / "outside.js").string()},
      {"link out of content", "node-manager", "link.js"},
      {"id with a separator", "x/../other", "index.js"},
  };
  auto content = bundles.root / "scripts" / "node-manager" / "content";
  // The folder must exist before the link can be made in it.
  fsys::create_directories(content);
  fsys::create_symlink(f.root() / "outside.js", content / "link.js");
  for (const auto& c : cases) {
    // The recorded folder does not exist, so the older-folder route cannot supply a file either.
    bundles.rows = {InstalledBundle{c.id, "node_script", f.root() / "nowhere",
                                    caps(c.id, R"(,"entry":")" + c.entry + R"(")")}};
    log::Capture logs;
    auto r = build_start_request(f.compute());
    ASSERT_FALSE(r) << c.name << ": " << r->script_path;
    EXPECT_THAT(r.error(), ::testing::StartsWith("bundle entry not found at \"")) << c.name;
    EXPECT_FALSE(logs.contains("dump[")) << c.name;
  }
}

// --- start and stop -------------------------------------------------------------

class StartStop : public StartRequest {
 protected:
  StartStop() { bundles.install("node-manager", caps("node-manager")); }
  // A file that cannot be opened yields an empty string, so "" stands for an unwritten marker as
  // well as an empty one.
  std::string intent() {
    std::ifstream in(f.data() / "compute_user_intent");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST_F(StartStop, Outcomes) {
  struct Case {
    const char* name;
    std::function<void(ComputeFixture&)> given;
    StartCause cause;
    // None for a success, which includes a start that was put off without spawning anything.
    std::optional<std::string> error;
    std::string intent;  // "" when left unwritten
    // Whether the launcher was asked to start a script, even if it then refused: the failing
    // launcher's row expects true.
    bool started;
  };
  // The intent is "1" in each row that succeeds and unwritten in each that fails, the launcher's
  // refusal included. The marker that cannot be deleted is a folder with something in it: it
  // counts as present, yet it cannot be unlinked.
  const Case cases[] = {
      {"removed", [](ComputeFixture& f) { f.write_marker("pairing_removed", "1"); }, StartCause::Gesture,
       "compute_user_start: this device was removed from the account; pair it again", "", false},
      {"remote stop at boot", [](ComputeFixture& f) { f.write_marker("remote_stop_pending", "1"); },
       StartCause::BootResume, "compute_user_start: remote stop pending — waiting for the user's Start", "", false},
      {"remote stop cleared by the person", [](ComputeFixture& f) { f.write_marker("remote_stop_pending", "1"); },
       StartCause::Gesture, std::nullopt, "1", true},
      {"a marker that cannot be deleted is found again",
       [](ComputeFixture& f) { fsys::create_directories(f.data() / "remote_stop_pending" / "x"); },
       StartCause::Gesture, "compute_user_start: remote stop pending — waiting for the user's Start", "", false},
      {"deferred by a sleep hold",
       [](ComputeFixture& f) { f.compute().hold.update([](Hold& h) { h = Hold{HoldKind::Sleep, 0}; }); },
       StartCause::BootResume, std::nullopt, "1", false},
      {"pool worker without a bundle",
       [](ComputeFixture& f) {
         f.write_marker("pool_worker_active", "1");
         f.deps().bundles.list_installed_bundles = []() -> Result<std::vector<InstalledBundle>, std::string> {
           return std::vector<InstalledBundle>{};
         };
       },
       StartCause::Gesture, std::nullopt, "1", false},
      {"the launcher fails", [](ComputeFixture& f) { f.launcher.start_error = "spawn refused"; }, StartCause::Gesture,
       "compute_user_start: spawn refused", "", true},
      {"started", [](ComputeFixture&) {}, StartCause::BootResume, std::nullopt, "1", true},
  };
  for (const auto& c : cases) {
    ComputeFixture g(clock);
    // Copied before given runs, because the pool worker's row replaces list_installed_bundles in g
    // and a later copy would undo that.
    g.deps().bundles = f.deps().bundles;
    c.given(g);
    auto r = compute_user_start(g.compute(), c.cause);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.error) << c.name;
    std::ifstream in(g.data() / "compute_user_intent");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.intent) << c.name;
    EXPECT_EQ(!g.launcher.started().empty(), c.started) << c.name;
  }
}

TEST_F(StartStop, AStartOfARunningNodeClaimsAgain) {
  auto& c = f.compute();
  ASSERT_TRUE(compute_user_start(c, StartCause::Gesture));
  // Begins after the first start, so the line looked for can only come from the second.
  log::Capture logs;
  ASSERT_TRUE(compute_user_start(c, StartCause::BootResume));
  EXPECT_TRUE(logs.contains("compute_user_start: 'node-manager' was already running; intent persisted, nothing spawned"));
  // Just one "gesture" for two starts: the boot resume claims the lease without recording a
  // gesture first.
  EXPECT_EQ(f.recorded.lease_calls(), (std::vector<std::string>{"gesture", "claim node-manager Gesture",
                                                                "claim node-manager BootResume"}));
  EXPECT_EQ(intent(), "1");
}

TEST_F(StartStop, TheGesturesStartEndsABrowserTakeoverAnAutomaticOneIsDeferred) {
  auto& c = f.compute();
  c.hold.update([](Hold& h) { h = Hold{HoldKind::BrowserTakeover, 0}; });
  log::Capture logs;
  // A deferred start still reports success, so only the launcher's empty list shows that nothing
  // was spawned.
  ASSERT_TRUE(compute_user_start(c, StartCause::BootResume));
  EXPECT_TRUE(f.launcher.started().empty());
  EXPECT_TRUE(logs.contains("[v88] start deferred: the node is held (browser_takeover)"));
  // The hold is the same as before; only the cause differs. One started script afterwards means
  // the deferred start did not run late as well.
  ASSERT_TRUE(compute_user_start(c, StartCause::Gesture));
  EXPECT_EQ(f.launcher.started().size(), 1u);
  EXPECT_EQ(core::read_hold(c).kind, HoldKind::None);
}

TEST_F(StartStop, AStartWaitsForANoticeInFlightThenGoesOn) {
  auto& c = f.compute();  // auto-advancing clock: the 6 s pass at once
  // Held for the whole test, so the start cannot get the permit and waits out its limit.
  auto permit = c.gate.try_acquire();
  ASSERT_TRUE(permit);
  log::Capture logs;
  const auto before = clock.monotonic();
  ASSERT_TRUE(compute_user_start(c, StartCause::Gesture));
  // Exact equality also shows that no other step of the start moves the clock.
  EXPECT_EQ(clock.monotonic() - before, std::chrono::seconds(6));
  EXPECT_TRUE(logs.contains("[v88] start: a Stop still pending after 6s; starting anyway"));
  EXPECT_EQ(f.launcher.started().size(), 1u);
}

TEST_F(StartStop, ARemoteStopDuringTheGateWaitAbortsBothCauses) {
  for (StartCause cause : {StartCause::Gesture, StartCause::BootResume}) {
    ComputeFixture g(clock);
    g.deps().bundles = f.deps().bundles;
    // The marker appears while the start is already under way, so a check made at entry alone
    // would miss it. A gesture clears a marker it finds at the beginning, but must obey one that
    // arrives later.
    g.deps().device_snapshot_for_start = [&g](const std::string&) { g.write_marker("remote_stop_pending", "1"); };
    auto r = compute_user_start(g.compute(), cause);
    EXPECT_EQ(r.error(), "compute_user_start: remote stop pending — waiting for the user's Start");
    EXPECT_TRUE(g.launcher.started().empty());
  }
}

TEST_F(StartStop, AStopWithNothingRunningAndNoHoldSendsNothing) {
  log::Capture logs;
  compute_user_stop(f.compute());
  EXPECT_EQ(intent(), "0");
  EXPECT_TRUE(logs.contains("compute_user_stop: stopped 0 bundle(s) (pool_mode=false)"));
  // The pause goes out even when there was no host to stop.
  EXPECT_EQ(f.launcher.pauses, 1);
  // The lease is released although this test never claimed it.
  EXPECT_EQ(f.recorded.lease_calls(), (std::vector<std::string>{"gesture", "release"}));
  // Nothing took the permit: it is free at once.
  EXPECT_TRUE(f.compute().gate.try_acquire());
  EXPECT_FALSE(logs.contains("[v88] stop reason="));
}

TEST_F(StartStop, APoolWorkersStopHaltsEveryHostOtherwiseOnlyTheNode) {
  {
    ComputeFixture g(clock);
    // Without the pool marker, "other" survives: it neither fits the node-manager rule nor is it
    // the bundle Start fell back to.
    g.launcher.run("node-manager");
    g.launcher.run("other");
    compute_user_stop(g.compute());
    EXPECT_EQ(g.launcher.running(), std::vector<std::string>{"other"});
  }
  {
    ComputeFixture g(clock);
    // The same two hosts, but now the marker widens the stop to both.
    g.write_marker("pool_worker_active", "1");
    g.launcher.run("node-manager");
    g.launcher.run("other");
    log::Capture logs;
    compute_user_stop(g.compute());
    EXPECT_TRUE(g.launcher.running().empty());
    EXPECT_TRUE(logs.contains("compute_user_stop: stopped 2 bundle(s) (pool_mode=true)"));
  }
}

TEST_F(StartStop, AHaltThatThrowsAnythingStillEndsTheHoldAndTheStop) {
  const std::pair<const char*, std::function<void()>> throws[] = {
      {"std", [] { throw std::runtime_error("launcher broke"); }},
      {"anything", [] { throw 42; }},
  };
  for (const auto& [name, thrower] : throws) {
    SCOPED_TRACE(name);
    ComputeFixture g(clock);
    g.launcher.run("node-manager");
    g.deps().launcher.stop_script_by_id_and_wait = [thrower](const std::string&, std::chrono::milliseconds)
        -> Result<core::StopAndWait, std::string> {
      thrower();
      return core::StopAndWait{};
    };
    g.compute().hold.update([](Hold& h) { h = Hold{HoldKind::Sleep, 0}; });
    log::Capture logs;
    EXPECT_NO_THROW(compute_user_stop(g.compute()));
    EXPECT_TRUE(logs.contains("compute_user_stop: halting the hosts failed"));
    EXPECT_EQ(core::read_hold(g.compute()).kind, HoldKind::None);
    EXPECT_TRUE(logs.contains("compute_user_stop: stopped 0 bundle(s) (pool_mode=false)"));
    std::ifstream in(g.data() / "compute_user_intent");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "0");
  }
}

}  // namespace
}  // namespace quelvo::app::commands
