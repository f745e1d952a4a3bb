#include "quelvo/tasks/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelvo::tasks {
namespace {

using ::testing::ElementsAre;

std::string exif_block(bool big_endian, int o) {
  std::string t = big_endian ? std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19)
                             : std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
  if (big_endian) {
    t += char(o);
  } else {
    t += char(o);
    t += '\0';
  }
  t += std::string(big_endian ? 6 : 6, '\0');
  return t;
}

TEST(Exif, Orientation) {
  EXPECT_EQ(exif_orientation(exif_block(true, 6)), 6);
  EXPECT_EQ(exif_orientation(std::string("Exif\0\0", 6) + exif_block(true, 8)), 8);
  EXPECT_EQ(exif_orientation(exif_block(false, 3)), 3);
  EXPECT_EQ(exif_orientation(exif_block(true, 9)), 1);
  EXPECT_EQ(exif_orientation("garbage"), 1);
  EXPECT_EQ(exif_orientation(exif_block(true, 6).substr(0, 12)), 1);
}

// A 3x2 image whose pixels carry their index in the red channel.
RgbaImage numbered() {
  RgbaImage img{3, 2, {}};
  for (std::uint8_t i = 0; i < 6; ++i) img.rgba.insert(img.rgba.end(), {i, 0, 0, 255});
  return img;
}

std::vector<int> reds(const RgbaImage& img) {
  std::vector<int> out;
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) out.push_back(img.rgba[i]);
  return out;
}

TEST(Orientation, TurnsAndMirrors) {
  // 0 1 2
  // 3 4 5
  EXPECT_THAT(reds(apply_orientation(numbered(), 1)), ElementsAre(0, 1, 2, 3, 4, 5));
  EXPECT_THAT(reds(apply_orientation(numbered(), 2)), ElementsAre(2, 1, 0, 5, 4, 3));
  EXPECT_THAT(reds(apply_orientation(numbered(), 3)), ElementsAre(5, 4, 3, 2, 1, 0));
  EXPECT_THAT(reds(apply_orientation(numbered(), 4)), ElementsAre(3, 4, 5, 0, 1, 2));
  auto six = apply_orientation(numbered(), 6);  // turned right: 2 wide, 3 tall
  EXPECT_EQ(six.width, 2u);
  EXPECT_EQ(six.height, 3u);
  EXPECT_THAT(reds(six), ElementsAre(3, 0, 4, 1, 5, 2));
  EXPECT_THAT(reds(apply_orientation(numbered(), 8)), ElementsAre(2, 5, 1, 4, 0, 3));
  EXPECT_THAT(reds(apply_orientation(numbered(), 5)), ElementsAre(0, 3, 1, 4, 2, 5));
  EXPECT_THAT(reds(apply_orientation(numbered(), 7)), ElementsAre(5, 2, 4, 1, 3, 0));
}

TEST(Decode, RefusesWhatIsNoImage) {
  EXPECT_EQ(decode_image("").error(), ImageFailure::unopenable);
  EXPECT_EQ(decode_image("\xFF\xD8\xFF\xE0 truncated").error(), ImageFailure::unopenable);
  EXPECT_EQ(decode_image(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)).error(), ImageFailure::unopenable);
}

TEST(Flatten, CompositesOntoWhite) {
  RgbaImage img{2, 1, {0, 0, 0, 0, 10, 20, 30, 255}};
  flatten_onto_white(img);
  EXPECT_THAT(img.rgba, ElementsAre(255, 255, 255, 255, 10, 20, 30, 255));
}

}  // namespace
}  // namespace quelvo::tasks
