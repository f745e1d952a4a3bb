// The URL parser: a URL that parses serialises to an href that parses to the
// same href (the URL Standard's idempotence), and domain_to_ascii never fails
// by crashing.
#include "quelvo/base/url.h"
#include "support.h"

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto u = url::parse(in);
  if (u) {
    std::string href = u->href();
    auto again = url::parse(href);
    QUELVO_FUZZ_CHECK(again);
    QUELVO_FUZZ_CHECK(again->href() == href);
    (void)u->pathname();
  }
  (void)url::domain_to_ascii(in);
  return 0;
}
