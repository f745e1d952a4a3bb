#pragma once
// Screenshots decoded for the engines: PNG, JPEG and WebP into 8-bit RGBA
// with the file's EXIF orientation applied, refused past a size ceiling
// read from the header before any pixel is decoded.

#include <cstdint>
#include <string_view>
#include <vector>

#include "quelvo/base/result.h"

namespace quelvo::tasks {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, rows top to bottom
};

struct ImageLimits {
  std::uint32_t max_side = 16'384;
  std::uint64_t max_pixels = 50'000'000;
  // What the decoder may allocate: before the size is known, and per pixel
  // plus a fixed part after; past it the image counts as too large.
  std::uint64_t alloc_before_size = std::uint64_t(512) << 20;
  std::uint64_t alloc_per_pixel = 8;
  std::uint64_t alloc_extra = std::uint64_t(64) << 20;
};

enum class ImageFailure { unopenable, too_large };

Result<RgbaImage, ImageFailure> decode_image(std::string_view bytes, ImageLimits limits = {});

// The orientation (1-8) in a TIFF-structured EXIF block (with or without the
// "Exif\0\0" prefix); 1 when absent or unreadable.
int exif_orientation(std::string_view exif);

// Turns or mirrors the image as EXIF orientation `o` says, so it reads upright.
RgbaImage apply_orientation(RgbaImage image, int o);

// The grey of one pixel: its luma (BT.601 weights, in thousandths) first,
// then laid onto white by its alpha, so a transparent pixel is white.
std::uint8_t grey_value(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

// grey_value of every pixel, row by row; empty when the pixels are short.
std::vector<std::uint8_t> to_gray(const RgbaImage& image);

}  // namespace quelvo::tasks
