// Content identifiers from text and from bytes: what reads formats back to
// the same identifier.
#include "quelvo/store_holder/cid.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::store_holder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = cid_parse(fuzz::text(data, size));
  if (c) {
    std::string text = cid_format(*c);
    QUELVO_FUZZ_CHECK(text.size() == kCidTextLength);
    auto again = cid_parse(text);
    QUELVO_FUZZ_CHECK(again && *again == *c);
    (void)drawer_name(*c);
  } else {
    (void)c.error().text();
  }
  auto b = cid_from_bytes(std::span<const std::uint8_t>(data, size));
  if (b) {
    auto bytes = b->bytes();
    auto again = cid_from_bytes(bytes);
    QUELVO_FUZZ_CHECK(again && *again == *b);
  }
  return 0;
}
