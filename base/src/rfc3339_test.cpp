/*
 * Checks parse(), format() and the time point conversions, mostly with tables of literal cases.
 * Some tests compare against fixed seconds and nanos or fixed text, others send a value through
 * both directions and expect it back. The edge cases are leap seconds, instants before 1970, years
 * that leave four digits once the offset is applied, and times too far off for a nanosecond count.
 */
#include "quelvo/base/rfc3339.h"

#include <gtest/gtest.h>

namespace quelvo::rfc3339 {
namespace {

// The rows with 1740823200 spell one moment in different ways, so separators, letter case and
// offsets must all lead to the same second.
TEST(Rfc3339Parse, AcceptedFormsGiveTheirUtcInstant) {
  struct Case {
    std::string_view text;
    std::int64_t seconds;
    std::uint32_t nanos;
  } cases[] = {
      {"2025-03-01T10:00:00Z", 1740823200, 0},
      {"2025-03-01t10:00:00z", 1740823200, 0},
      {"2025-03-01 10:00:00Z", 1740823200, 0},
      {"2025-03-01T12:30:00+02:30", 1740823200, 0},
      {"2025-03-01T00:00:00-10:00", 1740823200, 0},
      {"2025-03-01T10:00:00.5Z", 1740823200, 500'000'000},
      {"2025-03-01T10:00:00.000000001Z", 1740823200, 1},
      {"2025-03-01T10:00:00.0000000019Z", 1740823200, 1},  // the tenth digit is cut, not rounded
      {"1969-12-31T23:59:59.25Z", -1, 250'000'000},
      {"2016-12-31T23:59:60Z", 1483228799, 1'000'000'000},  // leap second
      {"0000-01-01T00:00:00Z", -62167219200, 0},
  };
  for (const auto& c : cases) {
    auto t = parse(c.text);
    // ASSERT ends the test here, because the next lines read a value that a failed parse does not
    // have.
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
}

// Each row is valid up to the fault it names, since parse() reports the first one it meets. In
// "10:00Z" the Z stands where the colon before the seconds should be; 2023 has no February 29.
TEST(Rfc3339Parse, RefusalsSayWhatIsWrong) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  } cases[] = {
      {"", "input is not an RFC 3339 date (YYYY-MM-DD)"},
      {"2025-03-01X10:00:00Z", "expected T between the date and the time"},
      {"2025-03-01T10:00Z", "input is not an RFC 3339 time (HH:MM:SS)"},
      {"2025-03-01T10:00:00.Z", "expected digits after the decimal point"},
      {"2025-03-01T10:00:00+0100", "input is not an RFC 3339 offset (+HH:MM)"},
      {"2025-03-01T10:00:00+01:60", "offset out of range"},
      {"2025-03-01T10:00:00", "premature end of input: expected Z or a numeric offset"},
      {"2025-03-01T10:00:00Zx", "trailing input after the date and time"},
      {"2023-02-29T10:00:00Z", "date out of range"},
      {"2025-03-01T10:00:61Z", "time out of range"},
  };
  for (const auto& c : cases) {
    auto t = parse(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error(), c.reason) << c.text;
  }
}

TEST(Rfc3339Format, FractionDigitsAndSuffix) {
  // The digits tell cutting from rounding: six places must give .123456, while rounding would give
  // .123457.
  const Instant t{1740823200, 123'456'789};
  const Instant whole{1740823200, 0};
  // A quarter second into the leap second, so it prints as :60.250 and not as :59 or the next
  // minute.
  const Instant leap{1483228799, 1'250'000'000};
  struct Case {
    Instant at;
    Suffix suffix;
    int digits;
    std::string_view text;
  } cases[] = {
      {t, Suffix::z, kFewestDigits, "2025-03-01T10:00:00.123456789Z"},
      {t, Suffix::offset, kFewestDigits, "2025-03-01T10:00:00.123456789+00:00"},
      {t, Suffix::z, 0, "2025-03-01T10:00:00Z"},
      {t, Suffix::z, 1, "2025-03-01T10:00:00.1Z"},
      {t, Suffix::z, 3, "2025-03-01T10:00:00.123Z"},
      {t, Suffix::z, 6, "2025-03-01T10:00:00.123456Z"},
      {t, Suffix::z, 9, "2025-03-01T10:00:00.123456789Z"},
      {t, Suffix::z, 12, "2025-03-01T10:00:00.123456789Z"},  // no digits past the nanoseconds
      {whole, Suffix::z, kFewestDigits, "2025-03-01T10:00:00Z"},
      {whole, Suffix::z, 6, "2025-03-01T10:00:00.000000Z"},
      {Instant{1740823200, 120'000'000}, Suffix::z, kFewestDigits, "2025-03-01T10:00:00.120Z"},
      {Instant{1740823200, 7'000}, Suffix::z, kFewestDigits, "2025-03-01T10:00:00.000007Z"},
      {Instant{-1, 999'999'999}, Suffix::z, 3, "1969-12-31T23:59:59.999Z"},
      {leap, Suffix::z, kFewestDigits, "2016-12-31T23:59:60.250Z"},
      {leap, Suffix::z, 6, "2016-12-31T23:59:60.250000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.at, c.suffix, c.digits), c.text);
}

// Compares instants rather than text, as the spelling may change on the way: .5 comes back as
// .500, and Z as +00:00.
TEST(Rfc3339Format, WhatItWritesReadsBackTheSame) {
  for (std::string_view text : {"2025-03-01T10:00:00Z", "1970-01-01T00:00:00.000000001Z", "9999-12-31T23:59:59.999Z",
                                "2016-12-31T23:59:60.5Z", "0000-01-01T00:00:00Z", "2024-02-29T23:59:59.123456Z"}) {
    auto t = parse(text);
    ASSERT_TRUE(t) << text;
    auto again = parse(format(*t, Suffix::offset));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, *t) << text;
  }
}

TEST(Rfc3339Format, AYearPastTheFourDigitsInUtcKeepsAllItsDigits) {
  // Read with an offset, these instants fall outside 0000..9999 in UTC.
  EXPECT_EQ(format(*parse("9999-12-31T23:59:60.5-23:59"), Suffix::z), "+10000-01-01T23:58:60.500Z");
  // Adding 23:59 to 23:50:55 gives 47:49:55, which is 23:49:55 on the following day and so in year
  // 10000.
  EXPECT_EQ(format(*parse("9999-12-31T23:50:55-23:59"), Suffix::offset, 6), "+10000-01-01T23:49:55.000000+00:00");
  // One minute before year 0 begins is the last minute of year -1.
  EXPECT_EQ(format(*parse("0000-01-01T00:00:00+00:01"), Suffix::z), "-0001-12-31T23:59:00Z");
  // What it writes reads back as the same instant.
  for (std::string_view text : {"+10000-01-01T23:58:60.500Z", "-0001-12-31T23:59:00Z", "+99999-12-31T23:59:59Z",
                                "-10002-06-01T00:00:00.500Z", "-999999-01-01T00:00:00Z"}) {
    auto t = parse(text);
    ASSERT_TRUE(t) << text;
    // Here the text itself must come back, so the rows above use the exact form format() writes,
    // with Z and a three-digit fraction.
    EXPECT_EQ(format(*t, Suffix::z), text);
  }
  // Only the signed forms: five digits without a sign, or "+" with four, are no date.
  // Nor an offset that carries the instant past six digits.
  for (std::string_view text : {"10000-01-01T00:00:00Z", "+9999-01-01T00:00:00Z", "-999-01-01T00:00:00Z",
                                "+999999-12-31T23:59:00-00:01", "-999999-01-01T00:00:00+00:01"}) {
    // The last two rows have readable dates but land just outside the range: the first on the
    // start of year 1000000, the exclusive upper bound, the second a minute before year -999999.
    EXPECT_FALSE(parse(text)) << text;
  }
}

// A signed 64-bit count of nanoseconds reaches only from about 1677 to 2262, so years 0 and 9999
// end up at the clock's minimum and maximum.
TEST(Rfc3339TimePoint, RoundTripsAndClampsOutsideTheNanosecondRange) {
  const TimePoint before_epoch(std::chrono::nanoseconds(-1'500'000'000));
  // Floored, not truncated: -1.5 s is second -2 plus half a second.
  EXPECT_EQ(from_time_point(before_epoch), (Instant{-2, 500'000'000}));
  EXPECT_EQ(to_time_point(from_time_point(before_epoch)), before_epoch);
  EXPECT_EQ(to_time_point(*parse("9999-12-31T23:59:59Z")), TimePoint::max());
  EXPECT_EQ(to_time_point(*parse("0000-01-01T00:00:00Z")), TimePoint::min());
  // A leap second reads as the last nanosecond before the next minute.
  EXPECT_EQ(to_time_point(Instant{10, 1'500'000'000}), TimePoint(std::chrono::nanoseconds(10'999'999'999)));
}

}  // namespace
}  // namespace quelvo::rfc3339
