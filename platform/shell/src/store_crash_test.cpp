// The settings store (store.json) killed at random moments while values
// change: the file still reads as a JSON object and holds every value whose
// set() answered success, or the one being set when the kill came.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include "quelvo/base/atomic_file.h"
#include "quelvo/shell/store.h"
#include "quelvo/testing/crash_expect.h"

namespace quelvo::shell {
namespace {

namespace stdfs = std::filesystem;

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
        auto text = fs::read_file(file);
        if (!text && last == 0) return v;  // killed before its first save
        auto parsed = text ? json::parse(*text) : Result<json::Value, json::Error>(fail(json::Error{}));
        if (!parsed || !parsed->is_object()) {
          v.unreadable = last != 0;
          v.detail = "store.json is no JSON object";
          return v;
        }
        SettingsStore store(file);
        auto counter = store.get("counter");
        std::int64_t n = counter && counter->is_number() ? counter->as_number().as_i64().value_or(0) : 0;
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

}  // namespace
}  // namespace quelvo::shell
