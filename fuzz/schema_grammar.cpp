// The JSON-Schema-to-grammar translator: any schema either is refused or
// gives a grammar within the translator's own cap.
#include "quelvo/llm_sidecar/grammar.h"
#include "support.h"

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = json::parse(fuzz::text(data, size));
  if (!v) return 0;
  auto g = llm_sidecar::schema_to_gbnf(*v);
  if (g) {
    QUELVO_FUZZ_CHECK(g->size() <= llm_sidecar::kMaxGrammarBytes);
  } else {
    QUELVO_FUZZ_CHECK(!g.error().empty());
  }
  return 0;
}
