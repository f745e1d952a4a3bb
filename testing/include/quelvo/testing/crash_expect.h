#pragma once
// The end of every crash-loop test: the report printed, kept as the test's
// property, and a failure when anything acknowledged was lost.

#include <gtest/gtest.h>

#include <iostream>

#include "quelvo/testing/crash_loop.h"

namespace quelvo::testing {

inline void expect_clean(const CrashReport& report) {
  std::cout << report.summary() << "\n";
  ::testing::Test::RecordProperty("crash_report", report.summary());
  EXPECT_TRUE(report.clean()) << report.summary() << "\n" << (report.faults.empty() ? "" : report.faults.front());
}

}  // namespace quelvo::testing
