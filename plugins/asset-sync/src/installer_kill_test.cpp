// Installs, rollbacks and removals killed at the moments between their
// renames and their row, then the next start: what runs is the deploy the
// row names, and an envelope whose install never reached its row installs.
#include <gtest/gtest.h>

#include "quelvo/base/atomic_file.h"
#include "quelvo/records/json_io.h"
#include "test_support.h"

namespace quelvo::asset_sync {
namespace {

using records::BundleKind;
using test::KillMoment;
using test::slurp;
namespace stdfs = std::filesystem;

class KilledInstall : public ::testing::Test {
 protected:
  // Connections of their own: the child must not use the parent's.
  Installer open() {
    Installer in;
    in.bundles_root = root;
    in.verification_key = bundles.key();
    in.replay_log = signed_payload::open_replay_log_at(db_file).value();
    in.manifest_store = open_manifest_database(db_file).value();
    in.clock = &clock;
    return in;
  }

  // A staged bundle of `id` whose index.js says `script`.
  StagedBundle staged(const std::string& id, const std::string& nonce, const std::string& script) {
    const stdfs::path content = dir.path() / "staged" / nonce / "content";
    test::write(content / "index.js", script);
    return bundles.staged(content, id, nonce);
  }

  void install(const StagedBundle& s) {
    Installer in = open();
    auto r = install_bundle(in, s);
    ASSERT_TRUE(r) << r.error().text();
  }

  // The next start, as the application's does it before any install.
  std::vector<UnsettledBundle> start() {
    auto store = open_manifest_database(db_file).value();
    return settle_installed_folders(root, *store);
  }

  std::optional<records::InstalledBundle> row(const std::string& id) {
    return open_manifest_database(db_file).value()->get_installed_bundle(id).value();
  }

  stdfs::path scripts() const { return root / "scripts"; }

  test::TempDir dir;
  stdfs::path db_file = dir.path() / "tavro_runtime.db";
  stdfs::path root = dir.path() / "bundles";
  test::Bundles bundles;
  ManualClock clock{test::kNow};
};

TEST_F(KilledInstall, TheRowsVersionStandsAndTheKilledEnvelopeInstallsAfterwards) {
  struct Case {
    const char* name;
    int before;  // versions installed before the killed install (nonces k1, k2, ...)
    KillMoment moment;
  };
  const Case cases[] = {
      {"between the swap and its row", 2, {"/.staging/app", "/scripts/app", true}},
      {"between the swap's two renames", 2, {"/scripts/app", "/scripts/app.backup", true}},
      {"the backup before it held aside", 2, {"/scripts/app.backup", "/.staging/app.backup", true}},
      {"an upgrade of one version", 1, {"/.staging/app", "/scripts/app", true}},
      {"a first install, between its folder and its row", 0, {"/.staging/app", "/scripts/app", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root);
    stdfs::remove(db_file);
    for (int v = 1; v <= c.before; ++v) install(staged("app", "k" + std::to_string(v), "v" + std::to_string(v)));
    const StagedBundle killed = staged("app", "killed", "new");
    ASSERT_TRUE(test::killed_at(c.moment, [&] {
      Installer in = open();
      (void)install_bundle(in, killed);
    })) << "the install never reached that moment";

    EXPECT_TRUE(start().empty());
    auto r = row("app");
    if (c.before == 0) {
      EXPECT_FALSE(r);
      EXPECT_FALSE(stdfs::exists(scripts() / "app")) << "a folder no row names is left to run";
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->envelope_nonce, "k" + std::to_string(c.before));
      EXPECT_EQ(installed_folder_mismatch(scripts() / "app", *r), std::nullopt);
      EXPECT_EQ(slurp(scripts() / "app" / "content" / "index.js"), "v" + std::to_string(c.before));
      if (c.before >= 2) {
        EXPECT_EQ(slurp(scripts() / "app.backup" / "content" / "index.js"), "v" + std::to_string(c.before - 1))
            << "the version a rollback restores";
      }
    }

    // The network sends the deploy again: its nonce never reached a row.
    Installer in = open();
    auto again = install_bundle(in, killed);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(slurp(scripts() / "app" / "content" / "index.js"), "new");
    EXPECT_EQ(row("app")->envelope_nonce, "killed");
  }
}

TEST_F(KilledInstall, ARollbackCutShortLeavesTheRowsVersion) {
  install(staged("app", "k1", "v1"));
  install(staged("app", "k2", "v2"));
  ASSERT_TRUE(test::killed_at(KillMoment{"/scripts/app.backup", "/scripts/app", true}, [&] {
    Installer in = open();
    (void)rollback_to_backup(in, BundleKind::node_script, "app");
  }));
  EXPECT_TRUE(start().empty());
  auto r = row("app");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->envelope_nonce, "k2");
  EXPECT_EQ(installed_folder_mismatch(scripts() / "app", *r), std::nullopt);
  EXPECT_EQ(slurp(scripts() / "app" / "content" / "index.js"), "v2");
  EXPECT_EQ(slurp(scripts() / "app.backup" / "content" / "index.js"), "v1");
  EXPECT_FALSE(stdfs::exists(scripts() / "app.broken"));
  // And the rollback, asked again, goes through.
  Installer in = open();
  auto rb = rollback_to_backup(in, BundleKind::node_script, "app");
  ASSERT_TRUE(rb && *rb);
  EXPECT_EQ(slurp(scripts() / "app" / "content" / "index.js"), "v1");
}

TEST_F(KilledInstall, AFolderNoKeptVersionMatchesIsRefusedWithItsReason) {
  install(staged("app", "k1", "v1"));
  // Another deploy's files under the row's name, and no backup of the row's.
  const stdfs::path other = dir.path() / "other";
  stdfs::create_directories(other);
  Installer in = open();
  in.bundles_root = other;
  in.replay_log = signed_payload::open_replay_log_at(other / "runtime.db").value();
  in.manifest_store = open_manifest_database(other / "runtime.db").value();
  ASSERT_TRUE(install_bundle(in, staged("app", "k9", "v9")));
  stdfs::remove(scripts() / "app" / "manifest.json");
  stdfs::copy_file(other / "scripts" / "app" / "manifest.json", scripts() / "app" / "manifest.json");
  auto unsettled = start();
  ASSERT_EQ(unsettled.size(), 1u);
  EXPECT_EQ(unsettled[0].id, "app");
  EXPECT_EQ(unsettled[0].reason, "its manifest.json is the deploy of nonce k9, the row's is k1");
}

TEST_F(KilledInstall, TheSameEnvelopeSentAgainIsAnsweredWithItsRow) {
  const StagedBundle first = staged("app", "k1", "v1");
  install(first);
  Installer in = open();
  auto again = install_bundle(in, first);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->envelope_nonce, "k1");
  EXPECT_FALSE(stdfs::exists(scripts() / "app.backup")) << "answered, not installed twice";

  // Its nonce under another bundle, or once a later deploy replaced it, is a replay.
  install(staged("app", "k2", "v2"));
  for (const StagedBundle& s : {first, staged("other", "k2", "x")}) {
    auto replay = install_bundle(in, s);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().text(), "signature verification failed: replay attempt: nonce already used");
  }
}

TEST_F(KilledInstall, ARemovalCutShortIsFinishedAtTheNextStart) {
  struct Case {
    const char* name;
    KillMoment moment;
  };
  const Case cases[] = {
      {"after the row, before the folder is set aside", {"/scripts/app", "/.removing/app", false}},
      {"after the folder is set aside, before it is removed", {"/scripts/app", "/.removing/app", true}},
      {"after the backup is set aside", {"/scripts/app.backup", "/.removing/app.backup", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root);
    stdfs::remove(db_file);
    install(staged("app", "k1", "v1"));
    install(staged("app", "k2", "v2"));
    install(staged("keep", "k3", "kept"));
    ASSERT_TRUE(test::killed_at(c.moment, [&] {
      auto store = open_manifest_database(db_file).value();
      (void)remove_installed_bundle(root, *store, "app");
    }));
    EXPECT_FALSE(row("app")) << "the row goes first";
    EXPECT_TRUE(start().empty());
    EXPECT_FALSE(stdfs::exists(scripts() / "app"));
    EXPECT_FALSE(stdfs::exists(scripts() / "app.backup")) << "a rollback would bring the removed bundle back";
    EXPECT_TRUE(!stdfs::exists(root / ".removing") || stdfs::is_empty(root / ".removing"));
    EXPECT_EQ(slurp(scripts() / "keep" / "content" / "index.js"), "kept");
    EXPECT_TRUE(row("keep"));
  }
}

}  // namespace
}  // namespace quelvo::asset_sync
