// The capability grant, from text and from parsed values (object or array
// forms both): what reads writes back to a value that reads equal, and a
// text that reads gives the same record from its parsed value.
#include "quelvo/records/asset_bundle.h"
#include "quelvo/records/capabilities.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::records;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto c = read_capabilities(in);
  if (c) {
    json::Value v = capabilities_to_json_value(*c);
    auto back = parse_capabilities(v);
    QUELVO_FUZZ_CHECK(back && *back == *c);
  } else {
    QUELVO_FUZZ_CHECK(c.error().position.known());
  }
  auto asset = read_asset_bundle_capabilities(in);
  if (asset && asset->script) {
    auto back = parse_capabilities(capabilities_to_json_value(*asset->script));
    QUELVO_FUZZ_CHECK(back && *back == *asset->script);
  }
  if (auto v = json::parse(in)) {
    // Both readers follow one set of rules: what the text gives, the parsed
    // value gives too.
    auto p = parse_capabilities(*v);
    if (c) QUELVO_FUZZ_CHECK(p && *p == *c);
    auto pa = parse_asset_bundle_capabilities(*v);
    if (asset) QUELVO_FUZZ_CHECK(pa && *pa == *asset);
  }
  return 0;
}
