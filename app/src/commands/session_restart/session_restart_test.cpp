// Restarts after a session change, and the model list's publication while
// no manifest reader is bound.
#include "commands/session_restart/session_restart.h"

#include "commands/asset_sync/sched_test_app.h"
#include "core/llm/registry.h"

namespace quelvo::app::testing_support {
namespace {

class SessionRestart : public SchedAppTest {};

TEST_F(SessionRestart, RunningNodeManagersAreStoppedAndOneSweepRuns) {
  // Both node-manager rows are candidates, but the sweep is expected to start only the one added
  // with 200.
  add_row("alpha__node-manager", 100);
  add_row("beta__node-manager", 200);
  // This script runs too, but its id is not a node manager's, so it must not appear among the
  // stops.
  add_row("other", 50, false);
  {
    // The lock ends with the block, so it is not held while the restart below uses the scripted
    // state.
    std::lock_guard lock(scripted_.mu);
    scripted_.running = {"alpha__node-manager", "other", "beta__node-manager"};
  }
  // Taken just before the call, so that the log checks see only lines written after it.
  const auto from = mark();
  commands::note_worker_change(app(), std::string("w1"), std::string("w2"));
  EXPECT_EQ(scripted_.stop_ids(), (std::vector<std::string>{"alpha__node-manager", "beta__node-manager"}));
  EXPECT_EQ(scripted_.start_ids(), std::vector<std::string>{"beta__node-manager"});
  // The count is of bundles stopped, two here, while the next line counts those the sweep started,
  // one.
  EXPECT_TRUE(logged_since(from, "bundle_session: worker changed (w1 → w2); restarting 2 node-manager bundle(s)"));
  EXPECT_TRUE(logged_since(from, "bundle_session: the worker change restarted 1 bundle(s): [\"beta__node-manager\"]"));
}

TEST_F(SessionRestart, NothingRunningAndAGateHoldingItDown) {
  add_row("node-manager", 100);
  auto from = mark();
  // The scripted launcher has been given no running scripts, so this returns early: the row alone
  // causes neither a stop nor a start.
  commands::note_worker_change(app(), std::nullopt, std::string("w2"));
  EXPECT_TRUE(logged_since(from, "bundle_session: worker changed ((none) → w2); no node-manager running, the next "
                                 "start reads the new blob"));
  EXPECT_TRUE(scripted_.start_ids().empty());

  {
    std::lock_guard lock(scripted_.mu);
    scripted_.running = {"node-manager"};
  }
  // With the start intent off the stop still goes ahead, but the sweep may not bring the bundle
  // back, which leads to the warning.
  scripted_.intent_start = false;
  // Marked again so that lines from the first half cannot satisfy the second check.
  from = mark();
  commands::model_registry_restart(app());
  EXPECT_EQ(scripted_.stop_ids(), std::vector<std::string>{"node-manager"});
  EXPECT_TRUE(logged_since(from,
                           "bundle_session: node-manager stopped for the model registry update but the autostart "
                           "sweep started nothing — a gate is holding it down (intent=Stop, removed, consent or the "
                           "crash breaker). It comes back on the next Start."));
}

TEST_F(SessionRestart, TheModelListWithoutAReaderOrAManifest) {
  auto from = mark();
  // No reader has been bound yet, so publishing reports the manifest as unusable and returns
  // false.
  EXPECT_FALSE(core::llm::publish_model_manifest(app()));
  EXPECT_TRUE(logged_since(from, "[models] model manifest unusable (model manifest reader not available in this "
                                 "build); bundles start without `models`"));
  // Binds a reader that succeeds but finds no manifest. Publishing still returns false, but the
  // log line differs: an absent manifest is told apart from an unreadable one.
  app().scheduling.get()->load_model_manifest =
      [](App&) -> Result<std::optional<std::vector<commands::ManifestModel>>, std::string> { return std::nullopt; };
  from = mark();
  EXPECT_FALSE(core::llm::publish_model_manifest(app()));
  EXPECT_TRUE(logged_since(from, "[models] no signed model manifest; bundles start without `models` (only the legacy "
                                 "`llm` tool, no embedder)"));
}

}  // namespace
}  // namespace quelvo::app::testing_support
