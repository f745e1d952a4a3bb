#pragma once
// Bundle scheduling as its tests drive it: the application of the shell
// tests with the signed-payload state and the asset-sync record set up over
// temporary folders, a manual clock, bundles signed by a test signer (staged
// for the real installer, or written as rows with their files), and a
// scripted launcher and compute control behind the scheduling seams.

#include <quelvo/asset_sync/asset_sync.h>
#include <quelvo/records/json_io.h>
#include <quelvo/testing/envelope_signer.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "commands/asset_sync/asset_sync.h"
#include "commands/cron_runner/cron_runner.h"
#include "commands/shell_test_app.h"
#include "lib/paths.h"

namespace quelvo::app::testing_support {

namespace fsys = std::filesystem;

// What the scripted launcher and compute control answer, and what they saw.
struct Scripted {
  struct Start {
    std::string id, path;
    std::optional<std::string> caps, session;
    std::string caller;
  };
  std::mutex mu;
  std::vector<std::string> running;  // guarded by mu
  std::vector<Start> starts;         // guarded by mu
  std::vector<std::string> stops;    // guarded by mu
  std::vector<std::string> probes;   // guarded by mu: health probes started, by address
  // The launcher's answer to a start: an error text, or whether it was already running.
  std::function<Result<bool, std::string>(const std::string& id)> answer = [](const std::string&) {
    return Result<bool, std::string>(false);
  };
  // Started hosts stay in the running list.
  bool keep_running = true;
  std::optional<json::Value> compute_report;
  bool removed = false, intent_start = true, remote_stop = false, claim_ok = true;
  std::optional<std::string> hold;
  std::atomic<int> announced{0};

  std::vector<std::string> start_ids() {
    std::lock_guard lock(mu);
    std::vector<std::string> ids;
    for (const auto& s : starts) ids.push_back(s.id);
    return ids;
  }
  std::vector<std::string> stop_ids() {
    std::lock_guard lock(mu);
    return stops;
  }
};

class SchedAppTest : public ShellAppTest {
 public:
  void SetUp() override {
    ShellAppTest::SetUp();
    if (IsSkipped()) return;
    app().clock = &test_clock();
    signed_payload::BundleVerificationKey key{};
    std::copy(signer_.public_key().begin(), signer_.public_key().end(), key.begin());
    app().verification_key.fill(std::make_shared<signed_payload::BundleVerificationKey>(key));
    ASSERT_TRUE(signed_payload::init_signed_payload(app().signed_payload, paths::resolve_data_dir(), test_clock()));
    auto seams = std::make_shared<commands::SchedulingSeams>(commands::default_scheduling_seams());
    script_seams(*seams);
    app().scheduling.fill(seams);
    data_ = *paths::resolve_data_dir();
    before_init();
    auto ok = commands::init_asset_sync(app());
    ASSERT_TRUE(ok) << ok.error();
  }

  // Files a test wants in the data folder before the record is set up.
  virtual void before_init() {}

  void TearDown() override {
    // Loops of scheduled bundles hold the application: end them first.
    if (auto cron = app_ ? app_->cron_runner.get() : nullptr) {
      {
        std::lock_guard lock(cron->mu);
        for (auto& [id, t] : cron->tasks) t->cancel->cancel();
      }
      while (cron->loops.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ShellAppTest::TearDown();
  }

  virtual Clock& test_clock() { return clock_; }

  virtual void script_seams(commands::SchedulingSeams& s) {
    auto sc = &scripted_;
    s.start_script_by_id = [sc](App&, const std::string& id, const std::string& path,
                                const std::optional<std::string>& caps, const std::optional<std::string>& session,
                                const std::string& caller) -> Result<std::pair<std::string, bool>, std::string> {
      {
        std::lock_guard lock(sc->mu);
        sc->starts.push_back({id, path, caps, session, caller});
      }
      auto a = sc->answer(id);
      if (!a) return fail(a.error());
      if (!*a && sc->keep_running) {
        std::lock_guard lock(sc->mu);
        sc->running.push_back(id);
      }
      return std::pair{id, *a};
    };
    s.stop_script_by_id = [sc](App&, const std::string& id) {
      std::lock_guard lock(sc->mu);
      sc->stops.push_back(id);
      std::erase(sc->running, id);
    };
    s.stops_asked = [sc](App&, const std::string& id) -> std::uint64_t {
      std::lock_guard lock(sc->mu);
      return static_cast<std::uint64_t>(std::count(sc->stops.begin(), sc->stops.end(), id));
    };
    s.list_running_scripts = [sc](App&) {
      std::lock_guard lock(sc->mu);
      return sc->running;
    };
    s.compute_state_get = [sc](App&) -> Result<json::Value, std::string> {
      if (!sc->compute_report) return fail(std::string("no report"));
      return *sc->compute_report;
    };
    s.pairing_removed = [sc](App&) { return sc->removed; };
    s.user_intent_is_start = [sc](App&) { return sc->intent_start; };
    s.is_remote_stop_pending = [sc](App&) { return sc->remote_stop; };
    s.hold_in_force = [sc](App&) { return sc->hold; };
    s.recheck_runtime_claim = [sc](App&) { return sc->claim_ok; };
    s.announce_runtime_claim = [sc](App&, const std::string&) { sc->announced++; };
    s.start_health_probe = [sc](App&, const fsys::path&, const std::string& url) {
      std::lock_guard lock(sc->mu);
      sc->probes.push_back(url);
    };
    // Crash guards wait for run_spawned(); the manual clock makes their 4 s instant.
    s.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(scripted_.mu);
      spawned_.push_back(std::move(task));
    };
  }

  void run_spawned() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(scripted_.mu);
      tasks.swap(spawned_);
    }
    for (auto& t : tasks) t();
  }

  std::shared_ptr<commands::AssetSyncState> state() { return app().asset_sync.get(); }

  // An installed row with its entry file under bundles/scripts/<id>.
  void add_row(const std::string& id, std::int64_t at, bool auto_start = true,
               std::optional<bool> override_ = std::nullopt, const std::string& caps_extra = "",
               bool with_file = true, records::BundleKind kind = records::BundleKind::node_script,
               std::optional<std::string> schedule = std::nullopt) {
    records::InstalledBundle b;
    b.id = id;
    b.kind = kind;
    b.version = "1.0.0";
    b.payload_hash = "sha256:00";
    b.installed_path = state()->bundles_dir / "scripts" / id;
    b.envelope_nonce = "n-" + id;
    b.capabilities_json = R"({"bundle_id":")" + id +
                          R"(","destination":"scripts","version":"1.0.0","bundle_size_max":1)" + caps_extra + "}";
    b.installed_at = records::Timestamp{at, 0};
    b.auto_start = auto_start;
    b.auto_start_remote_override = override_;
    b.schedule = std::move(schedule);
    ASSERT_TRUE(state()->manifest_store->upsert_installed_bundle(b));
    if (with_file) {
      fsys::create_directories(b.installed_path / "content");
      std::ofstream(b.installed_path / "content" / "index.js") << "1";
      write_deploy_files(b);
    }
  }

  // manifest.json and envelope.json of the deploy `b` names, as the installer leaves them.
  void write_deploy_files(const records::InstalledBundle& b) {
    std::ofstream(b.installed_path / "manifest.json", std::ios::binary) << *records::write_installed_bundle(b, 2);
    testing::EnvelopeFields f;
    f.kind = std::string(records::wire_name(b.kind));
    f.issued_at = test_clock().now() - std::chrono::seconds(60);
    f.expires_at = test_clock().now() + std::chrono::hours(1);
    f.nonce = b.envelope_nonce;
    f.payload_hash = b.payload_hash;
    auto caps = json::parse(b.capabilities_json);
    if (caps) f.capabilities = std::move(*caps);
    std::ofstream(b.installed_path / "envelope.json", std::ios::binary) << signer_.envelope_json(f);
  }

  void clear_rows() {
    auto rows = state()->manifest_store->list_installed_bundles();
    for (const auto& r : *rows) (void)state()->manifest_store->delete_installed_bundle(r.id);
    (void)state()->manifest_store->clear_bundle_crashes(std::nullopt);
    std::error_code ec;
    fsys::remove_all(state()->bundles_dir / "scripts", ec);
  }

  // A signed bundle in .staged/<folder>, its payload hash over its content.
  void stage(const std::string& folder, const std::string& id, const std::string& caps_extra = "",
             const std::string& script = "setInterval(() => {}, 1000);\n", std::string version = "1.0.0",
             std::chrono::seconds valid_for = std::chrono::hours(1)) {
    const fsys::path dir = data_ / ".staged" / folder;
    fsys::create_directories(dir / "content");
    std::ofstream(dir / "content" / "index.js", std::ios::binary) << script;
    testing::EnvelopeFields f;
    auto now = test_clock().now();
    f.issued_at = now - std::chrono::seconds(60);
    f.expires_at = now + valid_for;
    f.nonce = "nonce-" + folder + "-" + std::to_string(nonce_++);
    f.payload_hash = "sha256:" + asset_sync::hash_bundle_content(dir / "content").value_or("");
    f.capabilities = *json::parse(R"({"bundle_id":")" + id + R"(","destination":"scripts","version":")" + version +
                                  R"(","bundle_size_max":1000000)" + caps_extra + "}");
    std::ofstream(dir / "envelope.json", std::ios::binary) << signer_.envelope_json(f);
  }

  // Lines logged since `from` (an index into the capture).
  std::vector<std::string> lines_since(std::size_t from) {
    auto all = capture_->all();
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].message);
    return out;
  }
  std::size_t mark() { return capture_->all().size(); }
  bool logged_since(std::size_t from, const std::string& line) {
    auto l = lines_since(from);
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  ManualClock clock_{ManualClock::WallTime(std::chrono::seconds(1'750'000'000)), true};
  testing::EnvelopeSigner signer_ = testing::EnvelopeSigner::throwaway();
  Scripted scripted_;
  fsys::path data_;
  int nonce_ = 0;
  std::vector<std::function<void()>> spawned_;  // guarded by scripted_.mu
};

}  // namespace quelvo::app::testing_support
