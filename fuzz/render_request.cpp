// The render host's request reader: a request that reads is one the bundle
// host's writer writes back to a line that reads as the same request.
#include "protocol.h"
#include "quelvo/node_host/render_wire.h"
#include "support.h"

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = render_host::render_parse_request(fuzz::text(data, size));
  if (!r) {
    QUELVO_FUZZ_CHECK(!render_host::malformed_request_text(r.error()).empty());
    return 0;
  }
  (void)render_host::render_url_allowed(r->url);
  std::string line = node_host::render_request_line(r->url, r->script, r->timeout_ms, r->warmup_ms, r->block_resources);
  auto again = render_host::render_parse_request(line);
  QUELVO_FUZZ_CHECK(again);
  QUELVO_FUZZ_CHECK(again->url == r->url && again->script == r->script && again->timeout_ms == r->timeout_ms &&
                    again->warmup_ms == r->warmup_ms && again->block_resources == r->block_resources);
  return 0;
}
