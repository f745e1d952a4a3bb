// The sidecar's request-line reader and the op reader beneath it. A line
// that reads is one the bridge's writer writes back to a line that reads as
// the same op, and one whose token the outer scan finds.
#include "quelvo/llm_bridge/llm_bridge.h"
#include "quelvo/llm_sidecar/wire.h"
#include "support.h"

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto env = llm_sidecar::sidecar_parse_request_line(in);
  const auto presented = llm_sidecar::sidecar_presented_token(in);
  if (env) {
    // The token is compared before the line is read: a line that reads must
    // present its own token there.
    QUELVO_FUZZ_CHECK(presented && *presented == env->token);
    json::Value op = llm_bridge::op_to_json(env->op);
    std::string line = llm_bridge::request_line(env->token, env->op);
    auto again = llm_sidecar::sidecar_parse_request_line(line);
    QUELVO_FUZZ_CHECK(again);
    QUELVO_FUZZ_CHECK(again->token == env->token);
    QUELVO_FUZZ_CHECK(llm_bridge::op_to_json(again->op) == op);
  }
  if (auto v = json::parse(in)) {
    (void)llm_bridge::op_from_json(*v);
    (void)llm_bridge::op_from_json(*v, json::Context::value());
  }
  return 0;
}
