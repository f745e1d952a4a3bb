// The shell's files under the machine-wide guard folder, with a launch
// killed at random moments while it hands deep links over: instance.lock is
// free for the next launch at once, and the first instance's claim of
// pending-deeplink finds every link that was handed over, and only whole
// ones, also when a later launch appended behind a cut one; also once the
// disk is full, where a launch's links may not fit and the file written in
// place must still hold only whole links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>

#include "quelvo/base/atomic_file.h"
#include "quelvo/testing/crash_expect.h"
#include "quelvo/testing/small_tmpfs.h"
#include "setup/instance_guard.h"

namespace quelvo::app::guard {
namespace {

namespace stdfs = std::filesystem;

std::string link_for(int round, std::uint64_t i) {
  return "quelvo://open/r" + std::to_string(round) + "/" + std::to_string(i) + "?x=" + std::string(i % 40, 'y');
}

TEST(CrashConsistency, GuardLockAndDeepLinkHandoffSurviveAKill) {
  char tmpl[] = "/tmp/quelvo-guard-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const stdfs::path dir(tmpl);

  const int rounds = testing::crash_rounds();
  std::set<std::string> owed;       // acknowledged, not found yet
  std::set<std::string> overtaken;  // may be found, whole, but need not be
  auto report = testing::crash_loop(
      "instance.lock and pending-deeplink",
      testing::CrashOptions{rounds, std::chrono::microseconds(20'000), 0},
      [&](int round, testing::Acks& acks) {
        LockOutcome lock = take_lock(dir);
        if (lock.fd < 0) acks.fault("instance.lock not taken: " + lock.verdict);
        acks.ready();
        for (std::uint64_t i = 0;; ++i) {
          write_deeplink_handoff(dir, {link_for(round, i)});
          acks.ack(link_for(round, i));
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        testing::CrashVerdict v;
        LockOutcome lock = take_lock(dir);
        if (lock.fd < 0) {
          v.unreadable = true;
          v.detail = lock.another_instance ? "instance.lock still held after the holder died" : lock.verdict;
        } else {
          ::close(lock.fd);
        }
        owed.insert(acked.begin(), acked.end());
        // The one link whose append the kill overtook may have landed whole.
        overtaken.insert(link_for(round, acked.size()));
        // Every other round leaves the file for the next launch to append to,
        // behind whatever the kill cut.
        if (round % 2 == 0 && round + 1 < rounds) return v;
        auto taken = take_deeplink_handoff(dir);
        if (!taken) {
          v.unreadable = true;
          v.detail += " claim failed: " + taken.error();
          return v;
        }
        std::vector<std::string> found;
        if (*taken) found = **taken;
        for (const auto& l : found) {
          if (owed.erase(l) == 0 && overtaken.count(l) == 0) {
            v.unreadable = true;
            v.detail += " a link that was never handed over whole: " + l;
          }
        }
        for (const auto& l : owed) {
          ++v.lost;
          v.detail = l + " was handed over and is gone";
        }
        owed.clear();
        overtaken.clear();
        return v;
      });
  testing::expect_clean(report);
  stdfs::remove_all(dir);
}

TEST(CrashConsistency, DeepLinkHandoffOnAFullDisk) {
  testing::SmallTmpfs disk(64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();
  const stdfs::path dir = disk.path();
  const stdfs::path file = dir / "pending-deeplink";

  const int rounds = testing::crash_rounds();
  std::set<std::string> owed;       // landed whole, not found yet
  std::set<std::string> overtaken;  // may be found, whole, but need not be
  std::uint64_t refused = 0;
  auto report = testing::crash_loop(
      "pending-deeplink on a full disk",
      testing::CrashOptions{rounds, std::chrono::microseconds(20'000), 0},
      [&](int round, testing::Acks& acks) {
        std::error_code ec;
        stdfs::remove(dir / "filler", ec);  // room again for a few launches
        LockOutcome lock = take_lock(dir);
        if (lock.fd < 0) acks.fault("instance.lock not taken: " + lock.verdict);
        acks.ready();
        for (std::uint64_t i = 0;; ++i) {
          if (i == 20) {
            // Something else takes the rest of the disk.
            disk.fill();
          }
          // The writer answers nothing (a refused launch exits all the same),
          // so whether a link landed is read off the file: whole behind the
          // whole lines before it, or not at all, or cut where the disk ended.
          const std::string line = link_for(round, i) + "\n";
          std::string before = fs::read_file(file).value_or("");
          before.resize(before.rfind('\n') == std::string::npos ? 0 : before.rfind('\n') + 1);
          write_deeplink_handoff(dir, {link_for(round, i)});
          const std::string after = fs::read_file(file).value_or("");
          if (after == before + line) {
            acks.ack(link_for(round, i));
            continue;
          }
          if (!after.starts_with(before) || after.size() >= before.size() + line.size() ||
              !line.starts_with(std::string_view(after).substr(before.size()))) {
            acks.fault("a hand-off that did not fit damaged pending-deeplink");
          }
          acks.ack("refused " + link_for(round, i));
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        testing::CrashVerdict v;
        for (const auto& a : acked) {
          if (a.starts_with("refused ")) {
            ++refused;
          } else {
            owed.insert(a);
          }
        }
        overtaken.insert(link_for(round, acked.size()));
        // Every other round leaves the file for the next launch to append to.
        if (round % 2 == 0 && round + 1 < rounds) return v;
        auto taken = take_deeplink_handoff(dir);
        if (!taken) {
          v.unreadable = true;
          v.detail = "claim failed: " + taken.error();
          return v;
        }
        std::vector<std::string> found;
        if (*taken) found = **taken;
        for (const auto& l : found) {
          if (owed.erase(l) == 0 && overtaken.count(l) == 0) {
            v.unreadable = true;
            v.detail += " a link that never landed whole: " + l;
          }
        }
        for (const auto& l : owed) {
          ++v.lost;
          v.detail = l + " landed and is gone";
        }
        owed.clear();
        overtaken.clear();
        return v;
      });
  std::cout << "pending-deeplink on a full disk: " << refused << " hand-offs did not fit\n";
  testing::expect_clean(report);
  EXPECT_GT(refused, 0u) << "the disk never filled";
}

}  // namespace
}  // namespace quelvo::app::guard
