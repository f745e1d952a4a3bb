/*
 * Checks the timestamp functions from outside: text is parsed to seconds and nanos in UTC, then
 * compared or written back with one of the two suffixes. The cases fix which digits are kept,
 * which texts are refused and how times before 1970 or in a leap second are held. The tests share
 * no state.
 */
#include "quelvo/records/time.h"

#include <gtest/gtest.h>

namespace quelvo::records {
namespace {

TEST(Rfc3339, ReadsOffsetsAsTheSameUtcInstant) {
  auto z = parse_rfc3339("2025-03-01T00:00:00Z");
  auto plus_one = parse_rfc3339("2025-03-01T01:00:00+01:00");
  // 19:30 on 28 February, 4:30 behind UTC, is midnight on 1 March: the offset moves the date as
  // well as the hour.
  auto minus = parse_rfc3339("2025-02-28T19:30:00-04:30");
  ASSERT_TRUE(z && plus_one && minus);
  EXPECT_EQ(*z, *plus_one);
  EXPECT_EQ(*z, *minus);
  EXPECT_EQ(z->seconds, 1740787200);
}

TEST(Rfc3339, KeepsNanosecondsAndCutsFurtherDigits) {
  auto t = parse_rfc3339("2025-03-01T12:00:00.1234567891+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nanos, 123456789u);
  EXPECT_EQ(format_rfc3339(*t, UtcSuffix::z), "2025-03-01T10:00:00.123456789Z");
}

TEST(Rfc3339, WritesTheFewestOfThreeSixOrNineFractionDigits) {
  struct Case {
    std::uint32_t nanos;
    const char* z;
    const char* offset;
  };
  const Case cases[] = {
      {0, "2025-01-02T12:00:00Z", "2025-01-02T12:00:00+00:00"},
      {250'000'000, "2025-01-02T12:00:00.250Z", "2025-01-02T12:00:00.250+00:00"},
      {500'000'000, "2025-01-02T12:00:00.500Z", "2025-01-02T12:00:00.500+00:00"},
      {1'000, "2025-01-02T12:00:00.000001Z", "2025-01-02T12:00:00.000001+00:00"},
      {1, "2025-01-02T12:00:00.000000001Z", "2025-01-02T12:00:00.000000001+00:00"},
  };
  for (const Case& c : cases) {
    Timestamp t{1735819200, c.nanos};
    EXPECT_EQ(format_rfc3339(t, UtcSuffix::z), c.z);
    EXPECT_EQ(format_rfc3339(t, UtcSuffix::offset), c.offset);
  }
}

TEST(Rfc3339, MicrosecondFormCutsAndAlwaysHasSixDigits) {
  // The seventh digit is a 7, so rounding would give .123457; .123456 shows that it is cut.
  EXPECT_EQ(format_rfc3339_micros(*parse_rfc3339("2025-03-01T12:00:00.1234567+02:00")), "2025-03-01T10:00:00.123456Z");
  EXPECT_EQ(format_rfc3339_micros(*parse_rfc3339("2025-03-01T10:00:00Z")), "2025-03-01T10:00:00.000000Z");
  EXPECT_EQ(format_rfc3339_micros(Timestamp{0, 999}), "1970-01-01T00:00:00.000000Z");
}

TEST(Rfc3339, LeapSecondIsHeldAndShownAsSecondSixty) {
  auto t = parse_rfc3339("2016-12-31T23:59:60.5Z");
  ASSERT_TRUE(t);
  auto before = parse_rfc3339("2016-12-31T23:59:59.999Z");
  auto after = parse_rfc3339("2017-01-01T00:00:00Z");
  // Unix time has no number of its own for second 60, yet the value must sort strictly between its
  // neighbours.
  EXPECT_LT(*before, *t);
  EXPECT_LT(*t, *after);
  EXPECT_EQ(format_rfc3339(*t, UtcSuffix::z), "2016-12-31T23:59:60.500Z");
}

TEST(Rfc3339, CoversTheWholeFourDigitYearRange) {
  // These texts have no fraction or all nine digits, so the shortest form gives back the same
  // text.
  for (const char* text : {"0000-01-01T00:00:00Z", "1969-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z",
                           "2024-02-29T00:00:00Z"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(format_rfc3339(*t, UtcSuffix::z), text);
  }
}

TEST(Rfc3339, RefusesWhatIsNotADateAndTimeWithOffset) {
  for (const char* text : {"", "2025-03-01", "2025-03-01T00:00:00", "2025-3-01T00:00:00Z", "2025-02-29T00:00:00Z",
                           "2025-13-01T00:00:00Z", "2025-01-01T24:00:00Z", "2025-01-01T00:60:00Z",
                           "2025-01-01T00:00:00.Z", "2025-01-01T00:00:00+0100", "2025-01-01T00:00:00Z ",
                           "2025-01-01T00:00:00+24:00", "garbage"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST(Rfc3339, TimePointsRoundTripAndClampOutsideTheirRange) {
  using TP = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
  TP t(std::chrono::nanoseconds(-1'500'000'000));  // before the epoch
  Timestamp ts = Timestamp::from_time_point(t);
  // -1.5 seconds is held as -2 seconds plus 500,000,000 nanoseconds: seconds round down, so nanos
  // counts forward even before 1970.
  EXPECT_EQ(ts.seconds, -2);
  EXPECT_EQ(ts.nanos, 500'000'000u);
  EXPECT_EQ(ts.to_time_point(), t);
  // A signed 64-bit count of nanoseconds ends in the year 2262, so 9999 comes back as the latest
  // time point.
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z")->to_time_point(), TP::max());
}

}  // namespace
}  // namespace quelvo::records
