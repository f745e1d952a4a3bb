/*
 * Holds what the record readers and writers share: reading timestamps, one set of write options, a
 * parse context and thin UTF-8 helpers.
 */
#include "quelvo/records/json_io.h"

#include "quelvo/base/utf8.h"

namespace quelvo::records {
Result<Timestamp, json::Error> read_timestamp(const json::Value& v, const json::Context& cx) {
  if (!v.is_string()) return fail(json::invalid_type(v, "an RFC 3339 formatted date and time string", cx));
  auto t = parse_rfc3339(v.as_string());
  // The parser of the text knows nothing of the JSON around it, so its error is tied to the
  // value's place here.
  if (!t) return fail(json::error_at(json::ErrorKind::other, std::move(t).error(), v, cx));
  return *t;
}

json::Writer record_writer(int indent) {
  json::WriteOptions o;
  o.indent = indent;
  o.floats = json::FloatStyle::plain_exponent;
  o.non_finite = json::NonFinite::null;
  o.keys = json::KeyOrder::sorted;
  return json::Writer(o);
}

json::Context parsed_value_context() { return json::Context{false, true, false}; }

bool valid_utf8(std::string_view s) { return utf8::is_valid(s); }

std::string utf8_lossy(std::string_view s) { return utf8::lossy(s); }

}  // namespace quelvo::records
