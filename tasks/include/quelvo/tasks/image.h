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
};

enum class ImageFailure { unopenable, too_large };

Result<RgbaImage, ImageFailure> decode_image(std::string_view bytes, ImageLimits limits = {});

// The orientation (1-8) in a TIFF-structured EXIF block (with or without the
// "Exif\0\0" prefix); 1 when absent or unreadable.
int exif_orientation(std::string_view exif);

// Turns or mirrors the image as EXIF orientation `o` says, so it reads upright.
RgbaImage apply_orientation(RgbaImage image, int o);

// Composites onto white; alpha becomes 255.
void flatten_onto_white(RgbaImage& image);

// 8-bit luminance (BT.601 weights).
std::vector<std::uint8_t> to_gray(const RgbaImage& image);

}  // namespace quelvo::tasks
