// The settings store (store.json) killed at random moments while values
// change: the file still reads as a JSON object and holds every value whose
// set() answered success, or the one being set when the kill came; also
// once the disk is full, where a refused set leaves the file as it was and
// the store's memory as its file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <optional>

#include "quelvo/base/atomic_file.h"
#include "quelvo/shell/store.h"
#include "quelvo/testing/crash_expect.h"
#include "quelvo/testing/small_tmpfs.h"

namespace quelvo::shell {
namespace {

namespace stdfs = std::filesystem;

// What a fresh start reads of the counter after a kill; nothing where the
// file was never written (before the first save) or is no JSON object, which
// `v` then says.
std::optional<std::int64_t> read_counter(const std::filesystem::path& file, std::int64_t last, testing::CrashVerdict& v) {
  auto text = fs::read_file(file);
  if (!text && last == 0) return std::nullopt;  // killed before its first save
  auto parsed = text ? json::parse(*text) : Result<json::Value, json::Error>(fail(json::Error{}));
  if (!parsed || !parsed->is_object()) {
    v.unreadable = last != 0;
    v.detail = "store.json is no JSON object";
    return std::nullopt;
  }
  SettingsStore store(file);
  auto counter = store.get("counter");
  return counter && counter->is_number() ? counter->as_number().as_i64().value_or(0) : 0;
}

TEST(CrashConsistency, SettingsStoreKeepsEveryAcknowledgedSet) {
  char tmpl[] = "/tmp/quelvo-store-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const stdfs::path file = stdfs::path(tmpl) / "store.json";
  const char* const keys[] = {"compute.accessToken", "compute.refreshToken", "compute.expiresAt", "network.linkMetered"};
  std::int64_t last = 0;  // the last acknowledged counter

  auto report = testing::crash_loop(
      "settings store", testing::CrashOptions{testing::crash_rounds(), std::chrono::microseconds(150'000), 0},
      [&](int, testing::Acks& acks) {
        SettingsStore store(file);
        auto start = store.get("counter");
        std::int64_t n = start && start->is_number() ? start->as_number().as_i64().value_or(0) : 0;
        acks.ready();
        for (;;) {
          ++n;
          // A token-sized text beside the counter, so the file is not tiny.
          auto r = store.set(keys[n % 4], json::Value::from_string(std::string(200 + n % 300, 'k')));
          if (!r) acks.fault(r.error());
          r = store.set("counter", json::Value::from_i64(n));
          if (!r) acks.fault(r.error());
          acks.ack(std::to_string(n));
        }
      },
      [&](int, const std::vector<std::string>& acked) {
        testing::CrashVerdict v;
        if (!acked.empty()) last = std::stoll(acked.back());
        auto read = read_counter(file, last, v);
        if (!read) return v;
        const std::int64_t n = *read;
        if (n < last || n > last + 1) {
          v.lost = static_cast<std::uint64_t>(n < last ? last - n : 1);
          v.detail = "counter " + std::to_string(n) + ", " + std::to_string(last) + " acknowledged";
        }
        last = n;  // the next round counts on from the file
        return v;
      });
  testing::expect_clean(report);
  stdfs::remove_all(tmpl);
}

TEST(CrashConsistency, SettingsStoreOnAFullDisk) {
  testing::SmallTmpfs disk(64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();
  const stdfs::path file = disk.path() / "store.json";
  const char* const keys[] = {"compute.accessToken", "compute.refreshToken", "compute.expiresAt", "network.linkMetered"};
  std::int64_t last = 0;  // the last acknowledged counter
  std::uint64_t refused = 0;

  auto report = testing::crash_loop(
      "settings store on a full disk",
      testing::CrashOptions{testing::crash_rounds(), std::chrono::microseconds(50'000), 0},
      [&](int, testing::Acks& acks) {
        std::error_code ec;
        stdfs::remove(disk.path() / "filler", ec);  // room again for a few saves
        SettingsStore store(file);
        auto start = store.get("counter");
        std::int64_t n = start && start->is_number() ? start->as_number().as_i64().value_or(0) : 0;
        acks.ready();
        for (int i = 0;; ++i) {
          if (i == 5) {
            // Something else takes the rest of the disk.
            disk.fill();
          }
          // One set; a refused one must leave the file as it was and the memory as the file.
          auto set = [&](const char* key, json::Value value) {
            const auto before = fs::read_file(file);
            auto r = store.set(key, std::move(value));
            if (r) return true;
            if (r.error() != kNotSavedDiskFull) acks.fault("refused with other words: " + r.error());
            const auto after = fs::read_file(file);
            if (!before || !after || *before != *after) acks.fault("a refused set changed store.json");
            SettingsStore fresh(file);
            if (store.get(key) != fresh.get(key)) acks.fault("memory holds a refused set");
            return false;
          };
          const std::int64_t next = n + 1;
          if (set(keys[next % 4], json::Value::from_string(std::string(200 + next % 300, 'k'))) &&
              set("counter", json::Value::from_i64(next))) {
            n = next;
            acks.ack(std::to_string(n));
          } else {
            acks.ack("refused " + std::to_string(next));
          }
        }
      },
      [&](int, const std::vector<std::string>& acked) {
        testing::CrashVerdict v;
        bool refusing = false;  // the kill came while the disk refused
        for (const auto& a : acked) {
          refusing = a.starts_with("refused ");
          if (refusing) {
            ++refused;
          } else {
            last = std::stoll(a);
          }
        }
        auto read = read_counter(file, last, v);
        if (!read) return v;
        const std::int64_t n = *read;
        // While the disk refuses, the set being tried when the kill came cannot land.
        if (n < last || n > last + (refusing ? 0 : 1)) {
          v.lost = static_cast<std::uint64_t>(n < last ? last - n : 1);
          v.detail = "counter " + std::to_string(n) + ", " + std::to_string(last) + " acknowledged";
        }
        last = n;
        return v;
      });
  std::cout << "settings store on a full disk: " << refused << " sets refused for want of space\n";
  testing::expect_clean(report);
  EXPECT_GT(refused, 0u) << "the disk never filled";
}

// Several keys set together share one save: on a full disk none of them
// lands, in the file or in memory; with room, all of them.
TEST(CrashConsistency, SettingsStoreSetsSeveralKeysInOneSave) {
  testing::SmallTmpfs disk(64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();
  const stdfs::path file = disk.path() / "store.json";
  SettingsStore store(file);
  auto pair = [](const std::string& access, const std::string& refresh) {
    std::vector<std::pair<std::string, json::Value>> keys;
    keys.emplace_back("compute.accessToken", json::Value::from_string(access));
    keys.emplace_back("compute.refreshToken", json::Value::from_string(refresh));
    return keys;
  };
  ASSERT_TRUE(store.set_many(pair("a-old", "r-old")));
  const std::string before = fs::read_file(file).value();
  disk.fill();
  auto refused = store.set_many(pair(std::string(6000, 'a'), "r-new"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNotSavedDiskFull);
  EXPECT_EQ(fs::read_file(file).value_or(""), before);
  EXPECT_EQ(store.get("compute.accessToken")->as_string(), "a-old");
  EXPECT_EQ(store.get("compute.refreshToken")->as_string(), "r-old");

  stdfs::remove(disk.path() / "filler");
  ASSERT_TRUE(store.set_many(pair("a-new", "r-new")));
  SettingsStore fresh(file);
  EXPECT_EQ(fresh.get("compute.accessToken")->as_string(), "a-new");
  EXPECT_EQ(fresh.get("compute.refreshToken")->as_string(), "r-new");
}

}  // namespace
}  // namespace quelvo::shell
