// The bundle host's files kept between runs, with the host killed at random
// moments while it counts scrapes: every admission it answered is still
// counted in crawl-rate-limit.json, which still reads and is flushed to the
// disk, and host.lock is free for the next host at once; also when the disk
// fills up under it, where a count that cannot be saved is answered as such.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <limits>
#include <map>

#include "quelvo/base/atomic_file.h"
#include "quelvo/bundle_spec/layout.h"
#include "quelvo/node_host/rate_limiter.h"
#include "quelvo/node_host/startup.h"
#include "quelvo/testing/crash_expect.h"
#include "quelvo/testing/small_tmpfs.h"

namespace quelvo::node_host {
namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t kNowMs = 1'740'823'200'000;
const char* const kUrls[] = {"https://www.example.org/a", "https://shop.example.co.uk/b", "http://192.0.2.7:8080/"};

// Whether a fresh process takes host.lock without waiting.
bool lock_free_for_next_host(const stdfs::path& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    LockOutcome lock = take_bundle_lock(dir);
    // Taken at the first try: the retries come 50 ms apart.
    ::_exit(lock.kind == LockOutcome::Kind::held && lock.waited < std::chrono::milliseconds(50) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Takes each acknowledged "domain count" into `counted`; answers how many
// admissions were refused.
std::uint64_t take_acks(const std::vector<std::string>& acked, std::map<std::string, std::uint32_t>& counted) {
  std::uint64_t refused = 0;
  for (const auto& a : acked) {
    if (a == "refused") {
      ++refused;
      continue;
    }
    auto space = a.find(' ');
    counted[a.substr(0, space)] = static_cast<std::uint32_t>(std::stoul(a.substr(space + 1)));
  }
  return refused;
}

// crawl-rate-limit.json must read and count at least what was acknowledged,
// and at most `extra` more; `counted` then takes what is on disk, from which
// the next round counts on.
void check_counts(const stdfs::path& dir, std::map<std::string, std::uint32_t>& counted, std::uint32_t extra,
                  testing::CrashVerdict& v) {
  auto text = fs::read_file(dir / bundle_spec::kRateLimitFile);
  auto state = text ? read_rate_state(*text) : Result<Buckets, std::string>(fail(text.error().message));
  if (!text && counted.empty()) return;  // killed before its first save: no file yet is right
  if (!state) {
    v.unreadable = true;
    v.detail = "counts unreadable: " + state.error();
    return;
  }
  for (const auto& [domain, count] : counted) {
    auto it = state->find(domain);
    std::uint32_t on_disk = it == state->end() ? 0 : it->second.count;
    if (on_disk < count || on_disk - count > extra) {
      ++v.lost;
      v.detail = domain + " counts " + std::to_string(on_disk) + ", " + std::to_string(count) + " acknowledged";
    }
  }
  for (const auto& [domain, bucket] : *state) counted[domain] = bucket.count;
}

void check_lock_freed(const stdfs::path& dir, testing::CrashVerdict& v) {
  if (!lock_free_for_next_host(dir)) {
    v.unreadable = true;
    v.detail += " host.lock still held after the host died";
  }
}

TEST(CrashConsistency, RateLimitCountsAndHostLockSurviveAKill) {
  char tmpl[] = "/tmp/quelvo-host-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const stdfs::path dir(tmpl);
  std::map<std::string, std::uint32_t> counted;  // each domain's count: acknowledged, or found after the last kill

  auto report = testing::crash_loop(
      "rate-limit counts and host.lock",
      testing::CrashOptions{testing::crash_rounds(), std::chrono::microseconds(30'000), 0},
      [&](int, testing::Acks& acks) {
        LockOutcome lock = take_bundle_lock(dir);
        if (lock.kind != LockOutcome::Kind::held) acks.fault("host.lock: " + lock.report());
        RateLimiter limiter(24 * 3600 * 1000, 1u << 30, RateClock{kNowMs}, dir);
        (void)registrable_domain("https://warm.example.org/");  // the suffix list is read once, before the kills
        acks.ready();
        for (std::uint64_t i = 0;; ++i) {
          const char* url = kUrls[i % 3];
          Admission a = limiter.check(url, kNowMs);
          if (a.kind != Admission::Kind::admitted) acks.fault(std::string("not admitted: ") + a.reason);
          const std::string domain = registrable_domain(url);
          acks.ack(domain + " " + std::to_string(limiter.buckets().at(domain).count));
        }
      },
      [&](int, const std::vector<std::string>& acked) {
        testing::CrashVerdict v;
        take_acks(acked, counted);
        // One more than acknowledged is a write that landed just before the kill.
        check_counts(dir, counted, 1, v);
        // A kill keeps the page cache; what is not flushed yet a power cut takes.
        if (auto pages = testing::unsynced_pages(dir / bundle_spec::kRateLimitFile); pages && *pages > 0) {
          ++v.lost;
          v.detail += " the acknowledged counts are not flushed to the disk";
        }
        check_lock_freed(dir, v);
        return v;
      });
  testing::expect_clean(report);
  stdfs::remove_all(dir);
}

TEST(CrashConsistency, RateLimitCountsOnAFullDisk) {
  testing::SmallTmpfs disk(64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();
  const stdfs::path dir = disk.path() / "host";
  stdfs::create_directories(dir);
  std::map<std::string, std::uint32_t> counted;
  std::uint64_t refused = 0;

  auto report = testing::crash_loop(
      "rate-limit counts on a full disk",
      testing::CrashOptions{testing::crash_rounds(), std::chrono::microseconds(30'000), 0},
      [&](int, testing::Acks& acks) {
        LockOutcome lock = take_bundle_lock(dir);
        if (lock.kind != LockOutcome::Kind::held) acks.fault("host.lock: " + lock.report());
        RateLimiter limiter(24 * 3600 * 1000, 1u << 30, RateClock{kNowMs}, dir);
        (void)registrable_domain("https://warm.example.org/");
        acks.ready();
        for (std::uint64_t i = 0;; ++i) {
          if (i == 5) disk.fill();  // something else takes the rest of the disk
          const char* url = kUrls[i % 3];
          Admission a = limiter.check(url, kNowMs);
          if (a.kind == Admission::Kind::unavailable) {
            acks.ack("refused");
            continue;
          }
          if (a.kind != Admission::Kind::admitted) acks.fault(std::string("not admitted: ") + a.reason);
          const std::string domain = registrable_domain(url);
          acks.ack(domain + " " + std::to_string(limiter.buckets().at(domain).count));
        }
      },
      [&](int, const std::vector<std::string>& acked) {
        testing::CrashVerdict v;
        refused += take_acks(acked, counted);
        check_counts(dir, counted, std::numeric_limits<std::uint32_t>::max(), v);
        check_lock_freed(dir, v);
        return v;
      });
  std::cout << "rate-limit counts on a full disk: " << refused << " admissions refused for want of space\n";
  testing::expect_clean(report);
  EXPECT_GT(refused, 0u) << "the disk never filled";
}

}  // namespace
}  // namespace quelvo::node_host
