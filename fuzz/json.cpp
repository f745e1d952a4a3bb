// The strict JSON reader: any bytes, every duplicate policy, shallow and deep
// limits. What reads must write back to text that reads as the same value.
#include "quelvo/base/json.h"
#include "support.h"

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view in = fuzz::text(data + 1, size - 1);
  json::ReadOptions opts;
  opts.duplicates = static_cast<json::Duplicates>(mode % 3);
  opts.max_depth = (mode & 0x80) ? 4 : json::kDefaultMaxDepth;
  auto v = json::parse(in, opts);
  if (!v) {
    QUELVO_FUZZ_CHECK(!v.error().message.empty());
    return 0;
  }
  for (json::KeyOrder keys : {json::KeyOrder::as_read, json::KeyOrder::sorted}) {
    json::WriteOptions w;
    w.keys = keys;
    w.indent = (mode & 0x40) ? 2 : 0;
    std::string out = json::write(*v, w);
    auto again = json::parse(out, json::ReadOptions{json::kDefaultMaxDepth, json::Duplicates::keep_all});
    QUELVO_FUZZ_CHECK(again);
    QUELVO_FUZZ_CHECK(*again == *v);
  }
  return 0;
}
