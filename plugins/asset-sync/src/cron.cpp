// Schedule expressions: seconds first, an optional year, 1 = Sunday.

#include <algorithm>
#include <array>
#include <cctype>

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/base/utf8.h"

namespace quelvo::asset_sync {
namespace {

// ASCII blanks only. A wider space such as U+3000 is trimmed at the ends by expand_cron_shorthand,
// but between fields it stays part of a field.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Runs of blanks count as one separator, so no empty piece comes out, and blank text gives an
// empty list. The pieces are views into s and must not outlive it.
std::vector<std::string_view> split_blank(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Unlike split_blank, this keeps empty pieces: "1,,2" gives "1", "" and "2", which lets
// parse_field refuse the gap.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one past the end so that the last piece is pushed too; an empty s therefore gives one
  // empty piece.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::optional<int> number(std::string_view s) {
  // Nine digits at most keeps the largest result, 999999999, within int, so the loop below cannot
  // overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Common day numbers (0 or 7 = Sunday) to ours (1 = Sunday).
int renumber(int common) { return common % 7 + 1; }

// One item of a five-field day-of-week list, renumbered; as written when it
// holds a name or cannot be read.
std::string renumber_item(std::string_view item) {
  std::string_view base = item;
  std::optional<int> step;
  if (auto slash = item.find('/'); slash != item.npos) {
    base = item.substr(0, slash);
    step = number(item.substr(slash + 1));
    if (!step) return std::string(item);
  }
  const std::string step_text = step ? "/" + std::to_string(*step) : "";
  // A star covers the whole week under either numbering, so it needs no change.
  if (base == "*" || base == "?") return std::string(item);
  const auto dash = base.find('-');
  if (dash == base.npos) {
    auto v = number(base);
    // Numbers above 7 stay as they are; they also lie outside our 1-7, so value() refuses them and
    // quotes the number the user wrote.
    if (!v || *v > 7) return std::string(item);
    return std::to_string(renumber(*v)) + step_text;
  }
  auto a = number(base.substr(0, dash)), b = number(base.substr(dash + 1));
  if (!a || !b || *a > 7 || *b > 7) return std::string(item);
  // With the end at 6 or less, adding one to both ends keeps their order: 1-5 becomes 2-6. An end
  // of 7 would turn into 1 and make the range run backwards, which parse_field refuses.
  if (*b != 7 && *a <= *b) return std::to_string(renumber(*a)) + "-" + std::to_string(renumber(*b)) + step_text;
  // Ends at 7 or wraps: the days it names, as a list.
  const int s = step.value_or(1);
  if (s == 0) return std::string(item);  // the parser refuses the zero step
  // A start of 7 becomes 0 unless the range also ends at 7, so 7-2 counts up from Sunday as 0, 1,
  // 2.
  const int from = *a % 7 == 0 && *b != 7 ? 0 : *a;
  // Number of days after the first. For 5-1 it is (1 - 5 + 7) % 7 = 3, so the loop visits 5, 6, 7,
  // 8, which renumber to 6, 7, 1, 2.
  const int span = *b == 7 ? 7 - from : (*b - from + 7) % 7;
  std::vector<int> days;
  // The step is applied here and is not written out again: 1-7/2 visits 1, 3, 5, 7 and gives
  // 2,4,6,1.
  for (int k = 0; k <= span; k += s) {
    const int d = renumber(from + k);
    // 0-7 meets Sunday at both ends, and the second one is dropped.
    if (std::find(days.begin(), days.end(), d) == days.end()) days.push_back(d);
  }
  if (days == std::vector<int>{1, 2, 3, 4, 5, 6, 7}) return "1-7";
  std::string out;
  for (int d : days) out += (out.empty() ? "" : ",") + std::to_string(d);
  return out;
}

struct Field {
  const char* name;
  int min, max;
  const std::vector<std::string_view>* names;  // value min + index, or nullptr
};

// Entries are lower case because name_value folds its input before comparing, and they must stay
// in the same order as kMonthNames, since one index serves both tables.
const std::vector<std::string_view> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                               "jul", "aug", "sep", "oct", "nov", "dec"};
const std::vector<std::string_view> kMonthNames = {"january", "february", "march",    "april",
                                                   "may",     "june",     "july",     "august",
                                                   "september", "october", "november", "december"};
// Sunday comes first so that min + index gives 1 for it; kDayNames has to keep the same order.
const std::vector<std::string_view> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const std::vector<std::string_view> kDayNames = {"sunday",   "monday", "tuesday", "wednesday",
                                                 "thursday", "friday", "saturday"};

std::optional<int> name_value(std::string_view text, const Field& f) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The table is recognised by its address, so a month Field must point at kMonths itself; any
  // other table, even an equal copy, is matched against the day names. The caller makes sure
  // f.names is not null.
  const bool months = f.names == &kMonths;
  const auto& full = months ? kMonthNames : kDayNames;
  for (std::size_t i = 0; i < f.names->size(); ++i)
    if (lower == (*f.names)[i] || lower == full[i]) return f.min + static_cast<int>(i);
  if (!months && lower == "tues") return 3;
  if (!months && lower == "thurs") return 5;
  return std::nullopt;
}

// Digits are tried before names, and names only where the field has a table. The range check comes
// last, so 60 in the seconds field is reported as out of range rather than invalid.
Result<int, std::string> value(std::string_view text, const Field& f) {
  std::optional<int> v = number(text);
  if (!v && f.names) v = name_value(text, f);
  if (!v) return fail("invalid value '" + std::string(text) + "' in the " + f.name + " field");
  if (*v < f.min || *v > f.max)
    return fail("value " + std::to_string(*v) + " out of range " + std::to_string(f.min) + "-" +
                std::to_string(f.max) + " in the " + f.name + " field");
  return *v;
}

// The set of values one field names, as flags indexed by value - min.
Result<std::vector<bool>, std::string> parse_field(std::string_view text, const Field& f) {
  std::vector<bool> set(static_cast<std::size_t>(f.max - f.min + 1), false);
  // List items are combined: each one adds its flags to the same set, so overlaps do no harm and
  // order does not matter.
  for (std::string_view item : split(text, ',')) {
    if (item.empty()) return fail(std::string("empty list item in the ") + f.name + " field");
    std::string_view base = item;
    int step = 1;
    bool stepped = false;
    if (auto slash = item.find('/'); slash != item.npos) {
      auto s = number(item.substr(slash + 1));
      if (!s) return fail("invalid step '" + std::string(item.substr(slash + 1)) + "' in the " + f.name + " field");
      if (*s == 0) return fail(std::string("step of zero in the ") + f.name + " field");
      step = *s;
      stepped = true;
      base = item.substr(0, slash);
    }
    int lo = f.min, hi = f.max;
    if (base != "*" && base != "?") {
      const auto dash = base.find('-');
      lo = QUELVO_TRY(value(base.substr(0, dash), f));
      // A single value with a step runs to the end of the field: 5/15 in minutes gives 5, 20, 35,
      // 50. Without a step it names just itself.
      hi = dash == base.npos ? (stepped ? f.max : lo) : QUELVO_TRY(value(base.substr(dash + 1), f));
      if (lo > hi)
        return fail("range " + std::string(base) + " runs backwards in the " + f.name + " field");
    }
    // Counting starts at lo, not at zero: 2020-2030/5 in the year field gives 2020, 2025 and 2030.
    // The sum stays within int because number() caps the step at nine digits.
    for (int v = lo; v <= hi; v += step) set[static_cast<std::size_t>(v - f.min)] = true;
  }
  return set;
}

// Bit n stands for the value n itself, not for n - min, which is how has() reads it. The highest
// value, 59, fits in 64 bits; years do not, so they stay a vector of flags.
std::uint64_t bits(const std::vector<bool>& set, int min) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < set.size(); ++i)
    if (set[i]) out |= std::uint64_t{1} << (static_cast<std::size_t>(min) + i);
  return out;
}

Result<CronSchedule, std::string> parse_normalised(std::string_view text) {
  const auto fields = split_blank(text);
  if (fields.size() != 6 && fields.size() != 7)
    return fail("expected 6 or 7 fields, found " + std::to_string(fields.size()));
  // Listed in the order the fields are written. The first six must line up with slots below, and
  // the count check above keeps the index within the table.
  static const Field kFields[] = {{"seconds", 0, 59, nullptr},     {"minutes", 0, 59, nullptr},
                                  {"hours", 0, 23, nullptr},       {"day of month", 1, 31, nullptr},
                                  {"month", 1, 12, &kMonths},      {"day of week", 1, 7, &kDays},
                                  {"year", kCronFirstYear, kCronLastYear, nullptr}};
  CronSchedule s;
  std::uint64_t* slots[] = {&s.seconds, &s.minutes, &s.hours, &s.days, &s.months, &s.weekdays};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto set = parse_field(fields[i], kFields[i]);
    if (!set) return fail(std::move(set).error());
    if (i < 6) {
      *slots[i] = bits(*set, kFields[i].min);
    } else {
      // Set only when a seventh field is given. An empty years means no limit to next_after,
      // whereas a written "*" limits the schedule to kCronFirstYear through kCronLastYear.
      s.years = std::move(*set);
    }
  }
  return s;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // the result is 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDaysIn[m - 1];
}

bool has(std::uint64_t set, int v) { return (set >> v) & 1; }

}  // namespace

// Gives the six- or seven-field text that parse_normalised reads. It never fails: text it cannot
// expand is returned trimmed, and the parser then reports the error.
std::string expand_cron_shorthand(std::string_view expression) {
  const std::string_view t = utf8::trim_unicode_space(expression);
  static constexpr std::pair<std::string_view, std::string_view> kShorthands[] = {
      {"@yearly", "0 0 0 1 1 * *"}, {"@annually", "0 0 0 1 1 * *"}, {"@monthly", "0 0 0 1 * * *"},
      {"@weekly", "0 0 0 * * 1 *"}, {"@daily", "0 0 0 * * * *"},    {"@midnight", "0 0 0 * * * *"},
      {"@hourly", "0 0 * * * * *"}};
  for (const auto& [name, expansion] : kShorthands)
    if (t == name) return std::string(expansion);
  // Must come before the field count, or an unknown @ text of five words would be taken for a
  // five-field expression.
  if (t.starts_with('@')) return std::string(t);
  const auto fields = split_blank(t);
  // Only five fields mean minutes first and common day numbers. Text with six is left alone, so
  // its 1-5 means Sunday to Thursday.
  if (fields.size() != 5) return std::string(t);
  std::string out = "0";
  for (std::size_t i = 0; i < 5; ++i) {
    out += ' ';
    if (i < 4) {
      out += fields[i];
      continue;
    }
    std::string dow;
    for (std::string_view item : split(fields[i], ',')) {
      if (!dow.empty()) dow += ',';
      dow += renumber_item(item);
    }
    out += dow;
  }
  return out;
}

Result<CronSchedule, InstallError> parse_cron_schedule(std::string_view expression) {
  auto s = parse_normalised(expand_cron_shorthand(expression));
  // Quotes the expression as the caller gave it, while the reason may speak of the expanded form.
  if (!s) return fail(InstallError::layout("bad cron expression '" + std::string(expression) + "': " + s.error()));
  return std::move(*s);
}

// Returns the first matching second strictly later than `after`, or nullopt if there is none. Any
// fraction in `after` is ignored: from 00:00:00.500 the search starts at 00:00:01.
std::optional<records::Timestamp> CronSchedule::next_after(const records::Timestamp& after) const {
  // Field by field from the second after `after`; lower bounds hold only
  // while every earlier field equals the start's.
  const std::int64_t start = after.seconds + 1;
  // Division rounds down, also before 1970: start = -1 gives day -1 and second 86399 of that day,
  // where plain division would give day 0 and a negative time.
  const std::int64_t start_day = start >= 0 ? start / 86400 : (start - 86399) / 86400;
  const std::int64_t sod = start - start_day * 86400;
  // The civil date of start_day.
  const std::int64_t z = start_day + 719468;
  // The inverse of days_from_civil, with the same March-based years; mp counts months from March =
  // 0, so 10 and 11 are January and February of the next civil year.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int sd = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int sm = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t sy = yoe + era * 400 + (sm <= 2);
  const int sh = static_cast<int>(sod / 3600), smin = static_cast<int>(sod / 60 % 60), ss = static_cast<int>(sod % 60);

  // Without a year field the calendar, weekdays included, repeats every 400 years.
  std::int64_t last_year = sy + 400;
  if (!years.empty()) {
    // Ends up as the last listed year. If that is before the start, as with 2020 searched from
    // 2025, the loop below does not run.
    last_year = kCronFirstYear - 1;
    for (std::size_t i = 0; i < years.size(); ++i)
      if (years[i]) last_year = kCronFirstYear + static_cast<std::int64_t>(i);
  }
  for (std::int64_t y = sy; y <= last_year; ++y) {
    if (!years.empty() &&
        (y < kCronFirstYear || y > kCronLastYear || !years[static_cast<std::size_t>(y - kCronFirstYear)]))
      continue;
    const bool at_y = y == sy;
    for (int m = at_y ? sm : 1; m <= 12; ++m) {
      if (!has(months, m)) continue;
      const bool at_m = at_y && m == sm;
      // Stopping at the real month length skips days such as 30 February instead of letting them
      // spill into March.
      for (int d = at_m ? sd : 1; d <= days_in_month(y, m); ++d) {
        if (!has(days, d)) continue;
        const std::int64_t day = days_from_civil(y, m, d);
        const int weekday = static_cast<int>(((day + 4) % 7 + 7) % 7) + 1;  // 1970-01-01 was a Thursday
        // Day of month and day of week must both match, so "0 0 0 13 * 6" fires only on a Friday
        // the 13th.
        if (!has(weekdays, weekday)) continue;
        const bool at_d = at_m && d == sd;
        for (int h = at_d ? sh : 0; h < 24; ++h) {
          if (!has(hours, h)) continue;
          const bool at_h = at_d && h == sh;
          for (int mi = at_h ? smin : 0; mi < 60; ++mi) {
            if (!has(minutes, mi)) continue;
            const bool at_mi = at_h && mi == smin;
            for (int s = at_mi ? ss : 0; s < 60; ++s)
              if (has(seconds, s)) return records::Timestamp{day * 86400 + h * 3600 + mi * 60 + s, 0};
          }
        }
      }
    }
  }
  return std::nullopt;
}

// Three outcomes: an error for a bad expression, an empty optional when the schedule has no later
// time, or the next time.
Result<std::optional<records::Timestamp>, InstallError> next_cron_fire(std::string_view expression,
                                                                       const records::Timestamp& after) {
  const CronSchedule s = QUELVO_TRY(parse_cron_schedule(expression));
  return s.next_after(after);
}

}  // namespace quelvo::asset_sync
