// The unit tree over any bytes, small chunks and any split into feeds: the
// root does not depend on the split, and the verifier accepts the bytes
// against that root.
#include "quelvo/store_holder/cid.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::store_holder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 32;
  const std::size_t piece = 1 + data[1] % 17;
  std::span<const std::uint8_t> bytes(data + 2, size - 2);

  UnitTree whole(chunk);
  whole.feed(bytes);
  auto root = std::move(whole).finish();
  UnitTree split(chunk);
  for (std::size_t at = 0; at < bytes.size(); at += piece) split.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
  auto root2 = std::move(split).finish();
  QUELVO_FUZZ_CHECK(root.has_value() == root2.has_value());
  if (!root) return 0;
  QUELVO_FUZZ_CHECK(*root == *root2);

  UnitVerifier v(*root, chunk);
  for (std::size_t at = 0; at < bytes.size(); at += piece) v.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
  auto outcome = std::move(v).finish();
  QUELVO_FUZZ_CHECK(outcome && outcome->matches && outcome->root == *root);
  return 0;
}
