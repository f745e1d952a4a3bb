// The coexistence tuning and the crawl rate-limit policy from the command
// line; a tuning that reads is written by the boot source's writer as JSON.
#include "quelvo/bundle_spec/launch_settings.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::bundle_spec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto c = parse_coexistence_arg(in);
  if (c) {
    auto back = parse_coexistence_arg(write_tuning(*c));
    QUELVO_FUZZ_CHECK(back && *back == *c);
  } else {
    QUELVO_FUZZ_CHECK(!c.error().empty());
  }
  (void)parse_rate_limit_arg(in);
  return 0;
}
