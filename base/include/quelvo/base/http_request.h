#pragma once
// The server side of HTTP/1.1 requests: the head (request line and header
// lines) and a body framed by Content-Length. Bytes come from the caller's
// own connection through ReadMore, so time-outs and deadlines stay with the
// caller; so do the limits, which are parameters. Each caller decides how to
// answer a fault: one refuses with a status, another just closes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/http.h"
#include "quelvo/base/result.h"

namespace quelvo::http {

struct RequestHead {
  std::string method{};   // as sent: methods are case-sensitive
  std::string target{};   // as on the request line: path and query
  std::string version{};  // "HTTP/1.1"; empty when the line holds only method and target
  Headers headers{};      // in the order received, names as written, values without surrounding blanks

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// Appends the connection's next bytes to `buffer` and answers how many; 0 at
// the end of the stream. The error says why reading stopped.
using ReadMore = std::function<Result<std::size_t, std::string>(std::string& buffer)>;

enum class RequestFault {
  malformed,       // not a request line, or a header line without a name and a colon
  head_too_large,  // no end of the head within the limit
  ended,           // the stream ended before the head or the body was whole
  read_failed,     // ReadMore failed; the message is its text
  bad_length,      // a Content-Length that is not a number, or copies that differ
  body_too_large,  // the announced Content-Length is over the limit
};

struct RequestError {
  RequestFault fault = RequestFault::malformed;
  std::string message{};
};

// A whole head: the request line, the header lines and the empty line that
// ends them, each line ended by CRLF or a bare LF. The request line is the
// method, the target and optionally the version, apart by spaces or tabs.
// The error says what is wrong.
Result<RequestHead, std::string> parse_request_head(std::string_view head);

// Reads until `buffer` holds a whole head of at most `max_head` bytes (its
// empty line included), takes it off the front of the buffer and parses it.
// Bytes after the head stay in the buffer.
Result<RequestHead, RequestError> read_request_head(std::string& buffer, const ReadMore& more, std::size_t max_head);

// A header's unsigned decimal value: blanks around it and one leading "+"
// allowed, nothing else; none when it is not such a number or overflows.
std::optional<std::uint64_t> header_number(std::string_view value);

// The head's Content-Length: none when absent. Several copies must agree.
Result<std::optional<std::uint64_t>, RequestError> content_length(const RequestHead& head);

// The body that `head`'s Content-Length announces, taken off the front of
// `buffer` (reading more as needed); none, with nothing read, when the head
// has no Content-Length. A length over `max_body` is refused before a byte
// of the body is read.
Result<std::optional<std::string>, RequestError> read_request_body(std::string& buffer, const ReadMore& more,
                                                                   const RequestHead& head, std::uint64_t max_body);

// Reads until `buffer` holds at least `n` bytes; the error is ended or read_failed.
Result<void, RequestError> fill_to(std::string& buffer, const ReadMore& more, std::size_t n);

}  // namespace quelvo::http
