/*
 * Reads one HTTP request from a byte source the caller supplies as `more`, keeping the bytes not
 * yet taken in one string that the calls share. read_request_head grows that string until an empty
 * line shows up, has parse_request_head split the head into strings and then cuts those bytes off
 * the front. read_request_body must come after it, with the head it returned, since the body is
 * taken from the front of the same string. Failures from the readers carry a RequestFault that
 * tells a broken stream from a malformed or oversized request.
 */
#include "quelvo/base/http_request.h"

#include <charconv>
#include <vector>

namespace quelvo::http {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters by hand, so the result does not depend on the locale; bytes outside A-Z must
// match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A line of `text` from `at`, its CRLF or LF end not included; `at` moves past
// the end. Nothing when no LF follows.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& at) {
  const std::size_t nl = text.find('\n', at);
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(at, nl - at);
  // Drops one CR at most: "a\r\r\n" gives "a\r".
  if (line.ends_with('\r')) line.remove_suffix(1);
  at = nl + 1;
  return line;
}

// Where the head in `text` ends (just past its empty line), looking from
// `from`, the start of a line; `from` moves to the start of the last line not
// yet ended, so a later look need not read the same bytes again.
std::optional<std::size_t> head_end(std::string_view text, std::size_t& from) {
  std::size_t at = from;
  while (auto line = next_line(text, at)) {
    // An empty first line counts as an end too: for "\r\n\r\n" this gives 2, and the parser then
    // refuses the request line.
    if (line->empty()) return at;
    from = at;
  }
  return std::nullopt;
}

RequestError error(RequestFault fault, std::string message) { return RequestError{fault, std::move(message)}; }

}  // namespace

Result<RequestHead, std::string> parse_request_head(std::string_view head) {
  std::size_t at = 0;
  auto first = next_line(head, at);
  if (!first) return fail(std::string("the request line is not ended"));

  std::vector<std::string_view> words;
  std::string_view rest = *first;
  // Splits on runs of blanks, so "GET \t /" gives two words. The words are views into `head` and
  // are copied below.
  for (;;) {
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size() && !blank(rest[end])) ++end;
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (words.size() < 2 || words.size() > 3) return fail(std::string("the request line is not method, target, version"));

  RequestHead out;
  out.method = std::string(words[0]);
  out.target = std::string(words[1]);
  // With two words the version stays empty, which is how a caller can tell it was left out.
  if (words.size() == 3) out.version = std::string(words[2]);

  while (auto line = next_line(head, at)) {
    if (line->empty()) return out;
    // The first colon splits the line, so "Host: a:80" keeps "a:80" as its value.
    const std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) return fail(std::string("a header line has no colon"));
    std::string_view name = line->substr(0, colon);
    // Also refuses a folded line that happens to hold a colon: " b: c" has the name " b".
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
      return fail(std::string("a header name is empty or holds a blank"));
    }
    out.headers.push_back(Header{std::string(name), std::string(trim_blanks(line->substr(colon + 1)))});
  }
  return fail(std::string("the head has no empty line at its end"));
}

Result<RequestHead, RequestError> read_request_head(std::string& buffer, const ReadMore& more, std::size_t max_head) {
  // Kept across reads as an offset, not a pointer, since the string may move when it grows. It
  // holds as long as `more` appends and leaves earlier bytes in place.
  std::size_t from = 0;
  for (;;) {
    if (auto end = head_end(buffer, from)) {
      // Measures the head, not the buffer, which may already hold body bytes past the limit.
      if (*end > max_head) return fail(error(RequestFault::head_too_large, "the request head is too large"));
      auto head = parse_request_head(std::string_view(buffer).substr(0, *end));
      if (!head) return fail(error(RequestFault::malformed, std::move(head.error())));
      // The head owns copies of its text, so its bytes can go. A failure returns before this and
      // leaves what was read in `buffer`.
      buffer.erase(0, *end);
      return std::move(*head);
    }
    // A head that ends later is longer than what is here already.
    if (buffer.size() >= max_head) return fail(error(RequestFault::head_too_large, "the request head is too large"));
    auto n = more(buffer);
    if (!n) return fail(error(RequestFault::read_failed, std::move(n.error())));
    if (*n == 0) return fail(error(RequestFault::ended, "the stream ended inside the request head"));
  }
}

std::optional<std::uint64_t> header_number(std::string_view value) {
  value = trim_blanks(value);
  if (value.starts_with('+')) value.remove_prefix(1);
  // from_chars takes no plus sign, hence the strip above; this check then refuses "++1" and "+-1".
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(value.data(), value.data() + value.size(), v, 10);
  // from_chars stops at the first non-digit, so "1 2" leaves r.ptr short of the end; a value past
  // 64 bits sets r.ec.
  if (r.ec != std::errc{} || r.ptr != value.data() + value.size()) return std::nullopt;
  return v;
}

Result<std::optional<std::uint64_t>, RequestError> content_length(const RequestHead& head) {
  std::optional<std::uint64_t> length;
  for (const Header& h : head.headers) {
    if (!same_name(h.name, "Content-Length")) continue;
    auto n = header_number(h.value);
    if (!n) return fail(error(RequestFault::bad_length, "Content-Length is not a number"));
    // Copies are compared as numbers, so "5" and "+5" agree.
    if (length && *length != *n) return fail(error(RequestFault::bad_length, "Content-Length copies differ"));
    length = n;
  }
  return length;
}

// Stops at `n` bytes or more; a read may bring extra bytes, which stay in `buffer`.
Result<void, RequestError> fill_to(std::string& buffer, const ReadMore& more, std::size_t n) {
  while (buffer.size() < n) {
    auto got = more(buffer);
    if (!got) return fail(error(RequestFault::read_failed, std::move(got.error())));
    if (*got == 0) return fail(error(RequestFault::ended, "the stream ended inside the request body"));
  }
  return {};
}

Result<std::optional<std::string>, RequestError> read_request_body(std::string& buffer, const ReadMore& more,
                                                                   const RequestHead& head, std::uint64_t max_body) {
  auto length = QUELVO_TRY(content_length(head));
  // No length gives an empty optional, while a length of 0 gives an empty string.
  if (!length) return std::optional<std::string>();
  // Checked before the first read, so an oversized announcement costs no waiting.
  if (*length > max_body) return fail(error(RequestFault::body_too_large, "the request body is too large"));
  const auto want = static_cast<std::size_t>(*length);
  QUELVO_TRY_VOID(fill_to(buffer, more, want));
  std::string body = buffer.substr(0, want);
  buffer.erase(0, want);
  return std::optional<std::string>(std::move(body));
}

}  // namespace quelvo::http
