#include "protocol.h"

#include <cctype>
#include <limits>

namespace quelvo::render_host {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence led by `b`; the text is known to be valid.
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

char32_t decode(std::string_view s, std::size_t at, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  switch (len) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(s[0]));
    if (len > s.size() || !is_white_space(decode(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode(s, start, s.size() - start))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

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

std::string render_answer_value(std::string_view json_text) {
  auto v = json::parse(json_text, json::ReadOptions{json::kDefaultMaxDepth, json::Duplicates::keep_all});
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
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (lower_prefix("http:") || lower_prefix("https:")) return true;
  return url.size() == 11 && lower_prefix("about:blank");
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::int64_t ms) {
  using Clock = std::chrono::steady_clock;
  if (ms <= 0) return now;
  // Milliseconds to nanoseconds overflows past ~292 years: compare first.
  const auto room = Clock::time_point::max() - now;
  const auto room_ms = std::chrono::duration_cast<std::chrono::milliseconds>(room).count();
  if (ms >= room_ms) return Clock::time_point::max();
  return now + std::chrono::milliseconds(ms);
}

}  // namespace quelvo::render_host
