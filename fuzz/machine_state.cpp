// The machine state, from its file or control-line form and from the
// command line: what reads writes back to text that reads equal.
#include "quelvo/bundle_spec/launch_settings.h"
#include "quelvo/bundle_spec/machine_state.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::bundle_spec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto s = read_machine_state(in);
  if (s) {
    auto back = read_machine_state(write_machine_state(*s));
    QUELVO_FUZZ_CHECK(back && *back == *s);
  }
  auto arg = parse_machine_state_arg(in);
  if (arg) {
    auto back = parse_machine_state_arg(write_machine_state(*arg));
    QUELVO_FUZZ_CHECK(back && *back == *arg);
  }
  return 0;
}
