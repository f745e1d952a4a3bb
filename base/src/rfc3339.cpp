/*
 * Converts between RFC 3339 text, an Instant of whole seconds since 1970 plus nanoseconds, and the
 * clock's nanosecond time point. parse() walks the text with a Cursor, checks the ranges of the
 * fields, and turns the date into a day count; format() splits the seconds back into a day count
 * and a time of day. Seconds are floored, so nanos counts forward even before 1970. A leap second
 * stays on second 59 with nanos of 1'000'000'000 or more, and each conversion has to handle that
 * form.
 */
#include "quelvo/base/rfc3339.h"

#include <algorithm>
#include <limits>

namespace quelvo::rfc3339 {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so January and February count with the year before and the leap day
  // comes last. 1970-01-01 becomes year 1969, day 306 of that year.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Year 0 exists and -1 comes right before it.
struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil(), through the same eras and March-based years.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing, so the last day of a leap cycle stays in its year:
  // doe 146096 gives 145999 / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 were counted with the year before, so they get their year back.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  // Exactly `n` decimal digits.
  bool digits(std::size_t n, unsigned& out) {
    // Nothing is consumed and `out` is untouched on failure, which lets parse() try several year
    // widths from the same position.
    if (s_.size() - i_ < n) return false;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i_ += n;
    out = v;
    return true;
  }
  bool take(char c) {
    if (done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool take_any(std::string_view set, char& out) {
    if (done() || set.find(s_[i_]) == std::string_view::npos) return false;
    out = s_[i_++];
    return true;
  }
  bool peek_digit() const { return !done() && s_[i_] >= '0' && s_[i_] <= '9'; }
  // Has no bounds check: call it only after peek_digit() returned true.
  char next() { return s_[i_++]; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Pads with zeros to `width` and drops higher digits that do not fit, so the caller must pick a
// wide enough field.
void append_digits(std::string& out, std::uint64_t v, int width) {
  std::string d(static_cast<std::size_t>(width), '0');
  for (int k = width - 1; k >= 0; --k) {
    d[static_cast<std::size_t>(k)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out += d;
}

}  // namespace

Instant from_time_point(TimePoint t) {
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t s = ns / kNanosPerSecond;
  std::int64_t rem = ns % kNanosPerSecond;
  // The remainder of a negative count is negative; borrowing a second fixes it: -1.5 s goes from
  // -1 and -500'000'000 to -2 and 500'000'000.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --s;
  }
  return {s, static_cast<std::uint32_t>(rem)};
}

TimePoint to_time_point(const Instant& t) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // A time point cannot express a leap second, so its nanos are held at 999'999'999.
  std::int64_t sub = t.nanos >= kNanosPerSecond ? kNanosPerSecond - 1 : static_cast<std::int64_t>(t.nanos);
  // The bound is divided rather than the seconds multiplied, because the product could overflow
  // before it was compared.
  if (t.seconds > (kMax - sub) / kNanosPerSecond) return TimePoint(std::chrono::nanoseconds(kMax));
  // One second below this bound the product itself would overflow, even where adding `sub` would
  // bring it back into range.
  if (t.seconds < kMin / kNanosPerSecond) return TimePoint(std::chrono::nanoseconds(kMin));
  return TimePoint(std::chrono::nanoseconds(t.seconds * kNanosPerSecond + sub));
}

Result<Instant, std::string> parse(std::string_view text) {
  Cursor c(text);
  unsigned year_digits = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char sep = 0;
  // Besides four digits, the signed years format() writes for instants
  // outside 0000..9999: "+" and five or six digits, "-" and four to six.
  char sign = 0;
  bool year_ok = false;
  if (c.take_any("+-", sign)) {
    // Longest first: a shorter match on a six-digit year would stop inside it and then miss the
    // '-'. "-0001" fails at six and five digits and matches at four.
    for (std::size_t n = 6; n >= (sign == '+' ? 5u : 4u) && !year_ok; --n) year_ok = c.digits(n, year_digits);
  } else {
    year_ok = c.digits(4, year_digits);
  }
  if (!year_ok || !c.take('-') || !c.digits(2, month) || !c.take('-') || !c.digits(2, day))
    return fail(std::string("input is not an RFC 3339 date (YYYY-MM-DD)"));
  const std::int64_t year = sign == '-' ? -static_cast<std::int64_t>(year_digits) : year_digits;
  if (!c.take_any("Tt ", sep)) return fail(std::string("expected T between the date and the time"));
  if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute) || !c.take(':') || !c.digits(2, second))
    return fail(std::string("input is not an RFC 3339 time (HH:MM:SS)"));

  std::uint32_t nanos = 0;
  if (c.take('.')) {
    if (!c.peek_digit()) return fail(std::string("expected digits after the decimal point"));
    int count = 0;
    while (c.peek_digit()) {
      char d = c.next();
      // Digits after the ninth are consumed but dropped, so the value is cut and not rounded.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(d - '0');
      ++count;
    }
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times.
    for (; count < 9; ++count) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  char zone = 0;
  // Z leaves the offset at zero.
  if (c.take_any("Zz", zone)) {
  } else if (c.take_any("+-", zone)) {
    unsigned oh = 0, om = 0;
    if (!c.digits(2, oh) || !c.take(':') || !c.digits(2, om))
      return fail(std::string("input is not an RFC 3339 offset (+HH:MM)"));
    if (oh > 23 || om > 59) return fail(std::string("offset out of range"));
    offset_seconds = static_cast<std::int64_t>(oh) * 3600 + om * 60;
    if (zone == '-') offset_seconds = -offset_seconds;
  } else {
    return fail(std::string("premature end of input: expected Z or a numeric offset"));
  }
  if (!c.done()) return fail(std::string("trailing input after the date and time"));

  // The month is tested before days_in_month() is called, as a month of 0 or 13 would index
  // outside its table.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
    return fail(std::string("date out of range"));
  if (hour > 23 || minute > 59 || second > 60) return fail(std::string("time out of range"));
  // Second 60 is accepted in any minute and folded into 59, so :60.5 becomes second 59 with
  // 1'500'000'000 nanos.
  if (second == 60) {
    second = 59;
    nanos += kNanosPerSecond;
  }
  // Local time is ahead of UTC by the offset, so the offset is subtracted: 12:30 at +02:30 is
  // 10:00.
  std::int64_t s = days_from_civil(year, month, day) * 86400 + static_cast<std::int64_t>(hour) * 3600 +
                   static_cast<std::int64_t>(minute) * 60 + second - offset_seconds;
  // The offset may not carry the instant past the six digits a year has here,
  // or format() would write what this does not read.
  static const std::int64_t kFirst = days_from_civil(-999999, 1, 1) * 86400;
  // Exclusive bound: the last accepted second is 999999-12-31T23:59:59 in UTC.
  static const std::int64_t kPastLast = days_from_civil(1000000, 1, 1) * 86400;
  if (s < kFirst || s >= kPastLast) return fail(std::string("date out of range"));
  return Instant{s, nanos};
}

std::string format(const Instant& t, Suffix suffix, int fraction_digits) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t sod = t.seconds % 86400;
  // Floors as from_time_point() does: second -1 is day -1 at 86399, which is 23:59:59.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  Civil date = civil_from_days(days);
  std::uint32_t nanos = t.nanos;
  std::int64_t second = sod % 60;
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++second;  // the leap second after :59
  }

  std::string out;
  out.reserve(36);
  if (date.year < 0) {
    out += '-';
    // The test on the year keeps the unsigned subtraction from wrapping for years of five or more
    // digits; -1 gets three zeros and prints as -0001.
    out += std::string(date.year > -1000 ? 4 - std::to_string(-date.year).size() : 0, '0');
    out += std::to_string(-date.year);
  } else if (date.year > 9999) {
    // A local time late on 9999-12-31 with a negative offset is in year
    // 10000 in UTC: four digits would write year 0000.
    out += '+';
    out += std::to_string(date.year);
  } else {
    append_digits(out, static_cast<std::uint64_t>(date.year), 4);
  }
  out += '-';
  append_digits(out, date.month, 2);
  out += '-';
  append_digits(out, date.day, 2);
  out += 'T';
  append_digits(out, static_cast<std::uint64_t>(sod / 3600), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(sod / 60 % 60), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(second), 2);
  // A negative count picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120'000'000
  // prints as .120 and 7'000 as .000007. A count of zero matches neither branch and writes no
  // fraction.
  if (fraction_digits < 0) {
    if (nanos != 0) {
      out += '.';
      if (nanos % 1'000'000 == 0) {
        append_digits(out, nanos / 1'000'000, 3);
      } else if (nanos % 1'000 == 0) {
        append_digits(out, nanos / 1'000, 6);
      } else {
        append_digits(out, nanos, 9);
      }
    }
  } else if (fraction_digits > 0) {
    const int digits = std::min(fraction_digits, 9);
    // Cutting instead of rounding means .9999 at three digits stays .999 and no carry into the
    // seconds is needed.
    std::uint32_t cut = nanos;
    for (int k = digits; k < 9; ++k) cut /= 10;
    out += '.';
    append_digits(out, cut, digits);
  }
  // Both suffixes mean UTC; the fields above are the same for either.
  out += suffix == Suffix::z ? "Z" : "+00:00";
  return out;
}

}  // namespace quelvo::rfc3339
