// UTF-8 check and repair: the repair is always valid UTF-8, leaves valid
// text alone, and trimming keeps a part of the text.
#include "quelvo/base/utf8.h"
#include "support.h"

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  const bool valid = utf8::is_valid(in);
  std::string repaired = utf8::lossy(in);
  QUELVO_FUZZ_CHECK(utf8::is_valid(repaired));
  if (valid) QUELVO_FUZZ_CHECK(repaired == in);
  QUELVO_FUZZ_CHECK(utf8::lossy(repaired) == repaired);
  std::string_view trimmed = utf8::trim_unicode_space(in);
  QUELVO_FUZZ_CHECK(trimmed.data() >= in.data() && trimmed.data() + trimmed.size() <= in.data() + in.size());
  if (utf8::is_blank(in)) QUELVO_FUZZ_CHECK(trimmed.empty());
  return 0;
}
