// The replay log's file killed mid-write: an envelope whose verification
// answered "trusted" (its nonce recorded) is refused as a replay by the
// next process on the same file, however the writer died.
#include <gtest/gtest.h>

#include <iostream>

#include "quelvo/records/envelope.h"
#include "quelvo/signed_payload/verify.h"
#include "quelvo/testing/crash_expect.h"
#include "quelvo/testing/envelope_signer.h"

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
        testing::CrashVerdict v;
        auto log = open_replay_log_at(file);
        if (!log) {
          v.unreadable = true;
          v.detail = log.error().text();
          return v;
        }
        for (const auto& nonce : acked) {
          auto again = verify_envelope(envelope_for(nonce), signer().public_key(), **log, clock);
          if (again || again.error() != EnvelopeError::replay()) {
            ++v.lost;
            v.detail = nonce + " was trusted again";
          }
        }
        return v;
      });
  testing::expect_clean(report);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace quelvo::signed_payload
