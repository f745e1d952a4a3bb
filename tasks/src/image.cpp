#include "quelvo/tasks/image.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace quelvo::tasks {
namespace {

bool over_ceiling(std::uint64_t w, std::uint64_t h, const ImageLimits& l) {
  return w > l.max_side || h > l.max_side || w * h > l.max_pixels;
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The eXIf chunk's data, if any, found by walking the chunks.
std::string_view png_exif(std::string_view b) {
  std::size_t pos = 8;
  while (pos + 12 <= b.size()) {
    auto p = reinterpret_cast<const unsigned char*>(b.data() + pos);
    std::uint32_t len = be32(p);
    if (len > b.size() - pos - 12) break;
    std::string_view type = b.substr(pos + 4, 4);
    if (type == "eXIf") return b.substr(pos + 8, len);
    if (type == "IDAT" || type == "IEND") break;  // eXIf comes before the image data
    pos += 12 + std::size_t(len);
  }
  return {};
}

Result<RgbaImage, ImageFailure> decode_png(std::string_view b, const ImageLimits& limits) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, b.data(), b.size())) return fail(ImageFailure::unopenable);
  if (img.width == 0 || img.height == 0) {
    png_image_free(&img);
    return fail(ImageFailure::unopenable);
  }
  if (over_ceiling(img.width, img.height, limits)) {
    png_image_free(&img);
    return fail(ImageFailure::too_large);
  }
  img.format = PNG_FORMAT_RGBA;
  RgbaImage out{img.width, img.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return fail(ImageFailure::unopenable);
  }
  return apply_orientation(std::move(out), exif_orientation(png_exif(b)));
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

Result<RgbaImage, ImageFailure> decode_jpeg(std::string_view b, const ImageLimits& limits) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  // Everything that must survive a longjmp lives outside this frame's
  // registers: the result is built in `out`, declared volatile-free but
  // only written between setjmp returns.
  static thread_local RgbaImage out;
  static thread_local int orientation;
  static thread_local ImageFailure failure;
  out = RgbaImage{};
  orientation = 1;
  failure = ImageFailure::unopenable;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    out = RgbaImage{};
    return fail(failure);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(b.data()), static_cast<unsigned long>(b.size()));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
      orientation = exif_orientation(std::string_view(reinterpret_cast<const char*>(m->data), m->data_length));
  if (cinfo.image_width == 0 || cinfo.image_height == 0) std::longjmp(err.jump, 1);
  if (over_ceiling(cinfo.image_width, cinfo.image_height, limits)) {
    failure = ImageFailure::too_large;
    std::longjmp(err.jump, 1);
  }
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.rgba.resize(std::size_t(out.width) * out.height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgba.data() + std::size_t(cinfo.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  RgbaImage done = std::move(out);
  out = RgbaImage{};
  return apply_orientation(std::move(done), orientation);
}

Result<RgbaImage, ImageFailure> decode_webp(std::string_view b, const ImageLimits& limits) {
  auto data = reinterpret_cast<const std::uint8_t*>(b.data());
  int w = 0, h = 0;
  if (!WebPGetInfo(data, b.size(), &w, &h) || w <= 0 || h <= 0) return fail(ImageFailure::unopenable);
  if (over_ceiling(std::uint64_t(w), std::uint64_t(h), limits)) return fail(ImageFailure::too_large);
  RgbaImage out{std::uint32_t(w), std::uint32_t(h), std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h) * 4)};
  if (!WebPDecodeRGBAInto(data, b.size(), out.rgba.data(), out.rgba.size(), w * 4))
    return fail(ImageFailure::unopenable);
  int o = 1;
  WebPData wd{data, b.size()};
  if (WebPDemuxer* demux = WebPDemux(&wd)) {
    WebPChunkIterator it;
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
      o = exif_orientation(std::string_view(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size));
      WebPDemuxReleaseChunkIterator(&it);
    }
    WebPDemuxDelete(demux);
  }
  return apply_orientation(std::move(out), o);
}

}  // namespace

int exif_orientation(std::string_view e) {
  if (e.starts_with(std::string_view("Exif\0\0", 6))) e.remove_prefix(6);
  if (e.size() < 8) return 1;
  bool le = e.substr(0, 2) == "II";
  if (!le && e.substr(0, 2) != "MM") return 1;
  auto u = reinterpret_cast<const unsigned char*>(e.data());
  auto rd16 = [&](std::size_t at) -> std::uint32_t {
    return le ? (u[at] | (u[at + 1] << 8)) : ((u[at] << 8) | u[at + 1]);
  };
  auto rd32 = [&](std::size_t at) -> std::uint32_t {
    return le ? (rd16(at) | (rd16(at + 2) << 16)) : ((rd16(at) << 16) | rd16(at + 2));
  };
  if (rd16(2) != 42) return 1;
  std::size_t ifd = rd32(4);
  if (ifd + 2 > e.size()) return 1;
  std::size_t count = rd16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t entry = ifd + 2 + i * 12;
    if (entry + 12 > e.size()) return 1;
    if (rd16(entry) == 0x0112) {
      std::uint32_t v = rd16(entry + 8);
      return v >= 1 && v <= 8 ? int(v) : 1;
    }
  }
  return 1;
}

RgbaImage apply_orientation(RgbaImage in, int o) {
  if (o <= 1 || o > 8) return in;
  const std::uint32_t w = in.width, h = in.height;
  const bool swap = o >= 5;
  RgbaImage out{swap ? h : w, swap ? w : h, std::vector<std::uint8_t>(in.rgba.size())};
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t sx = 0, sy = 0;  // the source pixel shown at (x, y)
      switch (o) {
        case 2: sx = w - 1 - x, sy = y; break;
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;
        case 4: sx = x, sy = h - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = h - 1 - x; break;
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;
        default: sx = w - 1 - y, sy = x; break;  // 8
      }
      std::memcpy(&out.rgba[(std::size_t(y) * out.width + x) * 4], &in.rgba[(std::size_t(sy) * w + sx) * 4], 4);
    }
  }
  return out;
}

void flatten_onto_white(RgbaImage& image) {
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    unsigned a = image.rgba[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) image.rgba[i + c] = std::uint8_t((image.rgba[i + c] * a + 255 * (255 - a) + 127) / 255);
    image.rgba[i + 3] = 255;
  }
}

std::vector<std::uint8_t> to_gray(const RgbaImage& image) {
  std::vector<std::uint8_t> g(std::size_t(image.width) * image.height);
  for (std::size_t i = 0; i < g.size(); ++i) {
    const std::uint8_t* p = &image.rgba[i * 4];
    g[i] = std::uint8_t((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
  }
  return g;
}

Result<RgbaImage, ImageFailure> decode_image(std::string_view b, ImageLimits limits) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return decode_png(b, limits);
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return decode_jpeg(b, limits);
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return decode_webp(b, limits);
  return fail(ImageFailure::unopenable);
}

}  // namespace quelvo::tasks
