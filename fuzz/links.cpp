// Link rules: a link that validates is in its normal form, which validates
// to itself.
#include "quelvo/tasks/links.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::tasks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto l = link_validate(fuzz::text(data, size));
  if (!l) return 0;
  QUELVO_FUZZ_CHECK(l->starts_with("https://"));
  auto again = link_validate(*l);
  QUELVO_FUZZ_CHECK(again && *again == *l);
  return 0;
}
