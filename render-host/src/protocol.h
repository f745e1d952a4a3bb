#pragma once
// The render protocol's texts: what a request line holds, and every line the
// render host writes (compact JSON, keys in byte order, one line each).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "quelvo/base/json.h"
#include "quelvo/base/result.h"

namespace quelvo::render_host {

struct Request {
  std::string url;
  std::string script;
  std::int64_t timeout_ms = 30000;  // for the navigation, and again for the extraction
  std::int64_t warmup_ms = 0;
  bool block_resources = false;
};

// One JSON object (or, as the same record, an array of the members in table
// order) followed by nothing but white space. Unknown members are ignored; a
// member given twice, null, or a number that is not a signed 64-bit integer
// is a fault.
Result<Request, json::Error> render_parse_request(std::string_view line);

// {"error":"<text>","ok":false}, without the line feed.
std::string render_answer_error(std::string_view text);
// {"ready":true}
std::string render_answer_ready();
// The script's completion value as JSON text, parsed and written again with
// sorted keys: {"ok":true,"value":<value>}. Text that is not one JSON value
// (or nests deeper than 127) gives the "not JSON" answer.
std::string render_answer_value(std::string_view json_text);

// The page hands its result over as UTF-16 made into JSON text, where an
// unpaired surrogate comes as a \uD800-style escape; each such escape
// becomes \ufffd (U+FFFD). Pairs, and everything outside strings, stay.
std::string replace_lone_surrogate_escapes(std::string_view json_text);

// "malformed request: " and the reader's fault with its position.
std::string malformed_request_text(const json::Error& e);
// "<what> timed out after <timeout_ms>ms", the value as it came in the request.
std::string timed_out_text(std::string_view what, std::int64_t timeout_ms);

// Only these are loaded: other schemes (file:, data:, javascript:, ...) would
// let a page's script reach what the caller could not.
bool render_url_allowed(std::string_view url);
inline constexpr std::string_view kNavigationRefused =
    "Navigation refused: only http, https and about:blank are loaded";

// Unicode white space (the White_Space property) removed from both ends of
// valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);

// `now` plus `ms` milliseconds; zero or less adds nothing, and a sum past the
// clock's range stays at its end instead of wrapping.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::int64_t ms);

}  // namespace quelvo::render_host
