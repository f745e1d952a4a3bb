#pragma once
// RFC 3339 date-times: read with any offset into a UTC instant, written back
// in UTC. Every reader and writer of such texts goes through here, so all of
// them agree on the accepted forms and on the digits written.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "quelvo/base/result.h"

namespace quelvo::rfc3339 {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Seconds since the Unix epoch and the nanoseconds into that second. A leap
// second keeps the second before it and counts nanos from 1'000'000'000, so
// the whole range of the format (years 0000 to 9999, second 60) is held.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 2'000'000'000; from 1'000'000'000 on: a leap second

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// A system-clock instant; nanosecond time points cover the years 1678 to 2262.
Instant from_time_point(TimePoint t);
// The system-clock instant, clamped to what nanosecond time points hold; a
// leap second reads as the last nanosecond of the second before it.
TimePoint to_time_point(const Instant& t);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", converted to UTC. Also
// taken: a lower-case t or a space between date and time, and a lower-case z.
// Fraction digits past the ninth are cut. The error is the reason in words.
Result<Instant, std::string> parse(std::string_view text);

enum class Suffix {
  z,       // 2025-01-02T03:04:05Z
  offset,  // 2025-01-02T03:04:05+00:00
};

// Fraction digits for `format`: none for a whole second, else 3, 6 or 9, as
// few as hold the nanoseconds exactly.
inline constexpr int kFewestDigits = -1;

// UTC; a leap second shows as second 60. An instant outside the years 0000
// to 9999 in UTC (read from a text with an offset) writes its year with a
// sign and as many digits as it has ("+10000-01-01T…", "-0001-12-31T…"),
// which parse() reads back. `fraction_digits` 0 to 9 writes
// exactly that many digits cut (not rounded) from the nanoseconds, 0 none at
// all, more than 9 the nine there are; kFewestDigits (or any negative count)
// writes as few as hold them exactly.
std::string format(const Instant& t, Suffix suffix, int fraction_digits = kFewestDigits);

}  // namespace quelvo::rfc3339
