/*
 * Checks cron expressions at three points: the text after shorthand expansion, the next firing
 * time, and the message for a refused expression. Each test walks a table of cases and prints the
 * expression when a check fails, so a new rule usually needs just one more row. Times are written
 * as RFC 3339 text and compared as text, through two small helpers. The tables also pin the
 * difference between five-field day numbers, where 0 or 7 is Sunday, and six-field ones, where 1
 * is.
 */
#include <gtest/gtest.h>

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/records/time.h"

namespace quelvo::asset_sync {
namespace {

records::Timestamp at(std::string_view text) { return records::parse_rfc3339(text).value(); }
// Folds the three outcomes of next_cron_fire into one string, so that a table can expect a time,
// "none" or an error in the same column.
std::string fire(std::string_view expr, std::string_view after) {
  auto r = next_cron_fire(expr, at(after));
  if (!r) return "error: " + r.error().text();
  // The outer result is already known to be good here; this tests the optional inside it.
  if (!*r) return "none";
  return records::format_rfc3339(**r, records::UtcSuffix::z);
}

// Compares the exact text, so spacing counts: five fields are rebuilt with single spaces, while
// six keep the double space they were given.
TEST(CronExpand, Normalisation) {
  const std::pair<std::string, std::string> cases[] = {
      {"*/5 * * * *", "0 */5 * * * *"},
      {" 0 12 * * 1-5 ", "0 0 12 * * 2-6"},
      {"0 12 * * mon-fri", "0 0 12 * * mon-fri"},
      {"0 0 * * 0", "0 0 0 * * 1"},
      {"0 0 * * 7", "0 0 0 * * 1"},
      {"0 0 * * 5-7", "0 0 0 * * 6,7,1"},
      {"0 0 * * 0-7", "0 0 0 * * 1-7"},
      {"0 0 * * 1-7/2", "0 0 0 * * 2,4,6,1"},
      {"0 0 * * 5-1", "0 0 0 * * 6,7,1,2"},
      {"0 0 * * 1,3,sat", "0 0 0 * * 2,4,sat"},
      {"0 0 * * */2", "0 0 0 * * */2"},
      {"0 0 * * 9", "0 0 0 * * 9"},  // left for the parser to refuse
      {"0\t0  * *\n1", "0 0 0 * * 2"},
      {"30 0 12 * * *", "30 0 12 * * *"},
      {"0  0 12 * * 1-5", "0  0 12 * * 1-5"},  // six fields as written
      {"@daily", "0 0 0 * * * *"},
      {"  @weekly\u3000", "0 0 0 * * 1 *"},
      {"@Daily", "@Daily"},
      {"@reboot", "@reboot"},
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_cron_shorthand(in), out) << in;
}

// Several rows start exactly on a firing time, such as 12:00:30 for "30 0 12 * * *", to show that
// the result is strictly later than the start.
TEST(CronFire, Table) {
  struct Case {
    std::string expr, after, expected;
  } cases[] = {
      {"*/5 * * * *", "2025-03-01T10:02:17Z", "2025-03-01T10:05:00Z"},
      {"30 0 12 * * *", "2025-03-01T12:00:30Z", "2025-03-02T12:00:30Z"},
      {"@daily", "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z"},
      {"@daily", "2025-03-01T00:00:00.500Z", "2025-03-02T00:00:00Z"},
      {"@weekly", "2025-03-04T08:00:00Z", "2025-03-09T00:00:00Z"},  // a Sunday
      {"@hourly", "2025-12-31T23:59:59Z", "2026-01-01T00:00:00Z"},
      {"@yearly", "2025-03-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      // Five fields: common day numbers. 2025-03-07 is a Friday.
      {" 0 12 * * 1-5 ", "2025-03-07T12:00:00Z", "2025-03-10T12:00:00Z"},
      {"0 12 * * mon-fri", "2025-03-07T12:00:00Z", "2025-03-10T12:00:00Z"},
      {"0 12 * * 0", "2025-03-07T12:00:00Z", "2025-03-09T12:00:00Z"},
      {"0 12 * * 7", "2025-03-07T12:00:00Z", "2025-03-09T12:00:00Z"},
      // Six fields: 1 = Sunday, so 1-5 is Sunday to Thursday.
      {"0 0 12 * * 1-5", "2025-03-06T12:00:00Z", "2025-03-09T12:00:00Z"},
      {"0 0 12 * * tues", "2025-03-01T00:00:00Z", "2025-03-04T12:00:00Z"},
      {"0 0 12 * * THURS", "2025-03-01T00:00:00Z", "2025-03-06T12:00:00Z"},
      {"0 0 12 * * Saturday", "2025-03-01T12:00:00Z", "2025-03-08T12:00:00Z"},
      {"0 0 0 * feb,Jun *", "2025-03-01T00:00:00Z", "2025-06-01T00:00:00Z"},
      // Both day fields must match: only Friday the 13th.
      {"0 0 0 13 * 6", "2025-03-01T00:00:00Z", "2025-06-13T00:00:00Z"},
      {"0 0 0 29 2 *", "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 0 30 2 *", "2025-03-01T00:00:00Z", "none"},
      {"0 0 0 1 1 * 2020", "2025-03-01T00:00:00Z", "none"},
      {"0 0 0 1 1 * 2020-2030/5", "2025-03-01T00:00:00Z", "2030-01-01T00:00:00Z"},
      {"0 0 0 1 1 * 2099", "2025-03-01T00:00:00Z", "2099-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(fire(c.expr, c.after), c.expected) << c.expr << " after " << c.after;
}

// For five-field rows the expected message holds the original text, "0 0 * * 9", although the
// parser was handed "0 0 0 * * 9".
TEST(CronParse, RefusalsNameTheExpressionAsGiven) {
  // The second column is only the reason; the fixed prefix and the quoted expression are added in
  // the comparison below.
  const std::pair<std::string, std::string> cases[] = {
      {"", "expected 6 or 7 fields, found 0"},
      {"* * * *", "expected 6 or 7 fields, found 4"},
      {"@Daily", "expected 6 or 7 fields, found 1"},
      {"60 * * * * *", "value 60 out of range 0-59 in the seconds field"},
      {"0 */0 * * * *", "step of zero in the minutes field"},
      {"0 0 0 * * 0", "value 0 out of range 1-7 in the day of week field"},
      {"0 0 * * 9", "value 9 out of range 1-7 in the day of week field"},
      {"0 0 0 * * funday", "invalid value 'funday' in the day of week field"},
      {"0 0 5-1 * * *", "range 5-1 runs backwards in the hours field"},
      {"0 0 0 1,,2 * *", "empty list item in the day of month field"},
      {"0 0 0 1 1 * 1969", "value 1969 out of range 1970-2099 in the year field"},
  };
  for (const auto& [expr, reason] : cases) {
    auto r = parse_cron_schedule(expr);
    // An assertion rather than an expectation, because the next line reads the error, which exists
    // only when parsing failed. The first accepted expression therefore ends the test.
    ASSERT_FALSE(r) << expr;
    EXPECT_EQ(r.error().text(), "malformed bundle layout: bad cron expression '" + expr + "': " + reason);
  }
}

}  // namespace
}  // namespace quelvo::asset_sync
