// The installer killed at random moments while it installs one version of a
// bundle after another: the bundle the manifest row names is whole in its
// folder, and nothing of that folder waits in the page cache, so a power cut
// after the row could not leave it with empty files.
#include <gtest/gtest.h>

#include <iostream>

#include "quelvo/base/atomic_file.h"
#include "quelvo/records/bundles.h"
#include "quelvo/records/json_io.h"
#include "quelvo/signed_payload/replay_log.h"
#include "quelvo/testing/crash_expect.h"
#include "test_support.h"

namespace quelvo::asset_sync {
namespace {

namespace stdfs = std::filesystem;

std::string nonce_of(int round, std::uint64_t i) { return "r" + std::to_string(round) + "-" + std::to_string(i); }

TEST(CrashConsistency, AnInstalledBundleIsOnTheDiskBeforeItsRow) {
  test::TempDir dir;
  const stdfs::path db_file = dir.path() / "tavro_runtime.db";
  const stdfs::path bundles_root = dir.path() / "bundles";
  test::Bundles bundles;

  auto report = testing::crash_loop(
      "installed bundle and its row",
      testing::CrashOptions{testing::crash_rounds(), std::chrono::microseconds(100'000), 0},
      [&](int round, testing::Acks& acks) {
        ManualClock clock{test::kNow};
        Installer installer;
        installer.bundles_root = bundles_root;
        installer.verification_key = bundles.key();
        auto log = signed_payload::open_replay_log_at(db_file);
        if (!log) acks.fault("replay log: " + log.error().text());
        installer.replay_log = std::move(*log);
        auto store = open_manifest_database(db_file);
        if (!store) acks.fault("manifest store: " + store.error().text());
        installer.manifest_store = std::move(*store);
        installer.clock = &clock;
        acks.ready();
        for (std::uint64_t i = 0;; ++i) {
          const std::string nonce = nonce_of(round, i);
          const stdfs::path content = dir.path() / "staged" / nonce / "content";
          test::write(content / "index.js", "console.log('" + nonce + "');\n");
          test::write(content / "assets" / "data.bin", std::string(48 * 1024 + i, static_cast<char>('a' + i % 26)));
          auto r = install_bundle(installer, bundles.staged(content, "app", nonce));
          if (!r) acks.fault(nonce + ": " + r.error().text());
          std::error_code ec;
          stdfs::remove_all(content.parent_path(), ec);
          acks.ack(std::to_string(i));
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        testing::CrashVerdict v;
        auto store = open_manifest_database(db_file);
        if (!store) {
          v.unreadable = true;
          v.detail = "manifest store: " + store.error().text();
          return v;
        }
        auto row = (*store)->get_installed_bundle("app");
        if (!row || !*row) {
          if (!acked.empty()) {
            ++v.lost;
            v.detail = "no row after an acknowledged install";
          }
          return v;
        }
        stdfs::path folder = (*row)->installed_path;
        // Killed between the swap's two renames: the row's version is still
        // in the backup, under the name a rollback takes it from.
        if (!stdfs::exists(folder)) folder += std::string(kBackupSuffix);
        if (!acked.empty()) {
          const std::string last = nonce_of(round, std::stoull(acked.back()));
          const std::string& named = (*row)->envelope_nonce;
          // The row names the last acknowledged version, or the one after it.
          if (!named.starts_with("r" + std::to_string(round) + "-") ||
              std::stoull(named.substr(named.find('-') + 1)) < std::stoull(acked.back())) {
            ++v.lost;
            v.detail = "the row names " + named + ", older than " + last;
          }
        }
        auto manifest = fs::read_file(folder / std::string(kManifestFile));
        auto hash = hash_bundle_content(folder / "content");
        bool whole = false;
        if (manifest && hash) {
          auto written = records::read_installed_bundle(*manifest);
          whole = written && written->payload_hash == "sha256:" + *hash;
        }
        if (!whole) {
          v.unreadable = true;
          v.detail += " the installed folder is not whole";
        }
        for (const auto& e : stdfs::recursive_directory_iterator(folder)) {
          if (!e.is_regular_file()) continue;
          if (auto pages = testing::unsynced_pages(e.path()); pages && *pages > 0) {
            ++v.lost;
            v.detail += " " + e.path().lexically_relative(folder).native() + " is not flushed to the disk";
          }
        }
        return v;
      });
  testing::expect_clean(report);
}

}  // namespace
}  // namespace quelvo::asset_sync
