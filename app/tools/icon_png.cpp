// quelvo_icon_png <out.png>: writes the application's mark, as the window
// draws it, as a 32 x 32 RGBA PNG (the tray's icons/32x32.png).
#include <png.h>

#include <cstdio>
#include <vector>

#include "context/context.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quelvo_icon_png <out.png>\n");
    return 2;
  }
  std::vector<std::uint8_t> px = quelvo::app::default_icon();
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 32;
  image.height = 32;
  image.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&image, argv[1], 0, px.data(), 32 * 4, nullptr)) {
    std::fprintf(stderr, "quelvo_icon_png: %s\n", image.message);
    return 1;
  }
  return 0;
}
