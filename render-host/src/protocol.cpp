/*
 * Reads request lines into Request values and builds the answer lines, keeping no state between
 * calls. A script's result has its lone surrogate escapes replaced, is parsed, and is written
 * again with sorted keys; a parse fault becomes an error answer instead. The URL check and the
 * deadline sum used while serving a request are here too.
 */
#include "protocol.h"

#include <cctype>
#include <limits>

#include "quelvo/base/utf8.h"

namespace quelvo::render_host {

// main.cpp's name for base's trim; the rule lives there.
std::string_view trim_unicode_space(std::string_view s) { return utf8::trim_unicode_space(s); }

Result<Request, json::Error> render_parse_request(std::string_view line) {
  return json::read_text(line, [](const json::Value& v, const json::Context& cx) -> Result<Request, json::Error> {
    Request r;
    QUELVO_TRY_VOID(json::Record("Request", cx)
                        .required("url", r.url)
                        .required("script", r.script)
                        .defaulted("timeout_ms", r.timeout_ms)
                        .defaulted("warmup_ms", r.warmup_ms)
                        .defaulted("block_resources", r.block_resources)
                        .read(v));
    return r;
  });
}

std::string render_answer_error(std::string_view text) {
  std::string out = "{\"error\":";
  json::append_quoted(out, text);
  out += ",\"ok\":false}";
  return out;
}

std::string render_answer_ready() { return "{\"ready\":true}"; }

namespace {

// The \uXXXX escape at `i` (just past the backslash and the u), or -1.
int escape_unit(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int unit = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

}  // namespace

std::string replace_lone_surrogate_escapes(std::string_view json_text) {
  std::string out(json_text);
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\' && i + 1 < out.size()) {
      if (out[i + 1] != 'u') {
        ++i;  // a two-character escape, \\ and \" included
        continue;
      }
      const int unit = escape_unit(out, i + 2);
      if (unit < 0xD800 || unit > 0xDFFF) {
        i += 1;  // not a surrogate (or not an escape: the reader will say so)
        continue;
      }
      // One escape is six characters, so the other half of a pair has its backslash at i + 6 and
      // its digits at i + 8.
      const int next = i + 8 <= out.size() && out.compare(i + 6, 2, "\\u") == 0 ? escape_unit(out, i + 8) : -1;
      if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;
      } else {
        out.replace(i, 6, "\\ufffd");  // the same length: reader positions stay true
        i += 5;
      }
    }
  }
  return out;
}

std::string render_answer_value(std::string_view json_text) {
  const std::string repaired = replace_lone_surrogate_escapes(json_text);
  // With keep_all a repeated key is no fault here, unlike in a request: {"a":1,"a":2} is answered
  // as {"a":2}.
  auto v = json::parse(repaired, json::ReadOptions{json::kDefaultMaxDepth, json::Duplicates::keep_all});
  if (!v) return render_answer_error("extraction result was not JSON: " + v.error().text());
  return "{\"ok\":true,\"value\":" + json::write_sorted(*v) + "}";
}

std::string malformed_request_text(const json::Error& e) { return "malformed request: " + e.text(); }

std::string timed_out_text(std::string_view what, std::int64_t timeout_ms) {
  return std::string(what) + " timed out after " + std::to_string(timeout_ms) + "ms";
}

bool render_url_allowed(std::string_view url) {
  auto lower_prefix = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      // Only the URL is lowered, so prefixes must be given in lower case. The cast is needed
      // because std::tolower does not accept negative char values.
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (lower_prefix("http:") || lower_prefix("https:")) return true;
  // The length makes this an exact match, so about:blank#x is refused.
  return url.size() == 11 && lower_prefix("about:blank");
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::int64_t ms) {
  using Clock = std::chrono::steady_clock;
  if (ms <= 0) return now;
  // Milliseconds to nanoseconds overflows past ~292 years: compare first.
  const auto room = Clock::time_point::max() - now;
  // The cast drops any part below a millisecond, so an ms smaller than room_ms still fits when it
  // becomes nanoseconds.
  const auto room_ms = std::chrono::duration_cast<std::chrono::milliseconds>(room).count();
  if (ms >= room_ms) return Clock::time_point::max();
  return now + std::chrono::milliseconds(ms);
}

}  // namespace quelvo::render_host
