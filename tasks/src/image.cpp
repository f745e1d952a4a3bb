/*
 * Turns PNG, JPEG or WebP bytes into upright 8-bit RGBA, and RGBA into grey. decode_image picks a
 * decoder by signature; the decoder compares the header's size with the limits before it allocates
 * pixels, decodes, and hands the result with the file's Exif orientation to apply_orientation. PNG
 * and JPEG decoding also runs under a memory cap that is replaced once the size is known. Their
 * libraries report errors by longjmp here, which shapes how both functions hold their state.
 */
#include "quelvo/tasks/image.h"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace quelvo::tasks {
namespace {

// A size equal to a limit passes. The sides are tested first, so the product is computed just for
// sides within max_side.
bool over_ceiling(std::uint64_t w, std::uint64_t h, const ImageLimits& l) {
  return w > l.max_side || h > l.max_side || w * h > l.max_pixels;
}

// What a decoder may allocate once the size is known.
std::uint64_t decoder_alloc_cap(std::uint64_t w, std::uint64_t h, const ImageLimits& l) {
  return w * h * l.alloc_per_pixel + l.alloc_extra;
}

// The casts come before the shifts because a byte promotes to signed int, where a top byte of 0x80
// or more would not fit after a shift by 24.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The eXIf chunk's data, if any, found by walking the chunks.
std::string_view png_exif(std::string_view b) {
  // Skips the 8-byte signature. A chunk is 4 bytes of length, 4 of type, its data and a 4-byte
  // checksum, which gives the 12 below.
  std::size_t pos = 8;
  while (pos + 12 <= b.size()) {
    auto p = reinterpret_cast<const unsigned char*>(b.data() + pos);
    std::uint32_t len = be32(p);
    // The loop condition ensures at least 12 bytes are left, so this subtraction cannot wrap; a
    // length that runs past the end stops the walk.
    if (len > b.size() - pos - 12) break;
    std::string_view type = b.substr(pos + 4, 4);
    if (type == "eXIf") return b.substr(pos + 8, len);
    if (type == "IDAT" || type == "IEND") break;  // eXIf comes before the image data
    pos += 12 + std::size_t(len);
  }
  return {};
}

// libpng's allocations counted against a cap; past it an allocation fails,
// which libpng turns into an error that `refused` tells apart.
struct PngBudget {
  std::size_t cap = 0;
  std::size_t used = 0;
  bool refused = false;
};

// Each block carries its size in front, so a free can give it back.
constexpr std::size_t kPngHeader = alignof(std::max_align_t);

png_voidp png_budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* b = static_cast<PngBudget*>(png_get_mem_ptr(png));
  // The min keeps the remaining budget from wrapping below zero. With a cap of 100 and 60 used, 40
  // bytes are granted and 41 refused. The second test keeps the added header from overflowing the
  // size.
  if (size > b->cap - std::min(b->cap, b->used) || size > SIZE_MAX - kPngHeader) {
    b->refused = true;
    return nullptr;
  }
  auto* p = static_cast<unsigned char*>(std::malloc(size + kPngHeader));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  b->used += size;
  // libpng gets the address after the header. The header is as long as the strictest alignment, so
  // the block stays aligned as malloc's would be.
  return p + kPngHeader;
}

// Steps back to the header to learn the block's size, returns that much to the budget and frees
// the address malloc gave. Pointers from any other allocator must not come here.
void png_budget_free(png_structp png, png_voidp ptr) {
  if (!ptr) return;
  auto* p = static_cast<unsigned char*>(ptr) - kPngHeader;
  std::size_t size = 0;
  std::memcpy(&size, p, sizeof size);
  if (auto* b = static_cast<PngBudget*>(png_get_mem_ptr(png))) b->used -= std::min(b->used, size);
  std::free(p);
}

// libpng requires that an error handler does not return, so this jumps to the setjmp in
// decode_png, where the structs are destroyed.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

struct PngSource {
  std::string_view bytes;
  std::size_t at = 0;
};

void png_source_read(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngSource*>(png_get_io_ptr(png));
  // `at` never passes the end, so the subtraction cannot wrap. png_error does not return, so the
  // copy below is reached with enough bytes left.
  if (n > s->bytes.size() - s->at) png_error(png, "truncated");
  std::memcpy(out, s->bytes.data() + s->at, n);
  s->at += n;
}

// Everything the PNG decoder touches after its setjmp, kept off the stack
// frame that the longjmp returns to.
struct PngRead {
  PngBudget budget;
  PngSource source;
  RgbaImage out;
  std::vector<png_bytep> rows;
  std::uint32_t side = 0;  // the larger side from the header, 0 when not read
};

Result<RgbaImage, ImageFailure> decode_png(std::string_view b, const ImageLimits& limits) {
  // The pointer is set before setjmp and not changed afterwards, so it can still be read after a
  // longjmp, and the heap state behind it is intact.
  auto r = std::make_unique<PngRead>();
  r->source.bytes = b;
  r->budget.cap = limits.alloc_before_size;
  // IHDR is the first chunk: the size is known before libpng allocates.
  if (b.size() >= 24 && b.substr(12, 4) == "IHDR") {
    auto p = reinterpret_cast<const unsigned char*>(b.data());
    // Width and height follow the 8-byte signature and the chunk's 4-byte length and 4-byte type,
    // so they start at bytes 16 and 20.
    const std::uint64_t w = be32(p + 16), h = be32(p + 20);
    if (w == 0 || h == 0) return fail(ImageFailure::unopenable);
    if (over_ceiling(w, h, limits)) return fail(ImageFailure::too_large);
    // With 1 byte a pixel and no extra, a 100x100 image gets a cap of 10,000 bytes for libpng's
    // own state. The pixel buffer allocated below is not counted.
    r->budget.cap = std::size_t(decoder_alloc_cap(w, h, limits));
    r->side = std::uint32_t(std::max(w, h));
  }
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet, &r->budget,
                                             png_budget_malloc, png_budget_free);
  if (!png) return fail(ImageFailure::too_large);
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail(ImageFailure::too_large);
  }
  // Errors in the libpng calls below land here. A longjmp skips destructors, so no local object
  // that owns memory may be alive across those calls; such objects belong in PngRead.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail(r->budget.refused ? ImageFailure::too_large : ImageFailure::unopenable);
  }
  png_set_read_fn(png, &r->source, png_source_read);
  // Both limits take the larger side, so libpng accepts the size already checked above and nothing
  // with a longer side.
  if (r->side > 0) png_set_user_limits(png, r->side, r->side);
  png_read_info(png, info);
  const std::uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (w == 0 || h == 0) png_error(png, "empty");
  // Checked again for data whose header was not found at the fixed position above and so has not
  // been measured yet.
  if (over_ceiling(w, h, limits)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail(ImageFailure::too_large);
  }
  // Whatever is stored becomes 8-bit RGBA, values as stored.
  png_set_expand(png);
  // Scales 16-bit samples to 8 bits rather than dropping the low byte. Like the other transforms,
  // it must be requested before png_read_update_info.
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row pointers below are w * 4 bytes apart, so a longer row would write into the next one or
  // past the buffer.
  if (png_get_rowbytes(png, info) != std::size_t(w) * 4) png_error(png, "unexpected row size");
  r->out = RgbaImage{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  r->rows.resize(h);
  // These pointers lead into out.rgba, which must not be resized until the image has been read.
  for (std::uint32_t y = 0; y < h; ++y) r->rows[y] = r->out.rgba.data() + std::size_t(y) * w * 4;
  png_read_image(png, r->rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return apply_orientation(std::move(r->out), exif_orientation(png_exif(b)));
}

// mgr must stay the first member: jpeg_fail gets a pointer to it and casts that to the whole
// struct to reach `jump`.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

// The decoder stopped at its memory cap rather than at a fault of the file.
bool jpeg_refused(const JpegError& e) {
  return e.mgr.msg_code == JERR_OUT_OF_MEMORY || e.mgr.msg_code == JERR_NO_BACKING_STORE;
}
// Warnings and trace messages are dropped and decoding goes on after them; it is error_exit that
// ends it.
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
  // The statics outlive the call, so each one is reset before it can be read.
  out = RgbaImage{};
  orientation = 1;
  failure = ImageFailure::unopenable;
  // Both libjpeg's errors and this function's own jumps arrive here, so the cleanup is written
  // once. `failure` holds the answer unless libjpeg stopped for lack of memory.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    out = RgbaImage{};
    return fail(jpeg_refused(err) ? ImageFailure::too_large : failure);
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = static_cast<long>(limits.alloc_before_size);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(b.data()), static_cast<unsigned long>(b.size()));
  // Must come before jpeg_read_header, which otherwise discards the APP1 segments that hold Exif.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  // APP1 also carries other data such as XMP, hence the prefix test. If several segments hold
  // Exif, the last one decides.
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
      orientation = exif_orientation(std::string_view(reinterpret_cast<const char*>(m->data), m->data_length));
  if (cinfo.image_width == 0 || cinfo.image_height == 0) std::longjmp(err.jump, 1);
  if (over_ceiling(cinfo.image_width, cinfo.image_height, limits)) {
    failure = ImageFailure::too_large;
    std::longjmp(err.jump, 1);
  }
  cinfo.mem->max_memory_to_use = static_cast<long>(decoder_alloc_cap(cinfo.image_width, cinfo.image_height, limits));
  // Set after jpeg_read_header, which fills in a default, and before decompression starts. This
  // libjpeg-turbo colour space writes four bytes a pixel with an opaque alpha.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.rgba.resize(std::size_t(out.width) * out.height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    // output_scanline advances as lines are read, so it gives both the row to fill and the end of
    // the loop.
    JSAMPROW row = out.rgba.data() + std::size_t(cinfo.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  // Moving the image out keeps the thread from holding on to its pixels after the call.
  RgbaImage done = std::move(out);
  out = RgbaImage{};
  return apply_orientation(std::move(done), orientation);
}

Result<RgbaImage, ImageFailure> decode_webp(std::string_view b, const ImageLimits& limits) {
  auto data = reinterpret_cast<const std::uint8_t*>(b.data());
  int w = 0, h = 0;
  // Reads just the header, so the size can be refused before the pixel buffer is allocated.
  if (!WebPGetInfo(data, b.size(), &w, &h) || w <= 0 || h <= 0) return fail(ImageFailure::unopenable);
  if (over_ceiling(std::uint64_t(w), std::uint64_t(h), limits)) return fail(ImageFailure::too_large);
  RgbaImage out{std::uint32_t(w), std::uint32_t(h), std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h) * 4)};
  if (!WebPDecodeRGBAInto(data, b.size(), out.rgba.data(), out.rgba.size(), w * 4))
    return fail(ImageFailure::unopenable);
  // Orientation is optional: if the container cannot be demuxed or has no EXIF chunk, the decoded
  // image is kept as stored.
  int o = 1;
  WebPData wd{data, b.size()};
  if (WebPDemuxer* demux = WebPDemux(&wd)) {
    WebPChunkIterator it;
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
      // The chunk bytes are read before the iterator is released and the demuxer deleted, the
      // order in which libwebp's objects must go.
      o = exif_orientation(std::string_view(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size));
      WebPDemuxReleaseChunkIterator(&it);
    }
    WebPDemuxDelete(demux);
  }
  return apply_orientation(std::move(out), o);
}

}  // namespace

// Reads the orientation from a TIFF header and its first directory, with or without the "Exif"
// prefix. Anything malformed, absent or outside 1 to 8 gives 1, meaning no turn, so bad metadata
// does not reject an image.
int exif_orientation(std::string_view e) {
  if (e.starts_with(std::string_view("Exif\0\0", 6))) e.remove_prefix(6);
  if (e.size() < 8) return 1;
  bool le = e.substr(0, 2) == "II";
  if (!le && e.substr(0, 2) != "MM") return 1;
  auto u = reinterpret_cast<const unsigned char*>(e.data());
  // Neither reader checks bounds, so each use below follows a size test that covers its bytes.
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
    // A directory is a 2-byte count followed by 12-byte entries. With the directory at 8, the
    // first entry starts at 10 and its value at 18.
    std::size_t entry = ifd + 2 + i * 12;
    if (entry + 12 > e.size()) return 1;
    if (rd16(entry) == 0x0112) {
      // A 16-bit value sits at the front of the 4-byte value field in both byte orders, so no
      // shift is needed.
      std::uint32_t v = rd16(entry + 8);
      return v >= 1 && v <= 8 ? int(v) : 1;
    }
  }
  return 1;
}

// Walks the output and fetches the source pixel for each place. For orientation 6 and a 3x2 image
// the output is 2x3, and its top left pixel comes from (0, 1), the source's bottom left.
RgbaImage apply_orientation(RgbaImage in, int o) {
  if (o <= 1 || o > 8) return in;
  const std::uint32_t w = in.width, h = in.height;
  // Orientations 5 to 8 exchange rows and columns, so width and height trade places.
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

// Computes the luma first, then blends it onto white, rounding to nearest both times. Opaque red
// gives (76245 + 500) / 1000 = 76; black at alpha 128 gives (127 * 255 + 127) / 255 = 127.
std::uint8_t grey_value(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  const unsigned y = (299u * r + 587u * g + 114u * b + 500u) / 1000u;
  return std::uint8_t((y * a + (255u - a) * 255u + 127u) / 255u);
}

std::vector<std::uint8_t> to_gray(const RgbaImage& image) {
  std::vector<std::uint8_t> g(std::size_t(image.width) * image.height);
  // Too few bytes for the stated size give an empty result instead of a read past the end.
  if (image.rgba.size() < g.size() * 4) return {};
  for (std::size_t i = 0; i < g.size(); ++i) {
    const std::uint8_t* p = &image.rgba[i * 4];
    g[i] = grey_value(p[0], p[1], p[2], p[3]);
  }
  return g;
}

// The content alone picks the decoder. The size tests come first so that substr(8, 4) cannot start
// beyond the data; bytes 4 to 7 of a RIFF file hold its length and are not compared.
Result<RgbaImage, ImageFailure> decode_image(std::string_view b, ImageLimits limits) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return decode_png(b, limits);
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return decode_jpeg(b, limits);
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return decode_webp(b, limits);
  return fail(ImageFailure::unopenable);
}

}  // namespace quelvo::tasks
