// The RFC 3339 reader: an instant that reads writes back in UTC to a text
// that reads as the same instant (with a signed year where an offset took
// it outside the four-digit years).
#include "quelvo/base/rfc3339.h"
#include "support.h"

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto t = rfc3339::parse(fuzz::text(data, size));
  if (!t) return 0;
  for (auto suffix : {rfc3339::Suffix::z, rfc3339::Suffix::offset}) {
    std::string out = rfc3339::format(*t, suffix);
    auto again = rfc3339::parse(out);
    QUELVO_FUZZ_CHECK(again);
    QUELVO_FUZZ_CHECK(*again == *t);
  }
  (void)rfc3339::to_time_point(*t);
  return 0;
}
