/*
 * Drives the model commands by name against a local model hub, with a real data folder and
 * manifests signed by a throwaway key. The fixture replaces the publish and restart seams with
 * recorders, so the tests can check which of them ran and in what order. Initialisation is left to
 * each test, because the manifest files have to be placed before it where their discovery matters.
 * Downloads run on their own thread, so tests poll the status or the recorded calls before they
 * compare anything. The last test skips the app and works on a temporary folder.
 */
#include "commands/model_weights.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/shell_test_app.h"
#include "quelvo/testing/model_hub.h"
#include "quelvo/testing/model_manifest.h"

namespace quelvo::app::commands {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using quelvo::testing::ManifestModel;
using quelvo::testing::Reply;

const char kRev[] = "0123456789abcdef0123456789abcdef01234567";
const char kRepo[] = "quelvo-test/tiny";

// A repeatable pattern that differs by seed, so one model's file can't pass for another's. With
// seed 1 the first bytes are 1 and 8, and at index 36 the sum is 253, which wraps to 0.
std::string bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) % 253);
  return s;
}

class ModelWeightsTest : public testing_support::ShellAppTest {
 protected:
  void SetUp() override {
    ShellAppTest::SetUp();
    if (IsSkipped()) return;
    bind_model_weights(*dispatcher_);
    auto hub = quelvo::testing::ModelHub::start();
    ASSERT_TRUE(hub) << hub.error();
    hub_ = std::move(*hub);
    ::setenv("QUELVO_MODEL_ENDPOINT", hub_->endpoint().c_str(), 1);
    ::setenv("QUELVO_RESOURCE_DIR", (root_ / "resources").c_str(), 1);
    // The folder exists but holds no manifest, so a test starts without a packaged one unless it
    // places it.
    stdfs::create_directories(root_ / "resources");
    auto key = std::make_shared<signed_payload::BundleVerificationKey>();
    // The signer's public key goes into the app, where it is preferred to the built-in key;
    // without it the throwaway signatures would be rejected.
    std::copy(signer_.public_key().begin(), signer_.public_key().end(), key->begin());
    app().verification_key.fill(key);
    app().seams().publish_model_manifest = [this](App&) {
      record("publish");
      // The answer decides whether the code under test thinks the published list changed, and so
      // whether a restart follows.
      return publish_answer_.load();
    };
    app().seams().model_registry_restart = [this](App&) { record("registry restart"); };
    app().seams().restart_after_session_change = [this](App&, const std::string& cause, const std::string& event) {
      record("restart: " + cause + " / " + event);
    };
    // The sizes run from 150000 to 150004 bytes, so a total in the status tells which model it
    // belongs to: 150002 is model-2.
    for (int i = 0; i < 5; ++i) {
      ManifestModel m{"model-" + std::to_string(i), kRepo, kRev, "m" + std::to_string(i) + ".gguf",
                      bytes(150'000 + static_cast<std::size_t>(i), static_cast<char>(i)), std::nullopt};
      hub_->add_file(m.repo, m.revision, m.filename, m.content);
      models_.push_back(std::move(m));
    }
  }
  void TearDown() override {
    // With no hub the set-up was skipped or failed early, so there is no run to stop and the app
    // may not be usable.
    if (hub_) {
      // A run still going must end before the app goes.
      (void)models_download_cancel(app());
      wait_until([&] { return !status_running(); });
    }
    ::unsetenv("QUELVO_MODEL_ENDPOINT");
    ::unsetenv("QUELVO_RESOURCE_DIR");
    // The hub goes after the wait, as a worker could still be talking to it before.
    hub_.reset();
    ShellAppTest::TearDown();
  }

  // Called from the download thread and the runtime as well as the test's own thread, hence the
  // lock.
  void record(std::string what) {
    std::lock_guard lock(calls_mu_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(calls_mu_);
    return calls_;
  }
  // An error counts as not running, so the wait in TearDown also ends in tests that never
  // initialised the state.
  bool status_running() {
    auto s = models_download_status(app());
    return s && s->running;
  }
  // There is no time limit, so wait only for something that has to come about.
  template <class F>
  static void wait_until(F f) {
    while (!f()) std::this_thread::sleep_for(5ms);
  }
  stdfs::path data() const { return root_ / "data" / "com.quelvo.app"; }
  stdfs::path models() const { return data() / "models"; }
  // The path decides the role of the file: under data() it is the operator's manifest, under the
  // resources folder the packaged one.
  void place_manifest(const stdfs::path& p, std::vector<ManifestModel> list) {
    stdfs::create_directories(p.parent_path());
    auto caps = quelvo::testing::manifest_capabilities(list);
    std::ofstream(p) << quelvo::testing::manifest_envelope_json(signer_, quelvo::testing::manifest_fields(caps), 2);
  }
  json::Value status_json() { return *json::parse(call_text("models_download_status")); }

  quelvo::testing::EnvelopeSigner signer_ = quelvo::testing::EnvelopeSigner::throwaway();
  std::unique_ptr<quelvo::testing::ModelHub> hub_;
  std::vector<ManifestModel> models_;
  // Atomic because the download thread reads it while the test may set it.
  std::atomic<bool> publish_answer_{true};
  std::mutex calls_mu_;
  std::vector<std::string> calls_;
};

TEST_F(ModelWeightsTest, CommandsBeforeSetUpAnswerNotInitialised) {
  // The test leaves out model_weights_init, which is what makes the five calls fail.
  for (const char* name :
       {"models_overview", "models_download_start", "models_download_status", "models_download_cancel", "models_reclaim"}) {
    EXPECT_EQ(call_text(name), "error: model-weights state not initialised") << name;
  }
}

TEST_F(ModelWeightsTest, SetUpLogsAndTheStatusStartsIdle) {
  ASSERT_TRUE(model_weights_init(app()));
  EXPECT_TRUE(stdfs::is_directory(models()));
  EXPECT_TRUE(capture_->has(log::Level::info, "model weights initialised at " + models().string()));
  EXPECT_TRUE(capture_->has(log::Level::warn, "no model manifest in package; only an operator-placed file at " +
                                                  (data() / "model-manifest.json").string() + " will work"));
  ASSERT_TRUE(model_weights_init(app()));  // a second call changes nothing
  EXPECT_EQ(call_text("models_download_status"),
            R"({"running":false,"current_model":null,"current_downloaded":0,"current_total":0,"completed":[],)"
            R"("error":null,"error_code":null,"error_retryable":false})");
  // A cancel with no run going is accepted. The start after it fails for want of a manifest, not
  // because of the cancel.
  EXPECT_EQ(call_text("models_download_cancel"), "null");
  // No manifest anywhere.
  EXPECT_EQ(call_text("models_download_start"), "error: no signed model manifest is present");
  auto o = *json::parse(call_text("models_overview"));
  EXPECT_FALSE(o.find("manifest_present")->as_bool());
  // A manifest that is absent isn't an error: the overview reports no error text and no plan.
  EXPECT_TRUE(o.find("manifest_error")->is_null());
  EXPECT_TRUE(o.find("plan")->is_null());
  EXPECT_EQ(o.find("models_dir")->as_string(), models().string());
  EXPECT_EQ(o.find("bytes_on_disk")->as_number().as_u64(), 0u);
}

TEST_F(ModelWeightsTest, RunDownloadsEveryModelAndPublishesEach) {
  // Placed before initialisation, since the packaged path is looked up only then and kept in the
  // state.
  place_manifest(root_ / "resources" / "model-manifest.json", {models_[0], models_[1]});
  ASSERT_TRUE(model_weights_init(app()));
  EXPECT_TRUE(capture_->has(log::Level::info, "model manifest shipped in package: " +
                                                  (root_ / "resources" / "model-manifest.json").string()));
  EXPECT_EQ(call_text("models_download_start"), "null");
  wait_until([&] { return !status_running(); });
  auto s = status_json();
  EXPECT_EQ(json::write(*s.find("completed")), R"(["model-0","model-1"])");
  EXPECT_TRUE(s.find("error")->is_null());
  // The counts of the last model stay in place after the run, although current_model is cleared.
  EXPECT_EQ(s.find("current_downloaded")->as_number().as_u64(), models_[1].content.size());
  EXPECT_EQ(s.find("current_total")->as_number().as_u64(), models_[1].content.size());
  for (int i : {0, 1}) {
    std::ifstream in(models() / models_[i].model_id / kRev / models_[i].filename, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), models_[i].content);
  }
  // Running turns false before the restart is handed to the runtime, so the recorded calls need a
  // wait of their own: two publishes and one restart make three.
  wait_until([&] { return calls().size() == 3; });
  EXPECT_EQ(calls(), (std::vector<std::string>{"publish", "publish", "registry restart"}));

  // The overview's plan shows both installed.
  auto o = *json::parse(call_text("models_overview"));
  EXPECT_TRUE(o.find("manifest_present")->as_bool());
  EXPECT_EQ(o.find("plan")->find("bytes_to_download")->as_number().as_u64(), 0u);
  // Two model folders are listed, which also shows that the folder for partial files isn't taken
  // for a model.
  EXPECT_EQ(o.find("usage")->items().size(), 2u);

  // Everything installed: a new run ends at once, each entry published again.
  EXPECT_EQ(call_text("models_download_start"), "null");
  wait_until([&] { return !status_running(); });
  // The list holds two names and not four because each start begins with a fresh status.
  EXPECT_EQ(json::write(*status_json().find("completed")), R"(["model-0","model-1"])");
}

TEST_F(ModelWeightsTest, CancelDuringTheThirdOfFiveKeepsItsBytesAndTheNextStartResumes) {
  place_manifest(data() / "model-manifest.json", models_);
  ASSERT_TRUE(model_weights_init(app()));
  // Publishing now reports no change, so no restart may follow even though models get installed.
  publish_answer_ = false;
  const std::string third = "/" + std::string(kRepo) + "/resolve/" + kRev + "/m2.gguf";
  std::atomic<int> third_resolves{0};
  // The first resolve of the third file passes, and its download is cut after 60000 bytes. The
  // worker then resolves again and gets the 429, which puts it into a long wait. The hook refers
  // to locals of this test, so it's taken out below before the final run.
  hub_->set_hook([&](const quelvo::testing::HubHit& hit, bool resolve_port) -> std::optional<Reply> {
    if (resolve_port && hit.path == third && third_resolves++ > 0) return Reply{429};  // a 301 s wait
    if (!resolve_port && hit.path.ends_with("/m2.gguf") && !hit.range) {
      Reply cut{200};
      cut.body = models_[2].content;
      cut.cut_after = 60'000;
      return cut;
    }
    return std::nullopt;
  });
  EXPECT_EQ(call_text("models_download_start"), "null");
  // The second resolve means the cut download is over and the worker is waiting or about to, so
  // the calls below meet a run that can't finish by itself.
  wait_until([&] { return third_resolves.load() >= 2; });
  EXPECT_EQ(call_text("models_download_start"), "error: a model download is already running");
  EXPECT_EQ(call_text("models_reclaim"), "error: stop the download before reclaiming disk");
  EXPECT_EQ(call_text("models_download_cancel"), "null");
  // This ends soon only because the cancel also wakes the waiting download; a flag alone would not
  // be seen until the long wait was over.
  wait_until([&] { return !status_running(); });
  auto s = status_json();
  // The total of 150002 is that of model-2, and the 60000 bytes got before the cut remain visible.
  // A cancel is reported like a failure, with its own code.
  EXPECT_EQ(json::write(s),
            R"({"running":false,"current_model":null,"current_downloaded":60000,"current_total":150002,)"
            R"("completed":["model-0","model-1"],"error":"model-2: cancelled","error_code":"cancelled",)"
            R"("error_retryable":false})");
  // The partial file outlives the cancel; the next start builds on it.
  EXPECT_EQ(stdfs::file_size(models() / ".incoming" / "model-2" / kRev / "m2.gguf.part"), 60'000u);
  // The run stopped at the third model, so the fourth was not begun.
  EXPECT_FALSE(stdfs::exists(models() / "model-3"));
  // Nothing changed the published list: no restart.
  EXPECT_EQ(calls(), (std::vector<std::string>{"publish", "publish"}));

  hub_->set_hook({});
  EXPECT_EQ(call_text("models_download_start"), "null");
  wait_until([&] { return !status_running(); });
  // The first two models appear again because installed entries also count as completed in a new
  // run, and the old error was cleared at the start.
  EXPECT_EQ(json::write(*status_json().find("completed")), R"(["model-0","model-1","model-2","model-3","model-4"])");
  bool resumed = false;
  for (const auto& hit : hub_->download_hits()) {
    // Byte positions count from 0, so with 60000 bytes on disk (0 to 59999) the first one missing
    // is 60000.
    if (hit.path.ends_with("/m2.gguf") && hit.range == "bytes=60000-") resumed = true;
  }
  EXPECT_TRUE(resumed);
}

TEST_F(ModelWeightsTest, ReclaimEmptiesTheFolderAndPublishes) {
  ASSERT_TRUE(model_weights_init(app()));
  stdfs::create_directories(models() / "a" / "r1");
  std::ofstream(models() / "a" / "r1" / "f") << std::string(400, 'x');
  stdfs::create_directories(models() / ".incoming" / "b");
  std::ofstream(models() / ".incoming" / "b" / "p.part") << std::string(100, 'y');
  // 400 bytes in a model folder and 100 in a partial file: partial downloads are counted and
  // removed too.
  EXPECT_EQ(call_text("models_reclaim"), "500");
  EXPECT_TRUE(stdfs::is_directory(models()));
  EXPECT_TRUE(stdfs::is_empty(models()));
  EXPECT_TRUE(capture_->has(log::Level::info, "reclaimed 500 bytes of model weights"));
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "publish", "restart: the model registry update / model weights updated session.models"}));
  // A missing folder: 0, and it exists again.
  stdfs::remove_all(models());
  // With no change reported the second reclaim still publishes but doesn't restart, so the two
  // earlier calls become three.
  publish_answer_ = false;
  EXPECT_EQ(call_text("models_reclaim"), "0");
  EXPECT_TRUE(stdfs::is_directory(models()));
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(ModelWeightsTest, BadOperatorFileWinsOverAGoodPackagedOne) {
  place_manifest(root_ / "resources" / "model-manifest.json", {models_[0]});
  stdfs::create_directories(data());
  // A lone brace isn't complete JSON. The broken file must give an error and not a silent fall
  // back to the good packaged one.
  std::ofstream(data() / "model-manifest.json") << "{";
  ASSERT_TRUE(model_weights_init(app()));
  auto start = call_text("models_download_start");
  EXPECT_TRUE(start.starts_with("error: malformed manifest envelope: ")) << start;
  auto o = *json::parse(call_text("models_overview"));
  EXPECT_FALSE(o.find("manifest_present")->as_bool());
  // The start and the overview give the same text, one as its error and the other as a field of a
  // successful answer.
  EXPECT_EQ("error: " + o.find("manifest_error")->as_string(), start);
  EXPECT_TRUE(o.find("plan")->is_null());
  EXPECT_TRUE(capture_->has(log::Level::warn, "model manifest rejected: " + o.find("manifest_error")->as_string()));
  // load_model_manifest looks again: with the operator's file gone, the packaged one.
  stdfs::remove(data() / "model-manifest.json");
  auto m = load_model_manifest(app());
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->models[0].model_id, "model-0");
}

TEST_F(ModelWeightsTest, FailedEntryEndsTheRunWithItsCode) {
  // The entry names a file the hub was never given, so the lookup fails. It stands between two
  // good models to show that the one before is kept and the one after isn't tried.
  ManifestModel missing = models_[1];
  missing.filename = "absent.gguf";
  place_manifest(data() / "model-manifest.json", {models_[0], missing, models_[2]});
  ASSERT_TRUE(model_weights_init(app()));
  EXPECT_EQ(call_text("models_download_start"), "null");
  wait_until([&] { return !status_running(); });
  auto s = status_json();
  EXPECT_EQ(json::write(*s.find("completed")), R"(["model-0"])");
  EXPECT_EQ(s.find("error_code")->as_string(), "file_not_found");
  // A missing file is reported as not worth retrying, which the page can tell from this flag.
  EXPECT_FALSE(s.find("error_retryable")->as_bool());
  EXPECT_TRUE(s.find("error")->as_string().starts_with("model-1: file not found at pinned revision: "));
  // model-0 changed the list, so the failure still restarts.
  wait_until([&] { return calls().size() == 2; });
  EXPECT_EQ(calls(), (std::vector<std::string>{"publish", "registry restart"}));
}

// Inventory on a folder of its own.
TEST(ModelInventory, PlanUsageAndSizes) {
  // The process id keeps parallel runs of the test apart, and the removal clears what an earlier
  // run with the same id may have left.
  stdfs::path dir = stdfs::temp_directory_path() / ("inventory-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  model_fetch::ModelEntry a{"a", "o/n", kRev, "a.gguf", std::string(64, 'a'), 100, std::nullopt};
  model_fetch::ModelEntry b{"b", "o/n", kRev, "b.gguf", std::string(64, 'b'), 300, std::string("Bee")};
  // The folder doesn't exist at this point, and both calls must treat that as empty.
  EXPECT_TRUE(model_usage(dir).empty());
  EXPECT_EQ(models_bytes_on_disk(dir), 0u);
  stdfs::create_directories(model_fetch::model_path(dir, a).parent_path());
  std::ofstream(model_fetch::model_path(dir, a)) << std::string(100, 'x');
  stdfs::create_directories(model_fetch::model_partial_path(dir, b).parent_path());
  std::ofstream(model_fetch::model_partial_path(dir, b)) << std::string(120, 'y');
  // Created in reverse order, to go with the check below that revisions come back sorted.
  stdfs::create_directories(dir / "b" / "zz");
  stdfs::create_directories(dir / "b" / "aa");
  // A file directly in the folder belongs to no model: it's missing from the usage but adds its 5
  // bytes to the total.
  std::ofstream(dir / "loose-file") << "12345";
  stdfs::path big = dir.string() + "-big";
  stdfs::create_directories(big);
  std::ofstream(big / "blob") << std::string(10'000, 'z');
  // The target lies outside the folder and holds 10000 bytes, so following the link while
  // measuring or deleting would be noticed.
  stdfs::create_directory_symlink(big, dir / "b" / "link");

  auto plan = model_plan(dir, model_fetch::ModelManifest{1, {a, b}});
  ASSERT_EQ(plan.items.size(), 2u);
  EXPECT_TRUE(plan.items[0].installed);
  EXPECT_EQ(plan.items[0].resumable_bytes, 0u);
  EXPECT_EQ(plan.items[0].label, "a");
  EXPECT_FALSE(plan.items[1].installed);
  EXPECT_EQ(plan.items[1].resumable_bytes, 120u);
  EXPECT_EQ(plan.items[1].label, "Bee");
  EXPECT_EQ(plan.total_bytes, 400u);
  // 400 bytes in all, less the 100 installed and the 120 already in the partial file, leaves 180.
  EXPECT_EQ(plan.bytes_to_download, 180u);

  auto usage = model_usage(dir);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].model_id, "a");
  EXPECT_EQ(usage[0].size_bytes, 100u);
  EXPECT_EQ(usage[1].model_id, "b");
  // The link to a folder is listed as a revision folder (links followed) but
  // its size is only the link's own.
  EXPECT_EQ(usage[1].revisions, (std::vector<std::string>{"aa", "link", "zz"}));
  // A symbolic link's own size is the length of the path it stores, so the expected value depends
  // on where the temporary folder is.
  const auto link_size = stdfs::symlink_status(dir / "b" / "link").type() == stdfs::file_type::symlink
                             ? static_cast<std::uint64_t>(big.string().size())
                             : 0u;
  EXPECT_EQ(usage[1].size_bytes, link_size);
  // The installed file, the partial file, the loose file and the link, in that order. The usage
  // list above leaves out the partial and the loose one.
  EXPECT_EQ(models_bytes_on_disk(dir), 100u + 120u + 5u + link_size);

  // The wrong length is not installed.
  a.size_bytes = 99;
  EXPECT_FALSE(model_plan(dir, model_fetch::ModelManifest{1, {a}}).items[0].installed);

  auto reclaimed = reclaim_dir(dir);
  ASSERT_TRUE(reclaimed);
  EXPECT_EQ(*reclaimed, 100u + 120u + 5u + link_size);
  EXPECT_TRUE(stdfs::is_empty(dir));
  // Removing the folder took away the link but not the files it pointed to.
  EXPECT_TRUE(stdfs::exists(big / "blob"));
  stdfs::remove_all(dir);
  stdfs::remove_all(big);
}

}  // namespace
}  // namespace quelvo::app::commands
