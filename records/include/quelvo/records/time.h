#pragma once
// Instants in UTC as the records carry them: read from RFC 3339 text with any
// offset, written back as RFC 3339 in UTC with the letter Z or the numeric
// offset +00:00. The reading and writing are base's (quelvo/base/rfc3339.h);
// these are the forms the records use.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "quelvo/base/result.h"

namespace quelvo::records {

// Seconds since the Unix epoch and the nanoseconds into that second. A leap
// second keeps the second before it and counts nanos from 1'000'000'000, so
// the whole range of RFC 3339 (years 0000 to 9999, second 60) is held.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 2'000'000'000; from 1'000'000'000 on: a leap second

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

  // A system-clock instant; nanosecond time points cover the years 1678 to 2262.
  static Timestamp from_time_point(std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> t);
  // The system-clock instant, clamped to what nanosecond time points hold; a
  // leap second reads as the last nanosecond of the second before it.
  std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> to_time_point() const;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", converted to UTC. Also
// taken: a lower-case t or a space between date and time, and a lower-case z.
// Fraction digits past the ninth are cut. The error is the reason in words.
Result<Timestamp, std::string> parse_rfc3339(std::string_view text);

enum class UtcSuffix {
  z,       // 2025-01-02T03:04:05Z
  offset,  // 2025-01-02T03:04:05+00:00
};

// UTC as RFC 3339; the fraction only when it is not zero, with 3, 6 or 9
// digits, as few as hold it exactly; a leap second shows as second 60.
std::string format_rfc3339(const Timestamp& t, UtcSuffix suffix);

// UTC with exactly six fraction digits, the microseconds cut (not rounded)
// from the nanoseconds, and Z: 2025-03-01T10:00:00.000000Z. The form of
// times in signed texts, which must not depend on the digits of the wire text.
std::string format_rfc3339_micros(const Timestamp& t);

}  // namespace quelvo::records
