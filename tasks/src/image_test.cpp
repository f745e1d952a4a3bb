/*
 * Checks orientation parsing, the pixel mapping of the eight orientations, the grey formula and
 * the refusals of decode_image. Inputs are built in memory: hand-made Exif blocks, PNGs written by
 * libpng and a progressive JPEG written by libjpeg. The memory limit test first decodes its files
 * with default limits, so a later refusal can be put down to the limits.
 */
#include "quelvo/tasks/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <string>

namespace quelvo::tasks {
namespace {

using ::testing::ElementsAre;

// Builds a TIFF header and a directory with one orientation entry. Both byte orders come to 26
// bytes with the value at 18 and 19: high byte first the text already ends in the zero half, low
// byte first the zero follows `o`.
std::string exif_block(bool big_endian, int o) {
  std::string t = big_endian ? std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19)
                             : std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
  if (big_endian) {
    t += char(o);
  } else {
    t += char(o);
    t += '\0';
  }
  // Two bytes fill up the entry's value field and four say that no further directory follows.
  t += std::string(big_endian ? 6 : 6, '\0');
  return t;
}

TEST(Exif, Orientation) {
  EXPECT_EQ(exif_orientation(exif_block(true, 6)), 6);
  EXPECT_EQ(exif_orientation(std::string("Exif\0\0", 6) + exif_block(true, 8)), 8);
  EXPECT_EQ(exif_orientation(exif_block(false, 3)), 3);
  // 9 is just past the valid range. The block cut to 12 bytes further down still has a readable
  // count, but its entry would end at byte 22.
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

// The red channel holds the source index, so this list shows where each pixel came from.
std::vector<int> reds(const RgbaImage& img) {
  std::vector<int> out;
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) out.push_back(img.rgba[i]);
  return out;
}

// Orientations 5 to 8 give an image 2 wide and 3 tall, so their lists read as three rows of two.
// For 8, the first row is 2 5, the source's right column from top to bottom.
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

// The empty input matches no signature. The other two pass the signature test and fail inside
// their decoders, one for want of a complete JPEG header and one for want of WebP data after the
// chunk name.
TEST(Decode, RefusesWhatIsNoImage) {
  EXPECT_EQ(decode_image("").error(), ImageFailure::unopenable);
  EXPECT_EQ(decode_image("\xFF\xD8\xFF\xE0 truncated").error(), ImageFailure::unopenable);
  EXPECT_EQ(decode_image(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)).error(), ImageFailure::unopenable);
}

TEST(Grey, LumaFirstThenOntoWhite) {
  struct Case {
    std::uint8_t r, g, b, a, grey;
  };
  // For (0, 0, 51) at alpha 64 the luma is 6 and the blend gives 193. Blending first gives
  // channels 191, 191 and 204, whose luma is 192.
  const Case cases[] = {
      {255, 0, 0, 255, 76},   // red
      {90, 90, 90, 255, 90},  // opaque grey stays
      {0, 0, 0, 128, 127},    // grey with alpha (0, 128)
      {0, 0, 0, 0, 255},      // transparent: white
      {12, 200, 7, 0, 255},
      // Partly transparent colours where laying each channel onto white
      // before the luma came out one off.
      {0, 0, 51, 64, 193},
      {0, 34, 153, 64, 200},
      {0, 102, 255, 64, 213},
  };
  for (const Case& c : cases)
    EXPECT_EQ(grey_value(c.r, c.g, c.b, c.a), c.grey) << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a);
}

std::string png_of(png_uint_32 format, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& px) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = format;
  png_alloc_size_t size = 0;
  // The first call has no buffer and just reports the size needed; the second writes. A row stride
  // of 0 means tightly packed rows.
  EXPECT_TRUE(png_image_write_get_memory_size(img, size, 0, px.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr));
  // The write stores the actual length in `size`, so the string is cut to it.
  out.resize(size);
  return out;
}

// Takes whole files through decode_image and to_gray, so the conversion of each stored format to
// RGBA is tested along with the formula. Blue gives (29070 + 500) / 1000 = 29.
TEST(Grey, DecodedFilesGiveTheirGreys) {
  struct Case {
    const char* name;
    std::string png;
    std::vector<std::uint8_t> grey;
  };
  const Case cases[] = {
      {"grey with alpha", png_of(PNG_FORMAT_GA, 3, 1, {0, 128, 200, 0, 60, 255}), {127, 255, 60}},
      {"rgb", png_of(PNG_FORMAT_RGB, 2, 1, {255, 0, 0, 0, 0, 255}), {76, 29}},
      {"fully transparent", png_of(PNG_FORMAT_RGBA, 2, 2, std::vector<std::uint8_t>(16, 0)), {255, 255, 255, 255}},
      {"grey", png_of(PNG_FORMAT_GRAY, 2, 1, {0, 77}), {0, 77}},
  };
  for (const Case& c : cases) {
    auto img = decode_image(c.png);
    ASSERT_TRUE(img) << c.name;
    EXPECT_EQ(to_gray(*img), c.grey) << c.name;
  }
}

// A progressive JPEG of a grey gradient: its decoder keeps the whole image's
// coefficients, the decoder's largest need.
std::string progressive_jpeg(std::uint32_t w, std::uint32_t h) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the buffer and may replace it as it grows, so `out` and `size` are final
  // after jpeg_finish_compress, and the caller has to free the buffer.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  // Adjusts the settings made by jpeg_set_defaults, so it has to follow that call and precede the
  // start of compression.
  jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(w);
  while (c.next_scanline < h) {
    for (std::uint32_t x = 0; x < w; ++x) row[x] = static_cast<unsigned char>((x + c.next_scanline) % 256);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

// At 1 byte a pixel the JPEG gets 400 * 300 = 120,000 bytes, while its coefficients need 50 * 38
// blocks of 128 bytes, or 243,200. The last image has fewer pixels than this JPEG, which passes by
// default, so its side is what gets refused.
TEST(Decode, ADecoderHeldPastItsNeedsGivesTooLarge) {
  const std::string png = png_of(PNG_FORMAT_GRAY, 100, 100, std::vector<std::uint8_t>(10'000, 40));
  ASSERT_TRUE(decode_image(png));
  // 1 byte a pixel is less than the decoder needs for its own state.
  ImageLimits tight;
  tight.alloc_per_pixel = 1;
  tight.alloc_extra = 0;
  EXPECT_EQ(decode_image(png, tight).error(), ImageFailure::too_large);
  const std::string jpeg = progressive_jpeg(400, 300);
  ASSERT_TRUE(decode_image(jpeg));
  EXPECT_EQ(decode_image(jpeg, tight).error(), ImageFailure::too_large);
  // The header's ceiling answers before any of it.
  EXPECT_EQ(decode_image(png_of(PNG_FORMAT_GRAY, 16'385, 1, std::vector<std::uint8_t>(16'385, 0))).error(),
            ImageFailure::too_large);
}

}  // namespace
}  // namespace quelvo::tasks
