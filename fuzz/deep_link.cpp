// The deep-link hand-off file as the running instance claims it (any process
// of the user can append to it): every link taken is one the test accepts,
// and links written back read back the same.
#include "setup/instance_guard.h"
#include "support.h"

#include <filesystem>
#include <fstream>

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  (void)app::guard::is_deep_link(in);
  const auto& dir = fuzz::scratch_dir();
  {
    // The scratch folder stands for the running user's own hand-off folder.
    std::ofstream out(dir / "pending-deeplink", std::ios::binary | std::ios::trunc);
    out.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  auto taken = app::guard::take_deeplink_handoff(dir);
  QUELVO_FUZZ_CHECK(taken && taken->has_value());
  const std::vector<std::string>& links = **taken;
  for (const auto& l : links) QUELVO_FUZZ_CHECK(app::guard::is_deep_link(l));
  QUELVO_FUZZ_CHECK(app::guard::write_deeplink_handoff(dir, links));
  auto again = app::guard::take_deeplink_handoff(dir);
  QUELVO_FUZZ_CHECK(again && again->has_value());
  QUELVO_FUZZ_CHECK(**again == links);
  return 0;
}
