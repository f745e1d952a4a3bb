// base64 in both alphabets: the strict decoder accepts exactly the canonical
// text of its bytes, and the lenient one never crashes.
#include "quelvo/base/base64.h"
#include "support.h"

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto alphabet = (data[0] & 1) ? base64::Alphabet::url_safe : base64::Alphabet::standard;
  const auto padding = static_cast<base64::Padding>((data[0] >> 1) % 3);
  std::string_view in = fuzz::text(data + 1, size - 1);
  auto strict = base64::decode(in, alphabet, padding);
  if (strict) {
    bool padded = padding == base64::Padding::required ||
                  (padding == base64::Padding::optional && in.find('=') != std::string_view::npos);
    if (padding == base64::Padding::optional && !padded && in.size() % 4 == 0) padded = true;
    std::string back = base64::encode(std::span<const std::uint8_t>(*strict), alphabet, padded);
    QUELVO_FUZZ_CHECK(back == in);
  } else {
    QUELVO_FUZZ_CHECK(strict.error().position <= in.size());
  }
  (void)base64::decode_lenient(in, alphabet);
  // Whatever bytes: encode then decode strictly gives them back.
  std::string enc = base64::encode(in, alphabet, true);
  auto dec = base64::decode(enc, alphabet, base64::Padding::required);
  QUELVO_FUZZ_CHECK(dec && std::string_view(reinterpret_cast<const char*>(dec->data()), dec->size()) == in);
  (void)hex::decode(in);
  return 0;
}
