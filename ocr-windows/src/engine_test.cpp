/*
 * Checks the OCR engine in two layers: pure helpers on literal inputs, then whole recognitions of
 * images rendered on the spot. The Rendered fixture makes a temporary directory, has ImageMagick
 * write a picture there and hands its bytes to the engine, so those tests depend on outside tools
 * and skip when a tool, font or language is absent. Helpers patch or forge image headers for cases
 * the renderer isn't used for, such as an orientation tag or a huge claimed size.
 */
#include "quelvo/ocr_windows/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "quelvo/base/crypto.h"

namespace quelvo::ocr_windows {
namespace {

namespace fsys = std::filesystem;
using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// Results keep the order of the request but the spelling of the available list: "en_us" yields
// "en-US". In the third row both "en" and "en-US" match the same entry, which may appear once
// only.
TEST(MatchLanguages, Table) {
  struct Case {
    Strings requested, available, out;
  };
  const Case cases[] = {
      {{"pl", "en"}, {"en-US", "pl"}, {"pl", "en-US"}},
      {{"PL", "en_us"}, {"en-US", "pl"}, {"pl", "en-US"}},
      {{"en", "en-US"}, {"en-US", "pl"}, {"en-US"}},
      {{"de"}, {"en-US"}, {}},
      {{}, {"en"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ocr_windows_match_languages(c.requested, c.available), c.out);
}

// Lookup ignores case and takes "_" for "-". "osd" is Tesseract's orientation and script data, not
// a language, so it has no tag.
TEST(TesseractCodes, MapBothWays) {
  EXPECT_EQ(tesseract_code("en-US"), "eng");
  EXPECT_EQ(tesseract_code("PL"), "pol");
  EXPECT_EQ(tesseract_code("zh_Hant"), "chi_tra");
  EXPECT_EQ(tesseract_code("xx"), std::nullopt);
  EXPECT_EQ(tag_for_code("eng"), "en");
  EXPECT_EQ(tag_for_code("osd"), std::nullopt);
}

// With no usable rectangle there is no box. Otherwise the union counts: right edge max(10+20,
// 40+10) = 50 gives width 40, bottom max(5+10, 2+10) = 15 gives height 13, and the NAN rectangle
// adds nothing.
TEST(LineBox, SkipsUnusableRectangles) {
  EXPECT_FALSE(ocr_line_box({{0, 0, -1, 5}, {0, 0, 5, -1}}));
  auto b = ocr_line_box({{10, 5, 20, 10}, {40, 2, 10, 10}, {0, 0, NAN, 1}});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->x, 10);
  EXPECT_EQ(b->y, 2);
  EXPECT_EQ(b->width, 40);
  EXPECT_EQ(b->height, 13);
}

TEST(Pixels, FlattenAndScale) {
  std::vector<std::uint8_t> px = {0, 0, 128, 128, 1, 2, 3, 255};
  // The colours are premultiplied and laid over white, so each gains 255 - alpha: with alpha 128,
  // 0 becomes 127 and 128 becomes 255. The opaque second pixel keeps its colours.
  ocr_bgra_flatten(px);
  EXPECT_THAT(px, ElementsAre(127, 127, 255, 255, 1, 2, 3, 255));
  std::vector<std::uint8_t> row = {10, 10, 10, 10, 20, 20, 20, 20, 31, 31, 31, 31};
  // The first output pixel takes source pixel 0 alone; the second averages pixels 1 and 2, (20 +
  // 31) / 2 = 25.5, rounded up to 26.
  auto s = ocr_bgra_scale(row, 3, 1, 2, 1);
  ASSERT_TRUE(s);
  EXPECT_THAT(*s, ElementsAre(10, 10, 10, 10, 26, 26, 26, 26));
  // Refused in turn: enlarging, a zero width, and a 12-byte buffer that doesn't fit the 8 bytes of
  // a 2 x 1 image.
  EXPECT_FALSE(ocr_bgra_scale(row, 3, 1, 4, 1));
  EXPECT_FALSE(ocr_bgra_scale(row, 3, 1, 0, 1));
  EXPECT_FALSE(ocr_bgra_scale(row, 2, 1, 1, 1));
}

TEST(Errors, Messages) {
  using K = WindowsOcrError::Kind;
  const WindowsOcrError band{K::call_failed, "band", 0};
  // The code prints as eight upper-case digits, zero-padded; no_language ignores both the call
  // name and the code.
  const WindowsOcrError other{K::call_failed, "X", 0x8000ffffu};
  const WindowsOcrError none{K::no_language, "", 0};
  EXPECT_EQ(band.message(), "band failed (HRESULT 0x00000000)");
  EXPECT_EQ(other.message(), "X failed (HRESULT 0x8000FFFF)");
  EXPECT_EQ(none.message(), "no OCR language on this machine makes an engine");
}

// Renders text with ImageMagick and a Debian font; tests skip without them.
class Rendered : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("convert -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is not installed";
    if (!fsys::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")) GTEST_SKIP() << "no DejaVu font";
    auto langs = ocr_windows_languages();
    if (!langs || std::find(langs->begin(), langs->end(), "en") == langs->end())
      GTEST_SKIP() << "no English trained data for Tesseract";
    // Set only after every skip check, so an empty dir tells TearDown that nothing was created.
    dir = fsys::temp_directory_path() / ("quelvo-ocrw-" + *crypto::random_uuid_v4());
    fsys::create_directories(dir);
  }
  void TearDown() override {
    if (!dir.empty()) fsys::remove_all(dir);
  }
  // `args` go between the canvas and the output name.
  std::string render(const std::string& canvas, const std::string& args, const std::string& name) {
    fsys::path out = dir / name;
    std::string cmd = "convert " + canvas + " " + args + " " + out.string() + " 2>/dev/null";
    // A failed command is reported but doesn't stop the test; the caller then gets whatever the
    // file holds, or an empty string.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The texts go into single-quoted shell words, so they must not contain a single quote.
  static std::string words(const std::string& first, const std::string& second) {
    return "-font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 40 -fill black -annotate +20+80 '" +
           first + "' -annotate +20+150 '" + second + "'";
  }
  fsys::path dir;
};

// A JPEG with an EXIF block holding only the orientation, put right after SOI.
std::string with_orientation(const std::string& jpeg, int o) {
  // Lengths are passed explicitly because the embedded NULs would end a plain C string. The 16-bit
  // orientation is big-endian: its high byte is the last zero here and `o` supplies the low one.
  std::string tiff("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19);
  tiff += static_cast<char>(o);
  tiff += std::string("\0\0\0\0\0\0", 6);
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The segment length counts its own two bytes: 6 + 26 + 2 = 34, stored as 0x00 0x22.
  std::size_t len = payload.size() + 2;
  std::string app1 = "\xFF\xE1";
  app1 += static_cast<char>(len >> 8);
  app1 += static_cast<char>(len & 0xFF);
  return jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2);
}

// A PNG whose header claims the size; the ceiling is checked before any pixel.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  auto be = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // Bitwise CRC-32 as PNG uses it, over chunk type and data but not the length. 0u - (c & 1u) is
  // all ones when the low bit is set, which applies the polynomial without a branch.
  auto crc = [](const std::string& s) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  std::string ihdr = "IHDR" + be(w) + be(h) + std::string("\x08\x02\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + ihdr + be(crc(ihdr)) + be(0) + "IDAT" + be(crc("IDAT"));
}

std::string joined(const tasks::EngineReading& r) {
  std::string s;
  for (const auto& l : r.lines) s += (s.empty() ? "" : "\n") + l.text;
  return s;
}

TEST_F(Rendered, ReadsPngJpegAndWebp) {
  WindowsRecognizer engine("linux test");
  for (std::string ext : {"png", "jpg", "webp"}) {
    std::string bytes = render("-size 900x200 xc:white", words("Hello quiet river", "Seventeen lanterns glow"), "a." + ext);
    // Polish is asked for first, yet the reading must name only the language used.
    auto r = engine.recognize(bytes, {"pl", "en"});
    ASSERT_TRUE(r) << ext;
    EXPECT_EQ(joined(*r), "Hello quiet river\nSeventeen lanterns glow") << ext;
    EXPECT_THAT(r->langs, ElementsAre("en"));
    EXPECT_EQ(r->width, 900u);
    EXPECT_EQ(r->height, 200u);
    ASSERT_EQ(r->lines.size(), 2u);
    EXPECT_LT(r->lines[0].box[1], r->lines[1].box[1]);
    // Box values are fractions of the image size, not pixels.
    for (double v : r->lines[0].box) {
      EXPECT_GE(v, 0);
      EXPECT_LE(v, 1);
    }
    EXPECT_FALSE(r->lines[0].conf);
  }
}

TEST_F(Rendered, ExifOrientationIsApplied) {
  // Stored turned a quarter to the left, tagged to be shown turned right.
  std::string bytes = render("-size 900x200 xc:white",
                             words("Hello quiet river", "Seventeen lanterns glow") + " -rotate -90",
                             "turned.jpg");
  // The stored picture is 200 x 900; orientation 6 turns it back, so the size reported below is
  // the upright 900 x 200.
  bytes = with_orientation(bytes, 6);
  auto r = WindowsRecognizer("linux").recognize(bytes, {"en"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->width, 900u);
  EXPECT_EQ(r->height, 200u);
  EXPECT_EQ(joined(*r), "Hello quiet river\nSeventeen lanterns glow");
}

TEST_F(Rendered, TallImageIsReadInBands) {
  std::string bytes = render("-size 800x6000 xc:white",
                             "-font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 40 -fill black "
                             "-annotate +20+100 'Northern harbour' -annotate +20+2950 'Midway marker' "
                             "-annotate +20+5900 'Southern meadow'",
                             "tall.png");
  auto r = ocr_windows_recognize(bytes, {"en"});
  ASSERT_TRUE(r) << r.error().message();
  // Excess height is cut into bands instead of shrunk. The exact list of texts also fails if a
  // line comes back twice or out of order.
  EXPECT_EQ(r->bands, 3u);
  EXPECT_FALSE(r->scaled);
  std::vector<std::string> texts;
  for (const auto& l : r->lines) texts.push_back(l.text);
  EXPECT_THAT(texts, ElementsAre("Northern harbour", "Midway marker", "Southern meadow"));
}

TEST_F(Rendered, WideImageIsScaledDown) {
  std::string bytes = render("-size 4000x3000 xc:white",
                             "-font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 160 -fill black "
                             "-annotate +100+400 'Hello quiet river'",
                             "wide.png");
  auto r = ocr_windows_recognize(bytes, {"en"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->scaled);
  EXPECT_EQ(r->bands, 1u);
  // The reported width is that of the source image, not of the reduced copy.
  EXPECT_EQ(r->width, 4000u);
  ASSERT_EQ(r->lines.size(), 1u);
  EXPECT_EQ(r->lines[0].text, "Hello quiet river");
}

TEST_F(Rendered, FailuresMapToTheirKinds) {
  WindowsRecognizer engine("linux");
  EXPECT_EQ(engine.recognize("not an image", {"en"}).error(), tasks::RecognizeFailure::unopenable);
  std::string png = render("-size 300x100 xc:white", "", "cut.png");
  EXPECT_EQ(engine.recognize(png.substr(0, png.size() / 2), {"en"}).error(), tasks::RecognizeFailure::unopenable);
  // 16385 x 1 breaks the limit on a side, having few pixels. 16384 x 3052 is 50,003,968 pixels and
  // refused, while 3051 rows make 49,987,584 and pass, which pins the pixel ceiling from both
  // sides.
  for (auto [w, h] : {std::pair{16385u, 1u}, std::pair{16384u, 3052u}})
    EXPECT_EQ(engine.recognize(png_header_only(w, h), {"en"}).error(), tasks::RecognizeFailure::too_large) << w;
  // 16384 x 3051 passes the ceiling (and then fails on the missing pixels).
  EXPECT_EQ(engine.recognize(png_header_only(16384, 3051), {"en"}).error(), tasks::RecognizeFailure::unopenable);
  // A fully transparent image is a successful reading without lines, not a failure.
  auto clear = engine.recognize(render("-size 200x100 xc:none", "", "clear.png"), {"en"});
  ASSERT_TRUE(clear);
  EXPECT_TRUE(clear->lines.empty());
  // No candidate at all still reads, with the fallback language.
  auto fallback = engine.recognize(render("-size 900x200 xc:white", words("Hello quiet river", "x"), "f.png"), {"de"});
  ASSERT_TRUE(fallback);
  EXPECT_THAT(fallback->langs, ElementsAre("en"));
}

}  // namespace
}  // namespace quelvo::ocr_windows
