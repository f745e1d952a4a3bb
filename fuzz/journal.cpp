// The storage holder's journal: single lines through the line codec (what
// decodes encodes to a line that decodes equal), and whole fuzzed journal
// files through load, whose state a compaction must keep.
#include <fstream>

#include "quelvo/store_holder/journal.h"
#include "quelvo/store_holder/registry.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::store_holder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  if (auto line = decode_linia(in)) {
    auto again = decode_linia(encode_linia(*line));
    QUELVO_FUZZ_CHECK(again && *again == *line);
  }
  const auto dir = fuzz::scratch_dir() / "journal";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "ops");
  {
    std::ofstream out(dir / "index.jsonl", std::ios::binary | std::ios::trunc);
    out.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  Registry r = registry_load(dir / "index.jsonl", dir, dir / "ops");
  (void)registry_usage(r);
  (void)registry_manifest_digest(r);
  (void)registry_manifest_page(r, std::nullopt, 16);
  if (registry_compact(r)) {
    Registry back = registry_load(dir / "index.jsonl", dir, dir / "ops");
    QUELVO_FUZZ_CHECK(back.units == r.units);
    QUELVO_FUZZ_CHECK(back.version == r.version);
  }
  return 0;
}
