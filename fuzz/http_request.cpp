// The HTTP/1.1 request reader over a stream that hands the input out in
// pieces whose sizes the input's first byte sets: head, then a body framed
// by Content-Length, under the limits the relay uses.
#include "quelvo/base/http_request.h"
#include "support.h"

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view in = fuzz::text(data + 1, size - 1);
  std::size_t at = 0;
  http::ReadMore more = [&](std::string& buffer) -> Result<std::size_t, std::string> {
    std::size_t n = std::min(piece, in.size() - at);
    buffer.append(in.substr(at, n));
    at += n;
    return n;
  };
  std::string buffer;
  auto head = http::read_request_head(buffer, more, 8192);
  if (!head) return 0;
  QUELVO_FUZZ_CHECK(!head->method.empty());
  auto body = http::read_request_body(buffer, more, *head, 65536);
  if (body && *body) {
    auto length = http::content_length(*head);
    QUELVO_FUZZ_CHECK(length && *length && **length == (*body)->size());
  }
  (void)http::parse_request_head(in);
  return 0;
}
