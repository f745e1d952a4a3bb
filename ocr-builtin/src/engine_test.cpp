#include "quelvo/ocr_builtin/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "quelvo/base/crypto.h"
#include "worker_process.h"

namespace quelvo::ocr_builtin {
namespace {

namespace fsys = std::filesystem;
using ::testing::ElementsAre;

TEST(BandLimit, PortraitLandscapeAndBounds) {
  struct Case {
    std::uint32_t w, h, limit;
    std::vector<tasks::Band> bands;
  };
  const Case cases[] = {
      {1080, 2400, 1440, {{0, 1272}, {1128, 1272}}},
      {2400, 1080, 1200, {{0, 1080}}},
      {500, 300, 800, {{0, 300}}},
      {3000, 5000, 2600, {{0, 1840}, {1580, 1840}, {3160, 1840}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(band_limit(c.w, c.h), c.limit);
    auto plan = builtin_band_plan(c.w, c.h);
    EXPECT_EQ(plan.bands, c.bands) << c.w << "x" << c.h;
    EXPECT_EQ(plan.scaled_width, c.w);
  }
}

TEST(ThreadCount, FromCores) {
  const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {16, 4}};
  for (auto [cores, n] : cases) EXPECT_EQ(thread_count_for(cores), n) << cores;
}

TEST(Alphabet, MasksEverythingButAsciiAndEuro) {
  Alphabet a = alphabet_from_keys("a\n\xE4\xB8\xAD\n\xE2\x82\xAC\nB\r\n");
  EXPECT_THAT(a.classes, ElementsAre("", "a", "\xE4\xB8\xAD", "\xE2\x82\xAC", "B", " "));
  EXPECT_THAT(a.allowed, ElementsAre(true, true, false, true, true, true));
  // steps x 6 classes: a a blank 中(best, masked: next is B) B a
  const float s[] = {
      0, 9, 0, 0, 0, 0,  //
      0, 9, 0, 0, 0, 0,  //
      9, 0, 0, 0, 0, 0,  //
      0, 0, 9, 0, 5, 0,  //
      0, 0, 0, 0, 9, 0,  //
      0, 9, 0, 0, 0, 0,  //
  };
  auto chars = ctc_greedy(s, 6, 6, a);
  std::string text;
  for (const auto& c : chars) text += c.text;
  EXPECT_EQ(text, "aBa");
  EXPECT_EQ(chars[1].step, 3u);
}

TEST(BandLine, TrimsAndClamps) {
  EXPECT_FALSE(ocr_band_line("   ", {{0, 0, 5, 5}}, 100, 50));
  EXPECT_FALSE(ocr_band_line("x", {{-10, 60, -5, 70}}, 100, 50));
  auto l = ocr_band_line(" hi ", {{-3, 10, 20, 30}, {20, 5, 120, 60}}, 100, 50);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, "hi");
  EXPECT_EQ(l->x, 0);
  EXPECT_EQ(l->y, 5);
  EXPECT_EQ(l->width, 100);
  EXPECT_EQ(l->height, 45);
}

TEST(DetectionRegions, FindsAndGrowsTextAreas) {
  const std::uint32_t w = 40, h = 20;
  std::vector<float> p(w * h, 0.f);
  for (std::uint32_t y = 4; y < 8; ++y)
    for (std::uint32_t x = 5; x < 30; ++x) p[y * w + x] = 0.9f;
  for (std::uint32_t y = 12; y < 16; ++y)
    for (std::uint32_t x = 2; x < 10; ++x) p[y * w + x] = 0.4f;  // above the map threshold, below the box one
  p[18 * w + 38] = 0.95f;                                          // a speck
  auto r = detection_regions(p.data(), w, h);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_LT(r[0].x0, 5);
  EXPECT_GT(r[0].x1, 30);
  EXPECT_LT(r[0].y0, 4);
}

TEST(DetectionBlocks, SkipOnlyWhatIsOneColour) {
  struct Rect {
    std::uint32_t x0, y0, x1, y1;
    std::uint8_t value;
  };
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::uint8_t background;
    std::vector<Rect> ink;
    std::vector<Block> blocks;
  };
  const Case cases[] = {
      {"blank", 400, 300, 255, {}, {}},
      {"one grey colour is blank too", 400, 300, 90, {}, {}},
      {"faint noise is blank", 400, 300, 200, {{0, 0, 400, 150, 208}}, {}},
      {"a word keeps its margin", 400, 300, 255, {{100, 120, 180, 140, 0}}, {{90, 110, 190, 150}}},
      {"margins stop at the edges", 400, 300, 255, {{2, 3, 50, 20, 0}}, {{0, 0, 60, 30}}},
      {"far apart: two parts", 400, 300, 255, {{10, 20, 60, 30, 0}, {10, 250, 60, 260, 0}},
       {{0, 10, 70, 40}, {0, 240, 70, 270}}},
      {"side by side: two parts", 400, 300, 255, {{10, 20, 60, 30, 0}, {300, 20, 350, 30, 0}},
       {{0, 10, 70, 40}, {290, 10, 360, 40}}},
      {"close lines: one part", 400, 300, 255, {{10, 20, 60, 30, 0}, {10, 40, 90, 50, 0}}, {{0, 10, 100, 60}}},
      {"light text on dark", 400, 300, 20, {{100, 120, 180, 140, 230}}, {{90, 110, 190, 150}}},
      {"mostly text: the whole image", 400, 300, 255, {{5, 5, 395, 295, 0}}, {{0, 0, 400, 300}}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> px(std::size_t(c.w) * c.h, c.background);
    for (const Rect& r : c.ink)
      for (std::uint32_t y = r.y0; y < r.y1; ++y)
        for (std::uint32_t x = r.x0; x < r.x1; ++x)
          if ((x + y) % 2 == 0) px[std::size_t(y) * c.w + x] = r.value;  // ink and gaps in every row and column
    EXPECT_EQ(detection_blocks(px.data(), c.w, c.h, 10), c.blocks) << c.name;
  }
}

TEST(ImageLoad, GreyValuesAndRefusals) {
  EXPECT_EQ(ocr_image_load("GIF89a....").error().kind, RecognizeError::Kind::unopenable);
  EXPECT_EQ(ocr_image_load("BM......").error().kind, RecognizeError::Kind::unopenable);
  EXPECT_EQ((RecognizeError{RecognizeError::Kind::stage_failed, "band"}.message()), "band failed");
  EXPECT_EQ((ModelLoadError{ModelLoadError::Kind::missing, "text-recognition.onnx", ""}.message()),
            "text-recognition.onnx is missing");
}

TEST(Worker, AHungWorkerIsGivenUpAtTheDeadline) {
  // A "worker" that says it is ready and then never answers.
  auto w = WorkerProcess::start({"sh", "-c", "echo '{\"ready\":true}'; exec sleep 60"}, {},
                                std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(w) << w.error();
  Tensor t{{1, 2}, {1.f, 2.f}};
  auto r = (*w)->run("det", {t}, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timeout");
  EXPECT_FALSE((*w)->alive());
  EXPECT_FALSE(WorkerProcess::start({"sh", "-c", "exit 3"}, {}, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

#ifdef QUELVO_OCR_MODEL_DIR

EnginePaths paths(fsys::path dir = QUELVO_OCR_MODEL_DIR) {
  return EnginePaths{std::move(dir), QUELVO_OCR_WORKER, QUELVO_OCR_NODE, {}};
}

class Models : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fsys::temp_directory_path() / ("quelvo-ocrb-" + *crypto::random_uuid_v4());
    fsys::create_directories(dir);
  }
  void TearDown() override { fsys::remove_all(dir); }
  std::string render(const std::string& args, const std::string& name) {
    fsys::path out = dir / name;
    std::string cmd = "convert " + args + " " + out.string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fsys::path dir;
};

TEST_F(Models, AChangedModelByteGivesTheDigestError) {
  for (const char* f : {"text-detection.onnx", "text-recognition.onnx", "ppocr_keys_v1.txt"})
    fsys::copy_file(fsys::path(QUELVO_OCR_MODEL_DIR) / f, dir / f);
  {
    std::fstream f(dir / "text-recognition.onnx", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('\x5a');
  }
  auto e = BuiltinEngine::create(paths(dir));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "text-recognition.onnx is not the expected file (SHA-256)");
  fsys::remove(dir / "text-recognition.onnx");
  EXPECT_EQ(BuiltinEngine::create(paths(dir)).error().message(), "text-recognition.onnx is missing");
}

TEST_F(Models, AHungWorkerEndsTheReadingAtItsBudget) {
  fsys::path script = dir / "hang.js";
  std::ofstream(script) << "console.log(JSON.stringify({ready: true})); setInterval(() => {}, 1000);\n";
  EnginePaths p = paths();
  p.worker_script = script;
  auto engine = BuiltinEngine::create(p);
  ASSERT_TRUE(engine) << engine.error().message();
  // Text, so that the reading has something to ask the worker.
  std::string png = render("-size 300x100 xc:white -pointsize 40 -annotate +20+60 'word'", "word.png");
  if (png.empty()) GTEST_SKIP() << "ImageMagick is not installed";
  auto r = (*engine)->recognize(png, std::chrono::milliseconds(500));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RecognizeError::Kind::over_budget);
  // The next reading gets a fresh worker (which hangs again), not a stuck engine.
  EXPECT_EQ((*engine)->recognize(png, std::chrono::milliseconds(500)).error().kind, RecognizeError::Kind::over_budget);
}

TEST_F(Models, ReadsRenderedWordsAndHonoursTheBudget) {
  if (std::system("convert -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is not installed";
  auto engine = BuiltinEngine::create(paths());
  ASSERT_TRUE(engine) << engine.error().message();
  const std::string text =
      "-size 900x200 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 40 -fill black "
      "-annotate +20+80 'Hello quiet river' -annotate +20+150 'Seventeen lanterns glow'";
  for (std::string ext : {"png", "jpg", "webp"}) {
    std::string bytes = render(text, "a." + ext);
    ASSERT_FALSE(bytes.empty());
    auto r = (*engine)->recognize(bytes, std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> lines;
    for (const auto& l : r->lines) lines.push_back(l.text);
    EXPECT_THAT(lines, ElementsAre("Hello quiet river", "Seventeen lanterns glow")) << ext;
    EXPECT_EQ(r->width, 900u);
  }
  auto over = (*engine)->recognize(render(text, "b.png"), std::chrono::milliseconds(0));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, RecognizeError::Kind::over_budget);
}

// A screen of many lines of mixed sizes and colours, with a dark part at the
// bottom, across two bands: lines of about one width share a recognition
// run, and each reads as it did when every line had a run of its own.
TEST_F(Models, ManyLinesReadAsWhenEachHadItsOwnRun) {
  struct Line {
    int points;
    const char* fill;
    const char* text;
  };
  const Line lines[] = {
      {56, "black", "Inbox"},
      {28, "#555555", "Updated just now"},
      {40, "black", "Anna Berg"},
      {30, "#606060", "Lunch on Friday at noon?"},
      {40, "black", "Build server"},
      {30, "#606060", "Nightly run 2291 passed"},
      {40, "black", "Oskar Lind"},
      {30, "#606060", "Photos from the trip are up"},
      {40, "black", "Calendar"},
      {30, "#606060", "Dentist, Tuesday 09:30"},
      {40, "black", "Mia Holm"},
      {30, "#606060", "Can you send the invoice"},
      {40, "black", "Bank"},
      {30, "#606060", "Payment of 74.90 EUR received"},
      {24, "#808080", "Older messages"},
      {40, "black", "Team chat"},
      {30, "#606060", "Standup moved to 10:15"},
      {40, "black", "Jonas"},
      {30, "#606060", "Thanks, see you then"},
      {40, "black", "Delivery"},
      {30, "#606060", "Parcel 5531 is out for delivery"},
      {40, "black", "Library"},
      {30, "#606060", "Two books are due on May 3"},
      {40, "black", "Ella Sand"},
      {30, "#606060", "Happy birthday!"},
      {40, "black", "Gym"},
      {30, "#606060", "Your plan renews next week"},
      {40, "black", "Travel desk"},
      {30, "#606060", "Seat 14C confirmed"},
  };
  std::string args = "-size 1080x2400 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  std::vector<std::string> want;
  int y = 90;
  for (const Line& l : lines) {
    args += " -pointsize " + std::to_string(l.points) + " -fill '" + l.fill + "' -annotate +60+" + std::to_string(y) +
            " '" + l.text + "'";
    want.push_back(l.text);
    y += l.points + 26;
  }
  args += " -fill '#202124' -draw 'rectangle 0,2040 1080,2400' -fill white -pointsize 40 -annotate +60+2120 "
          "'Dark mode is on' -pointsize 30 -fill '#bbbbbb' -annotate +60+2180 'Tap to change the theme'";
  want.push_back("Dark mode is on");
  want.push_back("Tap to change the theme");
  std::string png = render(args, "many.png");
  if (png.empty()) GTEST_SKIP() << "ImageMagick is not installed";

  auto engine = BuiltinEngine::create(paths());
  ASSERT_TRUE(engine) << engine.error().message();
  StageTimes times;
  auto r = (*engine)->recognize(png, std::chrono::seconds(120), &times);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> got;
  for (const auto& l : r->lines) got.push_back(l.text);
  EXPECT_EQ(got, want);
  EXPECT_EQ(r->bands, 2u);
  // The lines went through shared runs.
  std::size_t shared = 0;
  for (const auto& run : times.recognitions) shared += run.batch > 1;
  EXPECT_GT(shared, 0u);
  EXPECT_LT(times.recognitions.size(), want.size());
}

#else

TEST(Models, Skipped) { GTEST_SKIP() << "the built-in engine's npm packages are not installed in this build"; }

#endif

}  // namespace
}  // namespace quelvo::ocr_builtin
