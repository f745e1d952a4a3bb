// The crash loop's own rules: the kill never comes before the writer's
// ready(), whatever it acknowledged on the way there, and those acks count.
#include "quelvo/testing/crash_loop.h"

#include <gtest/gtest.h>

#include <thread>

namespace quelvo::testing {
namespace {

TEST(CrashLoop, AWriterThatAcksDuringASlowSetupIsKilledOnlyAfterReady) {
  std::vector<std::vector<std::string>> seen;
  auto report = crash_loop(
      "slow setup", CrashOptions{3, std::chrono::microseconds(0), 1},
      [](int, Acks& acks) {
        acks.ack("during setup");
        // The rest of a setup on a loaded machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        acks.ready();
        for (;;) {
          acks.ack("after ready");
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      [&](int, const std::vector<std::string>& acked) {
        seen.push_back(acked);
        return CrashVerdict{};
      });
  EXPECT_TRUE(report.clean()) << report.summary() << "\n" << (report.faults.empty() ? "" : report.faults.front());
  EXPECT_EQ(report.kills, 3);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& acked : seen) {
    ASSERT_FALSE(acked.empty());
    EXPECT_EQ(acked.front(), "during setup");
  }
}

TEST(CrashLoop, AWriterThatFailsBeforeReadyIsAFaultNotAHang) {
  auto report = crash_loop(
      "failed setup", CrashOptions{1, std::chrono::microseconds(0), 1},
      [](int, Acks& acks) {
        acks.ack("during setup");
        acks.fault("open refused");
      },
      [](int, const std::vector<std::string>&) { return CrashVerdict{}; });
  EXPECT_FALSE(report.clean());
  ASSERT_FALSE(report.faults.empty());
  EXPECT_NE(report.faults.front().find("open refused"), std::string::npos) << report.faults.front();
}

}  // namespace
}  // namespace quelvo::testing
