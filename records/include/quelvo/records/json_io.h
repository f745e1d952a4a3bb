#pragma once
// Helpers that every record reader and writer here shares.

#include <string>
#include <string_view>

#include "quelvo/base/json.h"
#include "quelvo/records/time.h"

namespace quelvo::records {

// A JSON string holding an RFC 3339 date and time with an offset, as UTC.
// A string that does not parse fails with the date parser's reason (kind
// `other`), at the string's position.
Result<Timestamp, json::Error> read_timestamp(const json::Value& v, const json::Context& cx);

// The writer of every record: compact, dynamic values with sorted members,
// shortest round-trip floats (integral ones keep ".0"), non-finite numbers
// as null. `indent` spaces per level, or compact when 0.
json::Writer record_writer(int indent = 0);

// The context for already parsed values that records read (command
// arguments, a verified envelope's capabilities): no positions, extra array
// elements an invalid length; a key that is still repeated in the value is
// refused as a duplicate.
json::Context parsed_value_context();

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);
// `s` with each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace quelvo::records
