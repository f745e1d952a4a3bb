// The device policy readers: a policy that reads writes back to text that
// reads equal, from text and from parsed values alike.
#include "quelvo/store_holder/device_policy.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::store_holder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto p = read_device_policy(in);
  if (p) {
    auto text = write_device_policy(*p);
    QUELVO_FUZZ_CHECK(text);
    auto back = read_device_policy(*text);
    QUELVO_FUZZ_CHECK(back && *back == *p);
  }
  if (auto v = json::parse(in)) {
    auto q = device_policy_from_value(*v);
    if (q) {
      auto text = write_device_policy(*q);
      QUELVO_FUZZ_CHECK(text);
      auto back = read_device_policy(*text);
      QUELVO_FUZZ_CHECK(back && *back == *q);
    }
  }
  return 0;
}
