// The bundle host's control lines: a frame that reads is written back by the
// launcher's writers to a line that reads as the same frame.
#include "quelvo/bundle_spec/control_frame.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::bundle_spec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = read_control_frame_json(fuzz::text(data, size));
  if (!f) return 0;
  if (auto* t = std::get_if<TokenFrame>(&*f)) {
    auto back = read_control_frame_json(write_token_frame(t->token));
    QUELVO_FUZZ_CHECK(back && std::get<TokenFrame>(*back).token == t->token);
  } else if (auto* s = std::get_if<SessionFrame>(&*f)) {
    auto back = read_control_frame_json(write_session_frame(s->session));
    QUELVO_FUZZ_CHECK(back && std::holds_alternative<SessionFrame>(*back));
  } else {
    const auto& st = std::get<StateFrame>(*f).state;
    auto back = read_control_frame_json(write_state_frame(st));
    QUELVO_FUZZ_CHECK(back && std::get<StateFrame>(*back).state == st);
  }
  return 0;
}
