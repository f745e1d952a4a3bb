// llm-bridge's op and frame codecs, round trip: what the writer writes, the
// reader reads back equal (compared by their JSON forms), and the sidecar's
// own frame writer is read by the bridge as the same frame.
#include "quelvo/llm_bridge/llm_bridge.h"
#include "quelvo/llm_sidecar/wire.h"
#include "support.h"

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzz::text(data + 1, size - 1);
  if (data[0] & 1) {
    auto v = json::parse(in);
    if (!v) return 0;
    auto op = llm_bridge::op_from_json(*v);
    if (!op) return 0;
    json::Value written = llm_bridge::op_to_json(*op);
    auto back = llm_bridge::op_from_json(json::Value(written));
    QUELVO_FUZZ_CHECK(back);
    QUELVO_FUZZ_CHECK(llm_bridge::op_to_json(*back) == written);
    auto text_back = llm_bridge::op_from_json(*json::parse(json::write(written)));
    QUELVO_FUZZ_CHECK(text_back && llm_bridge::op_to_json(*text_back) == written);
  } else {
    auto frame = llm_bridge::frame_from_json(in);
    if (!frame) return 0;
    json::Value written = llm_bridge::frame_to_json(*frame);
    auto back = llm_bridge::frame_from_json(json::write(written));
    QUELVO_FUZZ_CHECK(back);
    QUELVO_FUZZ_CHECK(llm_bridge::frame_to_json(*back) == written);
    auto line = llm_sidecar::frame_to_json(*frame);
    if (line) {
      auto read = llm_bridge::frame_from_json(*line);
      QUELVO_FUZZ_CHECK(read && llm_bridge::frame_to_json(*read) == written);
    }
  }
  return 0;
}
