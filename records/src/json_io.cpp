#include "quelvo/records/json_io.h"

namespace quelvo::records {
namespace {

// Checks the UTF-8 sequence at s[i]: answers its length when it is well
// formed, else 0 with `prefix` set to the length of its maximal ill-formed
// part (a lead byte and the continuation bytes that still fit it, at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* prefix = nullptr) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (prefix != nullptr) *prefix = 1;
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char next = byte(i + k);
    bool fits = k == 1 ? next >= lo && next <= hi : (next & 0xC0) == 0x80;
    if (!fits) return 0;
    if (prefix != nullptr) *prefix = k + 1;
  }
  return n;
}

}  // namespace

Result<Timestamp, json::Error> read_timestamp(const json::Value& v, const json::Context& cx) {
  if (!v.is_string()) return fail(json::invalid_type(v, "an RFC 3339 formatted date and time string", cx));
  auto t = parse_rfc3339(v.as_string());
  if (!t) return fail(json::error_at(json::ErrorKind::other, std::move(t).error(), v, cx));
  return *t;
}

json::Writer record_writer() {
  json::WriteOptions o;
  o.floats = json::FloatStyle::plain_exponent;
  o.non_finite = json::NonFinite::null;
  o.keys = json::KeyOrder::sorted;
  return json::Writer(o);
}

json::Context parsed_value_context() { return json::Context{false, true, false}; }

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t prefix = 1;
    std::size_t n = utf8_sequence(s, i, &prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace quelvo::records
