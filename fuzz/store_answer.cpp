// The store channel's answer reader: an answer line that reads is passed on
// as a frame that reads again as the same frame, and holds no NUL.
#include "quelvo/base/json.h"
#include "quelvo/node_host/store_channel.h"
#include "support.h"

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = node_host::read_store_answer(fuzz::text(data, size));
  if (!frame) return 0;
  QUELVO_FUZZ_CHECK(frame->find('\0') == std::string::npos);
  auto v = json::parse(*frame, json::ReadOptions{json::kDefaultMaxDepth, json::Duplicates::refuse});
  QUELVO_FUZZ_CHECK(v && v->is_object());
  auto again = node_host::read_store_answer(*frame);
  QUELVO_FUZZ_CHECK(again && *again == *frame);
  return 0;
}
