// The replay log's file killed mid-write: an envelope whose verification
// answered "trusted" (its nonce recorded) is refused as a replay by the
// next process on the same file, however the writer died; also on a disk
// that fills up, where a refused insert must be an error value.
#include <gtest/gtest.h>

#include <iostream>

#include "quelvo/records/envelope.h"
#include "quelvo/signed_payload/verify.h"
#include "quelvo/testing/crash_expect.h"
#include "quelvo/testing/envelope_signer.h"
#include "quelvo/testing/small_tmpfs.h"

namespace quelvo::signed_payload {
namespace {

// 2025-03-01T10:00:00Z
const Clock::WallTime kNow{std::chrono::seconds(1'740'823'200)};

const testing::EnvelopeSigner& signer() {
  static const testing::EnvelopeSigner s = testing::EnvelopeSigner::from_seed({7, 7, 7});
  return s;
}

records::SignedEnvelope envelope_for(const std::string& nonce) {
  testing::EnvelopeFields f;
  f.issued_at = kNow - std::chrono::seconds(10);
  f.expires_at = kNow + std::chrono::hours(24);
  f.nonce = nonce;
  return records::read_signed_envelope(signer().envelope_json(f)).value();
}

// The next process on `file` must refuse every trusted nonce in `acked` as a
// replay; acknowledgements "refused <nonce>" are counted into `refused`.
testing::CrashVerdict check_replays(const std::filesystem::path& file, const Clock& clock,
                                    const std::vector<std::string>& acked, std::uint64_t& refused) {
  testing::CrashVerdict v;
  auto log = open_replay_log_at(file);
  if (!log) {
    v.unreadable = true;
    v.detail = log.error().text();
    return v;
  }
  for (const auto& nonce : acked) {
    if (nonce.starts_with("refused ")) {
      ++refused;
      continue;
    }
    auto again = verify_envelope(envelope_for(nonce), signer().public_key(), **log, clock);
    if (again || again.error() != EnvelopeError::replay()) {
      ++v.lost;
      v.detail = nonce.substr(0, 12) + " was trusted again";  // long nonces: their beginning names them
    }
  }
  return v;
}

TEST(CrashConsistency, ReplayLogKeepsEveryRecordedNonce) {
  char tmpl[] = "/tmp/quelvo-replay-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path file = std::filesystem::path(tmpl) / kReplayDatabaseName;
  ManualClock clock(kNow, false);

  auto report = testing::crash_loop(
      "replay log", testing::CrashOptions{testing::crash_rounds(), std::chrono::microseconds(150'000), 0},
      [&](int round, testing::Acks& acks) {
        auto log = open_replay_log_at(file);
        if (!log) acks.fault("open: " + log.error().text());
        acks.ready();
        for (int i = 0;; ++i) {
          std::string nonce = "r" + std::to_string(round) + "-" + std::to_string(i);
          auto e = envelope_for(nonce);
          auto v = verify_envelope(e, signer().public_key(), **log, clock);
          if (!v) acks.fault(nonce + ": " + v.error().text());
          acks.ack(nonce);
        }
      },
      [&](int, const std::vector<std::string>& acked) {
        std::uint64_t refused = 0;  // none: every verification here must answer trusted
        return check_replays(file, clock, acked, refused);
      });
  testing::expect_clean(report);
  std::filesystem::remove_all(tmpl);
}

TEST(CrashConsistency, ReplayLogOnAFullDisk) {
  testing::SmallTmpfs disk(96 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system: " << disk.why_not();
  const std::filesystem::path file = disk.path() / kReplayDatabaseName;
  ManualClock clock(kNow, false);
  std::uint64_t refused = 0;

  auto report = testing::crash_loop(
      "replay log on a full disk",
      testing::CrashOptions{testing::crash_rounds(), std::chrono::microseconds(150'000), 0},
      [&](int round, testing::Acks& acks) {
        auto log = open_replay_log_at(file);
        if (!log) acks.fault("open: " + log.error().text());
        acks.ready();
        for (int i = 0;; ++i) {
          if (i == 10) disk.fill();  // something else takes the rest of the disk
          std::string nonce = "r" + std::to_string(round) + "-" + std::to_string(i) + std::string(200, 'n');
          auto v = verify_envelope(envelope_for(nonce), signer().public_key(), **log, clock);
          if (v) {
            acks.ack(nonce);
          } else if (v.error().kind == EnvelopeError::Kind::replay_log_failure) {
            acks.ack("refused " + nonce);  // no room: not trusted, and said so
          } else {
            acks.fault(nonce + ": " + v.error().text());
          }
        }
      },
      [&](int, const std::vector<std::string>& acked) { return check_replays(file, clock, acked, refused); });
  std::cout << "replay log on a full disk: " << refused << " verifications refused for want of space\n";
  testing::expect_clean(report);
  EXPECT_GT(refused, 0u) << "the disk never filled";
}

}  // namespace
}  // namespace quelvo::signed_payload
