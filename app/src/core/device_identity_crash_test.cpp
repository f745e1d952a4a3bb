// device_id.txt, the readable mirror of the device id that a migration takes
// its id from, with the application killed at random moments while it loads
// the identity and rewrites the mirror: the mirror always names the device,
// and what it names is flushed to the disk; also once the disk is full,
// where a mirror that cannot be rewritten must stay whole.
#include <gtest/gtest.h>

#include <iostream>

#include "core/device_identity.h"
#include "quelvo/base/disk_space.h"
#include "quelvo/platform/keystore/memory_store.h"
#include "quelvo/testing/crash_expect.h"
#include "quelvo/testing/small_tmpfs.h"

namespace quelvo::app::core {
namespace {

namespace stdfs = std::filesystem;

// What a fresh start reads from the mirror, against the last id acknowledged.
testing::CrashVerdict mirror_verdict(const stdfs::path& dir, const std::vector<std::string>& acked) {
  testing::CrashVerdict v;
  if (acked.empty()) return v;
  platform::keystore::MemoryCredentialStore untouched;
  DeviceIdentityService fresh(untouched, [&]() -> Result<stdfs::path, std::string> { return dir; });
  auto mirrored = fresh.cached_device_id();
  if (!mirrored) {
    v.unreadable = true;
    v.detail = "device_id.txt names no device";
  } else if (*mirrored != acked.back()) {
    ++v.lost;
    v.detail = "device_id.txt names " + *mirrored + ", not " + acked.back();
  }
  return v;
}

TEST(CrashConsistency, DeviceIdMirrorSurvivesAKill) {
  char tmpl[] = "/tmp/quelvo-device-id-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const stdfs::path dir(tmpl);

  auto report = testing::crash_loop(
      "device_id.txt",
      testing::CrashOptions{testing::crash_rounds(), std::chrono::microseconds(20'000), 0},
      [&](int, testing::Acks& acks) {
        // Each round is a fresh installation: its first load mints and mirrors.
        platform::keystore::MemoryCredentialStore store;
        auto first = device_identity_load_or_mint(store, dir);
        if (!first) acks.fault("first load: " + first.error());
        // Acknowledged before ready on purpose: every round checks the
        // first mirror, however early the kill comes.
        acks.ack(first->device_id);
        acks.ready();
        for (;;) {
          auto again = device_identity_load_or_mint(store, dir);
          if (!again || again->device_id != first->device_id) acks.fault("a later load changed the identity");
          acks.ack(again->device_id);
        }
      },
      [&](int, const std::vector<std::string>& acked) {
        testing::CrashVerdict v = mirror_verdict(dir, acked);
        if (acked.empty()) return v;
        if (auto pages = testing::unsynced_pages(dir / kDeviceIdFile); pages && *pages > 0) {
          ++v.lost;
          v.detail += " the mirror is not flushed to the disk";
        }
        return v;
      });
  testing::expect_clean(report);
  stdfs::remove_all(dir);
}

TEST(CrashConsistency, DeviceIdMirrorOnAFullDisk) {
  testing::SmallTmpfs disk(64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();
  const stdfs::path dir = disk.path();

  auto report = testing::crash_loop(
      "device_id.txt on a full disk",
      testing::CrashOptions{testing::crash_rounds(), std::chrono::microseconds(20'000), 0},
      [&](int, testing::Acks& acks) {
        platform::keystore::MemoryCredentialStore store;
        std::error_code ec;
        stdfs::remove(dir / "filler", ec);  // room for this installation's first mirror
        auto first = device_identity_load_or_mint(store, dir);
        if (!first) acks.fault("first load: " + first.error());
        disk.fill();
        if (auto left = quelvo::fs::free_bytes_of(dir); !left || *left >= 4096) acks.fault("the disk did not fill");
        acks.ready();
        acks.ack(first->device_id);
        for (;;) {
          // Each load rewrites the mirror; on the full disk that fails, and the load must not.
          auto again = device_identity_load_or_mint(store, dir);
          if (!again || again->device_id != first->device_id) acks.fault("a load on the full disk changed the identity");
          acks.ack(again->device_id);
        }
      },
      [&](int, const std::vector<std::string>& acked) {
        return mirror_verdict(dir, acked);
      });
  testing::expect_clean(report);
}

}  // namespace
}  // namespace quelvo::app::core
