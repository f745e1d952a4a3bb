#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "quelvo/base/log.h"
#include "test_support.h"

namespace quelvo::asset_sync {
namespace {

using test::slurp;
using test::write;
namespace stdfs = std::filesystem;

// A manual clock whose sleeps are recorded and may act on the world.
class ScriptedClock final : public Clock {
 public:
  WallTime now() const override { return inner.now(); }
  MonoTime monotonic() const override { return inner.monotonic(); }
  // Records first, then calls on_sleep, then moves the time. The callback therefore gets the
  // number of the current sleep, counted from 1, and acts before the next attempt starts.
  void sleep_for(Duration d) override {
    sleeps.push_back(d);
    if (on_sleep) on_sleep(sleeps.size());
    // No real time passes, but later stamps move: sleeps of 1 s and 2 s turn 20250301T100000 into
    // 20250301T100003.
    inner.advance(d);
  }
  bool wait(Signal& s, Duration d) override { return inner.wait(s, d); }

  ManualClock inner{test::kNow};
  std::vector<Duration> sleeps;
  std::function<void(std::size_t)> on_sleep;
};

// Sorted, because a directory listing has no promised order and the tests compare whole lists.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class DrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installer.bundles_root = dir.path() / "bundles";
    installer.verification_key = bundles.key();
    // The replay log and the manifest store are opened on the same database file, each through its
    // own call.
    installer.replay_log = signed_payload::open_replay_log_at(dir.path() / "tavro_runtime.db").value();
    installer.manifest_store = open_manifest_database(dir.path() / "tavro_runtime.db").value();
    installer.clock = &clock;
    source = LocalBundleSource::create(staging, clock).value();
    installer.source = source;
  }

  std::string installed_script(const std::string& id) {
    return slurp(installer.bundles_root / "scripts" / id / "content" / "index.js");
  }

  // The order of these members matters: staging is built from dir, and destruction runs backwards,
  // so the source and the installer go before the clock they refer to and before the folder is
  // removed.
  test::TempDir dir;
  stdfs::path staging = dir.path() / ".staged";
  test::Bundles bundles;
  ScriptedClock clock;
  Installer installer;
  // The same object as installer.source, kept so that a test can poll it directly.
  std::shared_ptr<LocalBundleSource> source;
};

TEST_F(DrainTest, EmptyStagingFolderDrainsToNothing) {
  // create makes the quarantine folder up front. It is then the only entry in staging, and the
  // drain must not take it for a bundle.
  EXPECT_TRUE(stdfs::is_directory(staging / ".staged-quarantine"));
  auto r = install_with_retry(installer);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
}

TEST_F(DrainTest, BundlesInstallInListingOrderAndOnlyStagedFoldersAreOffered) {
  bundles.stage(staging, "one", "one", "n1", "1");
  bundles.stage(staging, "two", "two", "n2", "2");
  bundles.stage(staging, ".hidden", "hidden", "n3");
  write(staging / "plain-file", "x");
  // This folder has an envelope but no content folder, so the poll passes over it before reading
  // the envelope.
  write(staging / "no-content" / "envelope.json", "{}");
  // The target is a complete bundle, so only the check on the link itself keeps it from being
  // offered a second time.
  stdfs::create_directory_symlink(staging / "one", staging / "linked");

  // The file system decides the order, so the expected order is read from it now, before the drain
  // removes the two folders.
  std::vector<std::string> listed;
  for (const auto& e : stdfs::directory_iterator(staging)) {
    const std::string n = e.path().filename();
    if (n == "one" || n == "two") listed.push_back(n);
  }

  auto r = install_with_retry(installer);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*r)[i].first, listed[i]);
    ASSERT_TRUE(std::holds_alternative<records::InstalledBundle>((*r)[i].second));
  }
  EXPECT_EQ(installed_script("one"), "1");
  EXPECT_EQ(installed_script("two"), "2");
  // Installed bundles are removed from staging, while the skipped entries stay exactly where they
  // were.
  EXPECT_EQ(names_in(staging),
            (std::vector<std::string>{".hidden", ".staged-quarantine", "linked", "no-content", "plain-file"}));
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(DrainTest, RefusedBundlesAreQuarantinedWithTheirReason) {
  bundles.stage(staging, "b", "b", "nb");
  bundles.stage(staging, "a.b", "a.b", "nab");
  // The envelope was already made for the earlier content, so overwriting a file afterwards makes
  // the hashes differ.
  write(staging / "b" / "content" / "index.js", "tampered");  // the hash no longer matches
  write(staging / "a.b" / "content" / "index.js", "tampered too");

  log::Capture capture;
  auto r = install_with_retry(installer);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  const stdfs::path q = staging / ".staged-quarantine";
  // The clock has not moved, so both names carry the start time. The id a.b shows that the part
  // after the dot is kept.
  for (const std::string id : {"b", "a.b"}) {
    const std::string name = id + "-20250301T100000";
    EXPECT_TRUE(stdfs::is_directory(q / name)) << id;
    EXPECT_TRUE(slurp(q / (name + ".reason.txt")).starts_with("payload-hash mismatch: envelope says sha256:")) << id;
    EXPECT_FALSE(stdfs::exists(staging / id));
  }
  EXPECT_TRUE(clock.sleeps.empty());  // not transient: no retries
  EXPECT_FALSE(capture.contains("giving up"));
}

// Names that merely begin with two dots are names, not steps out of the
// content folder; the bundles listed after them still install.
TEST_F(DrainTest, NamesBeginningWithTwoDotsInstallAndTheDrainGoesOn) {
  const stdfs::path content = staging / "dotted" / "content";
  write(content / "index.js", "dotted");
  write(content / "..data" / "a.txt", "a");
  write(content / "..." , "three dots");
  write(content / "sub" / "..x", "x");
  // The envelope is made from the content folder, so all the files have to be in place before this
  // step.
  write(staging / "dotted" / "envelope.json", bundles.envelope_json(content, "dotted", "nd"));
  bundles.stage(staging, "plain", "plain", "np", "plain");

  auto r = install_with_retry(installer);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  for (const auto& [id, outcome] : *r) {
    const auto* e = std::get_if<InstallError>(&outcome);
    // The streamed text is evaluated only when the check fails, that is, when e is not null.
    EXPECT_EQ(e, nullptr) << id << ": " << e->text();
  }
  const stdfs::path installed = installer.bundles_root / "scripts" / "dotted" / "content";
  EXPECT_EQ(slurp(installed / "..data" / "a.txt"), "a");
  EXPECT_EQ(slurp(installed / "..."), "three dots");
  EXPECT_EQ(slurp(installed / "sub" / "..x"), "x");
  EXPECT_EQ(installed_script("plain"), "plain");
}

TEST_F(DrainTest, ASymbolicLinkInContentIsTriedThreeTimesThenQuarantined) {
  bundles.stage(staging, "linky", "linky", "nl");
  // The link is added after staging. The poll still hands the bundle out, with the fault in its
  // layout_error, which is why there is an outcome for it instead of a failed drain.
  stdfs::create_symlink("/etc/passwd", staging / "linky" / "content" / "passwd");

  log::Capture capture;
  auto r = install_with_retry(installer);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  const auto* e = std::get_if<InstallError>(&(*r)[0].second);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->text().starts_with("malformed bundle layout: symlinks not allowed in bundle content: "));
  // Three attempts have two waits between them, and none follows the last one.
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::Duration>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  EXPECT_TRUE(capture.contains("asset-sync: install 'linky' giving up after 3 attempts: malformed bundle layout"));
  // The stamp is the start time plus the 1 s and 2 s waits, and the reason file holds the same
  // text as the returned error.
  EXPECT_EQ(slurp(staging / ".staged-quarantine" / "linky-20250301T100003.reason.txt"), e->text());
}

TEST_F(DrainTest, ATransientFaultHealsOnTheThirdAttempt) {
  bundles.stage(staging, "heal", "heal", "nh", "healed");
  // A plain file where the installer's own staging folder must go.
  write(installer.bundles_root / ".staging", "in the way");
  clock.on_sleep = [&](std::size_t n) {
    if (n == 2) stdfs::remove(installer.bundles_root / ".staging");
  };

  log::Capture capture;
  auto r = install_with_retry(installer);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  ASSERT_TRUE(std::holds_alternative<records::InstalledBundle>((*r)[0].second))
      << std::get<InstallError>((*r)[0].second).text();
  EXPECT_EQ(installed_script("heal"), "healed");
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::Duration>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  const auto warnings = capture.messages("asset_sync");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("asset-sync: transient install error for 'heal' (attempt 1/3): io error: "))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(" \u2014 retrying in 1s")) << warnings[0];
  EXPECT_NE(warnings[1].find("(attempt 2/3)"), std::string::npos);
  EXPECT_TRUE(warnings[1].ends_with("retrying in 2s"));
  EXPECT_FALSE(stdfs::exists(staging / "heal"));

  // Offered again after a restart (killed before its acknowledgement): the
  // envelope of the installed row is installed, and its copy goes.
  bundles.stage(staging, "again", "heal", "nh", "healed");
  auto again = install_with_retry(installer);
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<records::InstalledBundle>((*again)[0].second));
  EXPECT_EQ(std::get<records::InstalledBundle>((*again)[0].second).envelope_nonce, "nh");
  EXPECT_FALSE(stdfs::exists(staging / "again"));
  // Its nonce on another bundle is a replay, and is quarantined.
  bundles.stage(staging, "other", "other", "nh", "healed");
  auto replay = install_with_retry(installer);
  ASSERT_TRUE(replay);
  EXPECT_EQ(std::get<InstallError>((*replay)[0].second).text(),
            "signature verification failed: replay attempt: nonce already used");
}

TEST_F(DrainTest, AnUnreadableEnvelopeEndsTheDrainAndStaysInPlace) {
  write(staging / "bad" / "envelope.json", "{ not json");
  // Without a content folder the poll would skip the entry and never reach the broken envelope.
  stdfs::create_directories(staging / "bad" / "content");
  auto r = install_with_retry(installer);
  // The error comes from the poll itself, not from one bundle's install, so the whole drain fails
  // and nothing is moved to quarantine.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InstallError::Kind::json);
  EXPECT_TRUE(stdfs::exists(staging / "bad"));
  // The claim was released: the next poll sees it again.
  EXPECT_FALSE(source->poll_pending());
}

// Both threads share one installer, and so one source, one clock and one manifest store. How the
// bundles are split between them is left open.
TEST_F(DrainTest, TwoPassesAtOnceInstallEachBundleOnce) {
  constexpr int kBundles = 12;
  for (int i = 0; i < kBundles; ++i) {
    const std::string id = "b" + std::to_string(i);
    bundles.stage(staging, id, id, "n" + std::to_string(i), id);
  }
  std::vector<DrainOutcome> a, b;
  // Each thread fills its own list, and the lists are read only after both joins.
  std::thread t1([&] { a = install_with_retry(installer).value(); });
  std::thread t2([&] { b = install_with_retry(installer).value(); });
  t1.join();
  t2.join();
  std::vector<std::string> ids;
  for (const auto* list : {&a, &b})
    for (const auto& [id, result] : *list) {
      EXPECT_TRUE(std::holds_alternative<records::InstalledBundle>(result))
          << id << ": " << std::get<InstallError>(result).text();
      ids.push_back(id);
    }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kBundles));
  // Twelve ids with no equal neighbours after sorting means that no bundle was handed out twice.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // A bundle installed by both passes would have its second copy refused as a replay and would
  // turn up here.
  EXPECT_TRUE(stdfs::is_empty(staging / ".staged-quarantine"));
  EXPECT_EQ(installer.manifest_store->list_installed_bundles()->size(), static_cast<std::size_t>(kBundles));
}

}  // namespace
}  // namespace quelvo::asset_sync
