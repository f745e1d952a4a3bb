#include <png.h>

#include <gtest/gtest.h>

#include <vector>

#include "context/context.h"

namespace quelvo::app {
namespace {

// The tray's file holds the very mark the window draws.
TEST(TrayIcon, TheBuiltFileIsTheWindowsMark) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, QUELVO_TRAY_ICON_FILE)) << image.message;
  EXPECT_EQ(image.width, 32u);
  EXPECT_EQ(image.height, 32u);
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) << image.message;
  EXPECT_EQ(px, default_icon());
}

}  // namespace
}  // namespace quelvo::app
