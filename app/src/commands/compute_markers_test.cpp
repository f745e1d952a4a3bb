/*
 * Checks the marker files, the halting of hosts and the lenient reading of the compute report
 * against a ComputeFixture with a fake launcher. The tests write markers straight into the
 * fixture's data folder or go through the writers, then ask the readers, so both sides are held to
 * the same file names and meanings. Tables make a new fixture for each row that touches disk or
 * launcher, because a marker left by one row would change the next. One test uses real threads, to
 * show that a reader never meets a half-written intent.
 */
#include <gtest/gtest.h>
#include <quelvo/base/log.h>

#include <fstream>
#include <thread>

#include "commands/compute_lifecycle.h"
#include "core/broker_stop.h"
#include "core/compute_testing.h"

namespace quelvo::app::commands {
namespace {

using core::testing::ComputeFixture;

TEST(ComputeMarkers, Readings) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> content;  // none: absent; "DIR": a folder
    // The readers share this signature, so a row can name the one it tests.
    bool (*read)(const Compute&);
    bool expected;
  };
  // The rows fall into two groups: intent and pool need exactly "1", while remote stop and removal
  // need only an entry of that name, whatever it holds.
  const Case cases[] = {
      {"intent 1", "compute_user_intent", "1", user_intent_is_start, true},
      {"intent 1 and a line end", "compute_user_intent", "1\n", user_intent_is_start, false},
      {"intent blank then 1", "compute_user_intent", " 1", user_intent_is_start, false},
      {"intent 0", "compute_user_intent", "0", user_intent_is_start, false},
      {"intent empty", "compute_user_intent", "", user_intent_is_start, false},
      {"intent absent", "compute_user_intent", std::nullopt, user_intent_is_start, false},
      {"pool 1", "pool_worker_active", "1", is_pool_worker_active, true},
      {"pool 0", "pool_worker_active", "0", is_pool_worker_active, false},
      {"remote stop holding 0", "remote_stop_pending", "0", is_remote_stop_pending, true},
      {"remote stop empty", "remote_stop_pending", "", is_remote_stop_pending, true},
      {"remote stop a folder", "remote_stop_pending", "DIR", is_remote_stop_pending, true},
      {"remote stop absent", "remote_stop_pending", std::nullopt, is_remote_stop_pending, false},
      {"removed holding 0", "pairing_removed", "0", pairing_removed, true},
      {"removed empty", "pairing_removed", "", pairing_removed, true},
      {"removed absent", "pairing_removed", std::nullopt, pairing_removed, false},
  };
  ManualClock clock;
  for (const auto& c : cases) {
    ComputeFixture f(clock);
    // Tested before the general case, or the word would be written as the marker's content. An
    // absent content compares unequal to it and passes both branches, leaving no file.
    if (c.content == "DIR")
      std::filesystem::create_directory(f.data() / c.file);
    else if (c.content)
      f.write_marker(c.file, *c.content);
    EXPECT_EQ(c.read(f.compute()), c.expected) << c.name;
  }
}

TEST(ComputeMarkers, RemovalDoesNotBindAPoolWorker) {
  ManualClock clock;
  ComputeFixture f(clock);
  f.write_marker("pairing_removed", "1");
  f.write_marker("pool_worker_active", "1");
  log::Capture logs;
  EXPECT_FALSE(pairing_removed(f.compute()));
  EXPECT_TRUE(logs.contains(
      "pairing_removed: flaga pominieta — urzadzenie dziala jako worker puli (Standalone), usuniecie z konta go nie "
      "dotyczy"));
  // Only the pool marker changes. The removal marker binds again without being rewritten, which
  // shows that ignoring it had not deleted it.
  f.write_marker("pool_worker_active", "0");
  EXPECT_TRUE(pairing_removed(f.compute()));
}

TEST(ComputeMarkers, NoDataFolderReadsNothingAndWritesNothing) {
  ManualClock clock;
  ComputeFixture f(clock);
  // Replaces the fixture's folder with none, as the marker paths are asked for anew in each call.
  f.deps().data_dir = [] { return std::optional<std::filesystem::path>(); };
  log::Capture logs;
  auto& c = f.compute();
  EXPECT_FALSE(user_intent_is_start(c));
  EXPECT_FALSE(compute_user_intent_path(c));
  mark_removed(c);
  // The hosts and the pause are dealt with before the folder is looked up, so this call does its
  // stopping and loses only the marker.
  note_remote_stop(c, "node-manager");
  // Returns without a log line, since without a folder there is no marker to clear.
  clear_removed(c);
  EXPECT_TRUE(logs.contains("mark_removed: no app data dir; compute stays startable"));
  EXPECT_TRUE(logs.contains("note_remote_stop: no app data dir — remote_stop_pending NOT persisted"));
}

TEST(ComputeMarkers, WritersAndRemoval) {
  ManualClock clock;
  ComputeFixture f(clock);
  auto& c = f.compute();
  mark_removed(c);
  EXPECT_TRUE(pairing_removed(c));
  clear_removed(c);
  EXPECT_FALSE(pairing_removed(c));

  // Only the compute bundle's remote stop marks the node.
  f.launcher.run("node-manager");
  // A longer name, capitals and an unrelated id all miss the rule. The pause count of 0 below
  // shows that these calls return before they stop anything.
  for (const char* id : {"node-manager-x", "NODE-MANAGER", "other"}) note_remote_stop(c, id);
  EXPECT_FALSE(is_remote_stop_pending(c));
  EXPECT_EQ(f.launcher.pauses, 0);
  // A prefix ending in two underscores fits the rule, so this id takes the node down although the
  // running host has the plain name.
  note_remote_stop(c, "acme__node-manager");
  EXPECT_TRUE(is_remote_stop_pending(c));
  EXPECT_EQ(f.launcher.pauses, 1);
  // A remote stop must not touch the person's intent. The first operand guards the dereference
  // when there is no path.
  EXPECT_FALSE(compute_user_intent_path(c) && std::filesystem::exists(*compute_user_intent_path(c)));

  // The first call finds the file and the second does not, which is reported as false and not as
  // an error.
  EXPECT_EQ(remove_flag_file(*remote_stop_pending_path(c)), true);
  EXPECT_EQ(remove_flag_file(*remote_stop_pending_path(c)), false);
}

// A remote stop of the compute bundle takes down what the person's Stop
// would: the bundle Start fell back to as well, other hosts not.
TEST(ComputeMarkers, ARemoteStopEndsTheBundleStartFellBackTo) {
  ManualClock clock;
  ComputeFixture f(clock);
  auto& c = f.compute();
  {
    // The block releases the mutex before note_remote_stop, which takes it again through
    // is_compute_host.
    std::lock_guard lock(c.started_mu);
    // This id does not fit the node-manager rule, so only the fallback record can explain why its
    // host is stopped.
    c.started_fallback = "worker.node";
  }
  f.launcher.run("worker.node");
  f.launcher.run("site");
  // The stop names a bundle that is not running; the fallback host goes down all the same, and
  // "site" stays.
  note_remote_stop(c, "node-manager");
  EXPECT_TRUE(is_remote_stop_pending(c));
  EXPECT_EQ(f.launcher.running(), std::vector<std::string>{"site"});
}

TEST(ComputeMarkers, OverlappingIntentWritesNeverLeaveAnEmptyMarker) {
  ManualClock clock;
  ComputeFixture f(clock);
  auto path = *compute_user_intent_path(f.compute());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  // Reads in a tight loop without the writers' lock, as any reader of the marker does.
  std::thread reader([&] {
    while (!stop) {
      std::ifstream in(path, std::ios::binary);
      // Before the first write there is no file yet, which is not a fault.
      if (!in) continue;
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // An empty text counts as bad: that is what truncating the marker in place would let a
      // reader see.
      if (text != "1" && text != "0") ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      // Four writers make 240 writes. For the same i, writers 0 and 2 write one value and writers
      // 1 and 3 the other, so overlapping writes also disagree.
      for (int i = 0; i < 60; ++i) ASSERT_TRUE(write_flag_file(path, (i + w) % 2 == 0));
    });
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so the reader runs beside them to the last write. Its
  // own join then makes the count final.
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

TEST(ComputeMarkers, NodeManagerIds) {
  struct Case {
    const char* id;
    bool yes;
  };
  // An empty prefix before the two underscores is accepted, while a single underscore is not. Case
  // and a trailing blank matter too.
  for (auto c : {Case{"node-manager", true}, Case{"acme__node-manager", true}, Case{"__node-manager", true},
                 Case{"node-manager2", false}, Case{"Node-Manager", false}, Case{"acme_node-manager", false},
                 Case{"node-manager ", false}, Case{"", false}})
    EXPECT_EQ(is_node_manager_id(c.id), c.yes) << c.id;
}

TEST(ComputeMarkers, HaltStopsNodeManagersOrEverything) {
  ManualClock clock;
  ComputeFixture f(clock);
  auto& c = f.compute();
  for (const char* id : {"node-manager", "x__node-manager", "other"}) f.launcher.run(id);
  auto some = halt_node_hosts(c, false, std::chrono::seconds(2));
  EXPECT_EQ(some.count, 2u);
  EXPECT_EQ(f.launcher.running(), std::vector<std::string>{"other"});
  // Started again so that the second call has two hosts to stop, this one and "other". The count
  // covers one call and does not add up over both.
  f.launcher.run("node-manager");
  auto all = halt_node_hosts(c, true, std::chrono::seconds(2));
  EXPECT_EQ(all.count, 2u);
  EXPECT_TRUE(all.all_gone);
  EXPECT_TRUE(f.launcher.running().empty());
}

TEST(ComputeState, LenientReading) {
  struct Case {
    const char* report;
    bool supported, active, consent_revoked, network_mismatch, manual_stop;
    std::optional<std::string> permission;
    const char* policy;
    const char* type;
    bool host_failure;
  };
  // The fifth row mixes both spellings in one report, since each key is looked up on its own. The
  // last is valid JSON but no object, so it gives the defaults throughout.
  const Case cases[] = {
      {R"({"blockers":{}})", false, false, true, false, false, std::nullopt, "wifi-only", "other", false},
      {R"({"active":"x"})", true, false, true, false, false, std::nullopt, "wifi-only", "other", false},
      {R"({"network_policy":5,"networkPolicy":"any"})", false, false, true, false, false, std::nullopt, "wifi-only",
       "other", false},
      {R"({"networkPolicy":"any","networkType":"wifi"})", false, false, true, false, false, std::nullopt, "any", "wifi",
       false},
      {R"({"supported":true,"active":true,"blockers":{"consentRevoked":false,"network_mismatch":true,)"
       R"("systemPermissionMissing":"notifications","manualStop":true},"hostFailure":{"code":1}})",
       true, true, false, true, true, std::string("notifications"), "wifi-only", "other", true},
      {R"({"supported":1,"host_failure":null,"hostFailure":{"a":1}})", false, false, true, false, false, std::nullopt,
       "wifi-only", "other", false},
      {R"([1,2])", false, false, true, false, false, std::nullopt, "wifi-only", "other", false},
  };
  for (const auto& c : cases) {
    // The result is dereferenced unchecked, so each row has to be valid JSON.
    auto s = parse_compute_state(*json::parse(c.report));
    EXPECT_EQ(s.supported, c.supported) << c.report;
    EXPECT_EQ(s.active, c.active) << c.report;
    EXPECT_EQ(s.blockers.consent_revoked, c.consent_revoked) << c.report;
    EXPECT_EQ(s.blockers.network_mismatch, c.network_mismatch) << c.report;
    EXPECT_EQ(s.blockers.manual_stop, c.manual_stop) << c.report;
    EXPECT_EQ(s.blockers.system_permission, c.permission) << c.report;
    EXPECT_EQ(s.network_policy, c.policy) << c.report;
    EXPECT_EQ(s.network_type, c.type) << c.report;
    EXPECT_EQ(s.host_failure.has_value(), c.host_failure) << c.report;
  }
}

TEST(ComputeState, NodeRunningAsTheTrayShowsIt) {
  ManualClock clock;
  struct Case {
    const char* name;
    bool pool;
    const char* host;  // nullptr: none running
    core::Hold hold;
    bool intent_start;
    bool blocked;  // the launcher reports supported and not active
    bool expected;
  };
  const core::Hold none{}, sleep{core::HoldKind::Sleep, 0}, takeover{core::HoldKind::BrowserTakeover, 0};
  // A sleep hold with intent Start is shown as running, but a browser takeover with the same
  // intent is not. The second row shows that a foreign host does not count outside the pool, even
  // with intent Start; the sixth shows that it does for a pool worker.
  const Case cases[] = {
      {"node-manager runs", false, "node-manager", none, false, false, true},
      {"another bundle runs", false, "other", none, true, false, false},
      {"held for sleep with intent Start", false, nullptr, sleep, true, false, true},
      {"held for sleep with intent Stop", false, nullptr, sleep, false, false, false},
      {"browser takeover with intent Start", false, nullptr, takeover, true, false, false},
      {"pool worker, any host", true, "other", none, false, false, true},
      {"pool worker without a bundle, intent Start", true, nullptr, none, true, false, true},
      {"pool worker, intent Start but blocked", true, nullptr, none, true, true, false},
  };
  for (const auto& c : cases) {
    ComputeFixture f(clock);
    // Only blocked rows replace the launcher's report; the others keep the fixture's own answer.
    if (c.blocked)
      f.deps().launcher.compute_state_get = []() -> Result<json::Value, std::string> {
        return *json::parse(R"({"supported":true,"active":false})");
      };
    if (c.pool) f.write_marker("pool_worker_active", "1");
    if (c.intent_start) f.write_marker("compute_user_intent", "1");
    if (c.host) f.launcher.run(c.host);
    auto& compute = f.compute();
    // The hold is set directly, so the row tests the reading alone and not the way a hold comes
    // about.
    compute.hold.update([&](core::Hold& h) { h = c.hold; });
    EXPECT_EQ(compute_node_running(compute), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quelvo::app::commands
