// The installer killed at random moments while it installs one version of a
// bundle after another: the bundle the manifest row names is whole in its
// folder, and nothing of that folder waits in the page cache, so a power cut
// after the row could not leave it with empty files or without its name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>

#include "quelvo/base/atomic_file.h"
#include "quelvo/records/bundles.h"
#include "quelvo/records/json_io.h"
#include "quelvo/signed_payload/replay_log.h"
#include "quelvo/testing/crash_expect.h"
#include "test_support.h"

// The writer's flushes and the folders it makes, one line each in program
// order, for the check to read after the kill: "F <inode> <mtime ns>" for a
// flush, "M <inode> <parent's inode>" for a folder made. A kill keeps what
// the page cache holds, so only such a record shows a missing flush, on a
// kernel without cachestat(2) too, and for folders, which it never sees.
namespace {
int g_record = -1;  // the writer's child's only

void record_flush(int fd) {
  struct stat st{};
  if (g_record < 0 || ::fstat(fd, &st) != 0) return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "F %llu %lld\n", static_cast<unsigned long long>(st.st_ino),
                              static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec);
  (void)!::write(g_record, line, static_cast<std::size_t>(n));
}

void record_mkdir(const char* path) {
  const std::filesystem::path made(path);
  const std::filesystem::path parent = made.has_parent_path() ? made.parent_path() : ".";
  struct stat self{}, up{};
  if (g_record < 0 || ::stat(path, &self) != 0 || ::stat(parent.c_str(), &up) != 0) return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "M %llu %llu\n", static_cast<unsigned long long>(self.st_ino),
                              static_cast<unsigned long long>(up.st_ino));
  (void)!::write(g_record, line, static_cast<std::size_t>(n));
}
}  // namespace

namespace quelvo::asset_sync {
namespace {

namespace stdfs = std::filesystem;

// What the record says, read back in the parent.
struct Record {
  std::vector<std::pair<std::uint64_t, std::int64_t>> flushes;  // inode, mtime; in order
  std::map<std::uint64_t, std::pair<std::size_t, std::uint64_t>> made;  // inode: flushes before it, parent
  bool flushed(std::uint64_t inode, std::int64_t mtime) const {
    for (const auto& [i, m] : flushes)
      if (i == inode && m == mtime) return true;
    return false;
  }
  // The parent of a folder made was flushed after the folder was made.
  bool name_flushed(std::uint64_t inode) const {
    auto it = made.find(inode);
    if (it == made.end()) return true;  // made before the record began
    for (std::size_t k = it->second.first; k < flushes.size(); ++k)
      if (flushes[k].first == it->second.second) return true;
    return false;
  }
};

Record read_record(const stdfs::path& file) {
  Record r;
  std::ifstream in(file);
  char kind;
  std::uint64_t a;
  std::int64_t b;
  while (in >> kind >> a >> b) {
    if (kind == 'F') r.flushes.emplace_back(a, b);
    else r.made[a] = {r.flushes.size(), static_cast<std::uint64_t>(b)};  // the last making counts
  }
  return r;
}

struct stat stat_of(const stdfs::path& p) {
  struct stat st{};
  (void)::lstat(p.c_str(), &st);
  return st;
}

std::string nonce_of(int round, std::uint64_t i) { return "r" + std::to_string(round) + "-" + std::to_string(i); }

TEST(CrashConsistency, AnInstalledBundleIsOnTheDiskBeforeItsRow) {
  test::TempDir dir;
  const stdfs::path db_file = dir.path() / "tavro_runtime.db";
  const stdfs::path bundles_root = dir.path() / "bundles";
  const stdfs::path record_file = dir.path() / "flushes.record";
  test::Bundles bundles;

  auto report = testing::crash_loop(
      "installed bundle and its row",
      testing::CrashOptions{testing::crash_rounds(), std::chrono::microseconds(100'000), 0},
      [&](int round, testing::Acks& acks) {
        g_record = ::open(record_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (g_record < 0) acks.fault("the flush record cannot be opened");
        file_calls::on_flush = record_flush;
        file_calls::on_mkdir = record_mkdir;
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
        const Record record = read_record(record_file);
        for (const auto& e : stdfs::recursive_directory_iterator(folder)) {
          const std::string name = e.path().lexically_relative(folder).native();
          const struct stat st = stat_of(e.path());
          if (e.is_directory()) {
            if (!record.name_flushed(st.st_ino)) {
              ++v.lost;
              v.detail += " the folder " + name + " is not flushed in its parent";
            }
            continue;
          }
          if (!e.is_regular_file()) continue;
          const bool unflushed =
              !record.flushed(st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec);
          if (auto pages = testing::unsynced_pages(e.path()); unflushed || (pages && *pages > 0)) {
            ++v.lost;
            v.detail += " " + name + " is not flushed to the disk";
          }
        }
        // The folders above it (the kind root, the bundles root), made by
        // the first install: their names are flushed too. The bundle's own
        // folder is put in place by a rename, which the swap flushes.
        for (stdfs::path up = folder.parent_path(); up != dir.path() && up.has_relative_path(); up = up.parent_path()) {
          if (!record.name_flushed(stat_of(up).st_ino)) {
            ++v.lost;
            v.detail += " the folder " + up.lexically_relative(dir.path()).native() + " is not flushed in its parent";
          }
        }
        return v;
      });
  testing::expect_clean(report);
}

}  // namespace
}  // namespace quelvo::asset_sync
