// Image decoding with orientation, as the recognition worker reads uploaded
// screenshots: PNG, JPEG and WebP, each with its EXIF path. A decoded image
// holds exactly its pixels, and the steps after decoding take it.
#include "quelvo/tasks/image.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::tasks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto img = decode_image(in);
  if (img) {
    QUELVO_FUZZ_CHECK(img->width > 0 && img->height > 0);
    QUELVO_FUZZ_CHECK(img->rgba.size() == std::size_t(img->width) * img->height * 4);
    QUELVO_FUZZ_CHECK(to_gray(*img).size() == std::size_t(img->width) * img->height);
  }
  int o = exif_orientation(in);
  QUELVO_FUZZ_CHECK(o >= 1 && o <= 8);
  return 0;
}
