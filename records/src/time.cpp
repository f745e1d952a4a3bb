/*
 * Converts between the Timestamp record and the base library's rfc3339::Instant, so that parsing,
 * formatting and clock conversion are all done there; seconds and nanos are copied across
 * unchanged in both directions.
 */
#include "quelvo/records/time.h"

#include "quelvo/base/rfc3339.h"

namespace quelvo::records {
namespace {

rfc3339::Instant instant(const Timestamp& t) { return {t.seconds, t.nanos}; }
Timestamp timestamp(const rfc3339::Instant& t) { return {t.seconds, t.nanos}; }

}  // namespace

Timestamp Timestamp::from_time_point(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> t) {
  return timestamp(rfc3339::from_time_point(t));
}

std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> Timestamp::to_time_point() const {
  return rfc3339::to_time_point(instant(*this));
}

Result<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  auto t = rfc3339::parse(text);
  if (!t) return fail(std::move(t.error()));
  return timestamp(*t);
}

std::string format_rfc3339(const Timestamp& t, UtcSuffix suffix) {
  return rfc3339::format(instant(t), suffix == UtcSuffix::z ? rfc3339::Suffix::z : rfc3339::Suffix::offset);
}

// The 6 fixes the number of fraction digits: 123456789 nanoseconds give .123456, cut and not
// rounded, and zero still gives .000000.
std::string format_rfc3339_micros(const Timestamp& t) { return rfc3339::format(instant(t), rfc3339::Suffix::z, 6); }

}  // namespace quelvo::records
