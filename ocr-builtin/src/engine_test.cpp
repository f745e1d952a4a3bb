#include "quelvo/ocr_builtin/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <atomic>
#include <optional>
#include <thread>

#include "quelvo/base/atomic_file.h"
#include "quelvo/tasks/drafts.h"
#include "quelvo/tasks/ocr_queue.h"
#include "quelvo/tasks/stored_texts.h"

#include "quelvo/base/crypto.h"
#include "quelvo/base/log.h"
#include "worker_process.h"

namespace quelvo::ocr_builtin {
namespace {

namespace fsys = std::filesystem;
using ::testing::ElementsAre;

TEST(BandLimit, PortraitLandscapeAndBounds) {
  struct Case {
    std::uint32_t w, h, limit;
    // Each band is its first row and its height. Neighbours overlap and the last one ends at the
    // bottom edge: for 1080x2400 the second band starts at 1128, 144 rows before the first ends at
    // 1272, and 1128 + 1272 = 2400.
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
    // The bands above are in source pixels only because the plan keeps the image's own width in
    // these cases.
    EXPECT_EQ(plan.scaled_width, c.w);
  }
}

TEST(ThreadCount, FromCores) {
  // Half the cores, rounded down and held between 1 and 4: 5 gives 2, 7 gives 3, 16 stops at 4,
  // and an unknown count of 0 still gives one thread.
  const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {16, 4}};
  for (auto [cores, n] : cases) EXPECT_EQ(thread_count_for(cores), n) << cores;
}

// A scratch folder, gone at the end of the test.
struct Scratch {
  // The random name keeps test processes that run at the same time out of each other's folders.
  Scratch() : dir(fsys::temp_directory_path() / ("quelvo-ocrb-" + *crypto::random_uuid_v4())) {
    fsys::create_directories(dir);
  }
  // The error code overload is used because an exception leaving a destructor would end the test
  // program.
  ~Scratch() {
    std::error_code ec;
    fsys::remove_all(dir, ec);
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read straight afterwards.
  void write(const fsys::path& rel, const std::string& text) const {
    fsys::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  }
  fsys::path dir;
};

TEST(ThreadCount, PhysicalCoresAsTheKernelListsThem) {
  {
    // Two cores of two threads each, and entries that are no processors.
    Scratch s;
    for (auto [cpu, list] : {std::pair{"cpu0", "0,2"}, {"cpu1", "1,3"}, {"cpu2", "0,2"}, {"cpu3", "1,3"}})
      s.write(fsys::path(cpu) / "topology" / "core_cpus_list", std::string(list) + "\n");
    // Were this folder taken for a processor, its list "9" would be a third distinct one and the
    // answer 3 instead of 2.
    s.write("cpufreq/topology/core_cpus_list", "9\n");
    s.write("cpuidle/x", "");
    EXPECT_EQ(physical_cores(s.dir), 2u);
  }
  {
    // No lists: core and package ids; one core number repeats in another package.
    Scratch s;
    // Pairs of package id and core id. The distinct pairs are 0/0, 0/1 and 1/0, so three cores;
    // counting core ids alone would give two, and counting folders four.
    const std::pair<const char*, const char*> ids[] = {{"0", "0"}, {"0", "1"}, {"1", "0"}, {"1", "0"}};
    for (std::size_t i = 0; i < 4; ++i) {
      s.write(fsys::path("cpu" + std::to_string(i)) / "topology" / "physical_package_id", ids[i].first);
      s.write(fsys::path("cpu" + std::to_string(i)) / "topology" / "core_id", ids[i].second);
    }
    EXPECT_EQ(physical_cores(s.dir), 3u);
  }
  {
    Scratch s;
    s.write("cpu0/online", "1");
    EXPECT_EQ(physical_cores(s.dir), 0u);  // not reported: logical processors stand in
  }
  // A folder that isn't there counts as not reported and gives 0, while machine_cores still has to
  // come up with at least one.
  EXPECT_EQ(physical_cores("/no/such/folder"), 0u);
  EXPECT_GE(machine_cores(), 1u);
}

// The thread-count variable set or unset for a test, and put back after.
class ThreadVariable {
 public:
  ThreadVariable() : saved_(now()) {}
  ~ThreadVariable() { set(saved_); }
  ThreadVariable(const ThreadVariable&) = delete;
  ThreadVariable& operator=(const ThreadVariable&) = delete;
  static std::optional<std::string> now() {
    const char* v = std::getenv(std::string(kThreadCountVariable).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  void set(const std::optional<std::string>& value) const {
    const std::string var(kThreadCountVariable);
    if (value)
      setenv(var.c_str(), value->c_str(), 1);
    else
      unsetenv(var.c_str());
  }

 private:
  std::optional<std::string> saved_;
};

// The variable goes to the worker only, worked out when this process has
// none; the process's own environment stays as it was.
TEST(ThreadCount, TheWorkerGetsTheVariableAndThisProcessKeepsItsOwn) {
  const std::string var(kThreadCountVariable);
  const ThreadVariable variable;
  struct Case {
    std::optional<std::string> set;
    unsigned cores;
    WorkerThreads threads;
    int counted;
  };
  const Case cases[] = {
      {std::nullopt, 3, {1, "1", var + "=1"}, 1},
      {std::nullopt, 16, {4, "4", var + "=4"}, 1},
      {"7", 16, {7, "7", std::nullopt}, 0},
      {"lots", 16, {4, "lots", std::nullopt}, 1},
      {"", 6, {3, "", std::nullopt}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set.value_or("unset"));
    variable.set(c.set);
    int counted = 0;
    EXPECT_EQ(worker_threads([&] { ++counted; return c.cores; }), c.threads);
    EXPECT_EQ(counted, c.counted) << "the cores are counted only when no usable value is set";
    EXPECT_EQ(ThreadVariable::now(), c.set) << "this process's environment changed";
  }
}

TEST(NodeCandidates, TheBuildsChoiceThenPathThenTheEmbeddedRuntime) {
  // Whether a node is on PATH depends on the machine, so the expected list is built around the
  // answer instead of being fixed.
  auto on_path = find_in_path("node");
  EnginePaths p;
  p.node = "/opt/build/node";
  p.embedded_node = "/opt/app/quelvo-ocr-node";
  std::vector<fsys::path> want = {"/opt/build/node"};
  if (on_path) want.push_back(*on_path);
  want.push_back("/opt/app/quelvo-ocr-node");
  EXPECT_EQ(node_candidates(p), want);
  // The build's choice being the one on PATH is tried once; none given, none tried.
  EnginePaths same;
  if (on_path) same.node = *on_path;
  // The embedded path is empty here and adds no entry, so the size is 1 with a node on PATH and 0
  // without.
  EXPECT_EQ(node_candidates(same).size(), on_path ? 1u : 0u);
}

TEST(Alphabet, MasksEverythingButAsciiAndEuro) {
  // Class 0 is the blank, with empty text, and a space is added after the last key. That makes six
  // classes from four keys, and the carriage return after B is not part of its text.
  Alphabet a = alphabet_from_keys("a\n\xE4\xB8\xAD\n\xE2\x82\xAC\nB\r\n");
  EXPECT_THAT(a.classes, ElementsAre("", "a", "\xE4\xB8\xAD", "\xE2\x82\xAC", "B", " "));
  // The blank must stay allowed, or the decoder could not separate two equal characters in a row.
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
  // Masked classes are left out before the best one is picked. At step 3 class 2 leads with 9 but
  // is masked, so B wins with 5; at step 4 B repeats and is merged. The result is a from step 0, B
  // from step 3 and a from step 5.
  auto chars = ctc_greedy(s, 6, 6, a);
  std::string text;
  for (const auto& c : chars) text += c.text;
  EXPECT_EQ(text, "aBa");
  // A merged character keeps the first step of its run. If the masked class had won step 3 and
  // then been dropped, B would start at step 4.
  EXPECT_EQ(chars[1].step, 3u);
}

TEST(BandLine, TrimsAndClamps) {
  // Text that is empty once trimmed gives no line, even though its box lies inside the image.
  EXPECT_FALSE(ocr_band_line("   ", {{0, 0, 5, 5}}, 100, 50));
  // The box ends at x = -5, left of the image, so nothing of it is left after clamping and no line
  // is made.
  EXPECT_FALSE(ocr_band_line("x", {{-10, 60, -5, 70}}, 100, 50));
  // Boxes are given by their corners and joined before clamping to 100x50: x runs from -3 to 120
  // and becomes 0 to 100, y runs from 5 to 60 and becomes 5 to 50, hence the width of 100 and
  // height of 45.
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
  // The one area that should be found: columns 5 to 29 and rows 4 to 7 at 0.9.
  for (std::uint32_t y = 4; y < 8; ++y)
    for (std::uint32_t x = 5; x < 30; ++x) p[y * w + x] = 0.9f;
  for (std::uint32_t y = 12; y < 16; ++y)
    for (std::uint32_t x = 2; x < 10; ++x) p[y * w + x] = 0.4f;  // above the map threshold, below the box one
  p[18 * w + 38] = 0.95f;                                          // a speck
  auto r = detection_regions(p.data(), w, h);
  // The 0.4 area is dropped for its low score and the single sample for its size, although at 0.95
  // it has the highest score in the map.
  ASSERT_EQ(r.size(), 1u);
  // The region must reach past the marked area, whose edges are 5 and 30 across and 4 at the top.
  // Only growth is checked, not its exact amount.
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
  // Blocks are corners with the margin of 10 added and cut at the edges: ink at 100,120 to 180,140
  // gives 90,110 to 190,150. In "close lines" the grown rows 10 to 40 and 30 to 60 overlap, so the
  // two become one block. A step of 8 grey levels, 200 to 208, still counts as one colour.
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
    // One byte for each pixel, row after row, so pixel x, y is at y * w + x.
    std::vector<std::uint8_t> px(std::size_t(c.w) * c.h, c.background);
    for (const Rect& r : c.ink)
      for (std::uint32_t y = r.y0; y < r.y1; ++y)
        for (std::uint32_t x = r.x0; x < r.x1; ++x)
          if ((x + y) % 2 == 0) px[std::size_t(y) * c.w + x] = r.value;  // ink and gaps in every row and column
    EXPECT_EQ(detection_blocks(px.data(), c.w, c.h, 10), c.blocks) << c.name;
  }
}

TEST(ImageLoad, RefusalsAndMessages) {
  EXPECT_EQ(ocr_image_load("GIF89a....").error().kind, RecognizeError::Kind::unopenable);
  EXPECT_EQ(ocr_image_load("BM......").error().kind, RecognizeError::Kind::unopenable);
  // The stage's name goes into the message, so a failed stage can be told from its text alone.
  EXPECT_EQ((RecognizeError{RecognizeError::Kind::stage_failed, "band"}.message()), "band failed");
  EXPECT_EQ((ModelLoadError{ModelLoadError::Kind::missing, "text-recognition.onnx", ""}.message()),
            "text-recognition.onnx is missing");
}

// The exec makes sleep take over the shell's own process, so the process started here is the one
// that hangs and ending it leaves no child behind.
TEST(Worker, AHungWorkerIsGivenUpAtTheDeadline) {
  // A "worker" that says it is ready and then never answers.
  auto w = WorkerProcess::start({"sh", "-c", "echo '{\"ready\":true}'; exec sleep 60"}, {},
                                std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(w) << w.error().message;
  Tensor t{{1, 2}, {1.f, 2.f}};
  // The deadline is a point in time, not a duration, and lies far inside the 60 seconds of sleep,
  // so only the deadline can end this call.
  auto r = (*w)->run("det", {t}, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timeout");
  // A worker that timed out is not kept: a late answer from it could be taken for the answer to
  // the next job. Whoever calls run has to start another.
  EXPECT_FALSE((*w)->alive());
  // A process that exits before it says it is ready makes the start itself fail, so no worker
  // object comes back.
  EXPECT_FALSE(WorkerProcess::start({"sh", "-c", "exit 3"}, {}, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

#ifdef QUELVO_OCR_MODEL_DIR

// The paths of the real engine; a test changes single fields to bring in its fault. The last two
// fields stay empty unless a test fills them.
EnginePaths paths(fsys::path dir = QUELVO_OCR_MODEL_DIR) {
  return EnginePaths{std::move(dir), QUELVO_OCR_WORKER, QUELVO_OCR_NODE, {}, {}};
}

// A stand-in worker: a detection input 512 or more samples wide is never
// answered (its arrival noted in the file "slow" beside the models); others
// get a map with one line of text across their middle, and each line read
// gives the first character that may be chosen.
constexpr const char* kSlowOrQuickWorker = R"(
const fs = require('fs');
const say = (o, bufs = []) => {
  process.stdout.write(JSON.stringify(o) + '\n');
  for (const b of bufs) process.stdout.write(Buffer.from(b.buffer));
};
say({ ready: true });
let buf = Buffer.alloc(0);
process.stdin.on('data', (c) => {
  buf = Buffer.concat([buf, c]);
  for (;;) {
    const nl = buf.indexOf(10);
    if (nl < 0) return;
    const job = JSON.parse(buf.subarray(0, nl).toString());
    const sizes = job.inputs.map((d) => d.reduce((a, b) => a * b, 1) * 4);
    const need = nl + 1 + sizes.reduce((a, b) => a + b, 0);
    if (buf.length < need) return;
    let at = nl + 1;
    const ins = job.inputs.map((d, i) => {
      const f = new Float32Array(buf.buffer.slice(buf.byteOffset + at, buf.byteOffset + at + sizes[i]));
      at += sizes[i];
      return { d, f };
    });
    buf = buf.subarray(need);
    if (job.model === 'det') {
      if (ins[0].d[3] >= 512) {
        fs.appendFileSync(process.argv[2].replace(/[^/]*$/, 'slow'), 'x');
        continue;
      }
      const outs = ins.map(({ d }) => {
        const [h, w] = [d[2], d[3]];
        const m = new Float32Array(h * w);
        for (let y = Math.floor(h * 0.3); y < Math.ceil(h * 0.7); ++y)
          for (let x = Math.floor(w * 0.1); x < Math.ceil(w * 0.9); ++x) m[y * w + x] = 0.9;
        return { dims: [1, 1, h, w], m };
      });
      say({ ok: true, outputs: outs.map((o) => o.dims) }, outs.map((o) => o.m));
    } else {
      const k = job.keep.length, steps = 4;
      const outs = ins.map(({ d }) => {
        const m = new Float32Array(d[0] * steps * k);
        for (let n = 0; n < d[0]; ++n) m[n * steps * k + 1] = 1;
        return { dims: [d[0], steps, k], m };
      });
      say({ ok: true, outputs: outs.map((o) => o.dims) }, outs.map((o) => o.m));
    }
  }
});
)";

class Models : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fsys::temp_directory_path() / ("quelvo-ocrb-" + *crypto::random_uuid_v4());
    fsys::create_directories(dir);
  }
  // Runs after a failed ASSERT too, since that only returns from the test body.
  void TearDown() override { fsys::remove_all(dir); }
  // The engine's paths with the slow-or-quick stand-in worker, over a copy
  // of the model folder that also takes its "slow" notes.
  EnginePaths stand_in(const fsys::path& models) {
    fsys::create_directories(models);
    for (const char* f : {"text-detection.onnx", "text-recognition.onnx", "ppocr_keys_v1.txt"})
      fsys::create_symlink(fsys::path(QUELVO_OCR_MODEL_DIR) / f, models / f);
    std::ofstream(dir / "stand-in.js") << kSlowOrQuickWorker;
    EnginePaths p = paths(models);
    p.worker_script = dir / "stand-in.js";
    return p;
  }
  // The first character the recogniser may choose: what the stand-in reads.
  static std::string first_allowed() {
    auto keys = fs::read_file(fsys::path(QUELVO_OCR_MODEL_DIR) / "ppocr_keys_v1.txt");
    if (!keys) return {};
    Alphabet a = alphabet_from_keys(*keys);
    // Starts at 1 because class 0 is the blank, which is allowed but has no text.
    for (std::size_t c = 1; c < a.classes.size(); ++c)
      if (a.allowed[c]) return a.classes[c];
    return {};
  }
  // Draws an image with convert, in the format the name's extension asks for, and returns its
  // bytes. It returns an empty string when the command fails, which callers take to mean that
  // ImageMagick is not installed. The arguments pass through a shell, so text with spaces or a #
  // needs quotes.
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
  // Copies and not links, because one of them is altered below and the real model must not change.
  for (const char* f : {"text-detection.onnx", "text-recognition.onnx", "ppocr_keys_v1.txt"})
    fsys::copy_file(fsys::path(QUELVO_OCR_MODEL_DIR) / f, dir / f);
  {
    // Opening for both reading and writing keeps the contents; writing alone would empty the file.
    // One byte changes and the size stays, so only the digest can tell. The inner block closes the
    // file before the engine reads it. The byte at 1000 must not be 0x5a already.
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

TEST_F(Models, AModelTheRuntimeRefusesIsNamed) {
  // A worker that loads nothing and says the runtime refused the recogniser.
  fsys::path script = dir / "refuses.js";
  std::ofstream(script) << "console.log(JSON.stringify({ready: false, error: 'protobuf parsing failed', model: 'rec'}));\n";
  // The digests pass because the models are the real ones, so the failure comes from the worker's
  // first line. Its short name 'rec' is turned into the file's name, and its own error text stays
  // out of the message.
  EnginePaths p = paths();
  p.worker_script = script;
  auto e = BuiltinEngine::create(p);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ModelLoadError::Kind::unloadable);
  EXPECT_EQ(e.error().message(), "text-recognition.onnx could not be loaded");
}

TEST_F(Models, TheNextNodeIsTriedWhenOneDoesNotServe) {
  EnginePaths p = paths();
  p.node = "/bin/false";  // there, but no worker comes up on it
  p.embedded_node = QUELVO_OCR_NODE;
  auto e = BuiltinEngine::create(p);
  ASSERT_TRUE(e) << e.error().message();
  // Compared with the node that must not have served, because either the one on PATH or the one
  // from the build may come next, depending on the machine.
  EXPECT_NE((*e)->node(), fsys::path("/bin/false"));
  // Drawn before PATH is changed, since the shell needs PATH to find convert.
  std::string png = render("-size 900x200 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 40 "
                           "-fill black -annotate +20+80 'Hello quiet river'",
                           "word.png");

  // No Node.js on PATH: the embedded runtime serves, and reads.
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  // The test's own folder holds no node, so the search of PATH finds nothing and only the embedded
  // path is left after /bin/false.
  setenv("PATH", dir.c_str(), 1);
#ifdef QUELVO_OCR_EMBEDDED_NODE
  p.embedded_node = QUELVO_OCR_EMBEDDED_NODE;
  auto embedded = BuiltinEngine::create(p);
  // PATH is put back before the assertion, which would return from the test and leave the changed
  // value for the tests after it.
  if (!embedded) setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(embedded) << embedded.error().message();
  EXPECT_EQ((*embedded)->node(), fsys::path(QUELVO_OCR_EMBEDDED_NODE));
  if (!png.empty()) {
    auto r = (*embedded)->recognize(png, std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->lines.size(), 1u);
    EXPECT_EQ(r->lines[0].text, "Hello quiet river");
  }
#endif
  // None there at all: the load fails.
  p.embedded_node = dir / "no-embedded-node";
  auto none = BuiltinEngine::create(p);
  // Restored ahead of the assertions for the same reason. By then each source has failed:
  // /bin/false starts but serves nothing, PATH has no node, and the embedded file doesn't exist.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the OCR engine could not be made from the models");
}

// Runs the real worker script directly, with a file as its input, to check the exchange byte by
// byte without WorkerProcess in between. A refused line must use up exactly itself, or the valid
// request after it would be read from the wrong place.
TEST_F(Models, AMalformedOrOverlongLineIsAnsweredAndTheWorkerReadsOn) {
  // Refused lines, then a detection request of a blank 32x32 image.
  std::string in = "not json\n" + std::string(70'000, 'x') + "\n" + R"({"model":"det","inputs":[[1,-3]]})" "\n" +
                   R"({"model":"det","inputs":[[1,3,32,32]]})" "\n";
  // The data for dimensions 1,3,32,32: 3072 floats, 12288 bytes, following the request line
  // directly. The refused requests carry no data.
  std::vector<float> blank(3 * 32 * 32, 2.f);
  in.append(reinterpret_cast<const char*>(blank.data()), blank.size() * sizeof(float));
  std::ofstream(dir / "in.bin", std::ios::binary) << in;
  const fsys::path models = QUELVO_OCR_MODEL_DIR;
  std::string cmd = std::string(QUELVO_OCR_NODE) + " " + QUELVO_OCR_WORKER + " " +
                    (models / "text-detection.onnx").string() + " " + std::string(detection_model().sha256) + " " +
                    (models / "text-recognition.onnx").string() + " " + std::string(recognition_model().sha256) +
                    " 1 < " + (dir / "in.bin").string() + " > " + (dir / "out.bin").string() + " 2>/dev/null";
  // The end of the input is a normal end for the worker, so it must exit with 0 even after
  // refusing three lines.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out_file(dir / "out.bin", std::ios::binary);
  std::string out{std::istreambuf_iterator<char>(out_file), {}};
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Stops after five lines, the ready line and four answers, because raw floats follow the last
  // one and may themselves contain newline bytes.
  for (int i = 0; i < 5 && at < out.size(); ++i) {
    std::size_t nl = out.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << out.substr(0, 400);
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"ready":true})");
  EXPECT_THAT(lines[1], ::testing::StartsWith(R"({"ok":false,"error":"the request is not JSON)"));
  EXPECT_EQ(lines[2], R"({"ok":false,"error":"the request line is too long"})");
  EXPECT_EQ(lines[3], R"({"ok":false,"error":"an input has no valid dimensions"})");
  EXPECT_THAT(lines[4], ::testing::StartsWith(R"({"ok":true,"outputs":[[1,1,32,32]])"));
  // One float for each of the 32x32 samples, 4096 bytes in all.
  EXPECT_EQ(out.size() - at, 32u * 32u * sizeof(float));  // the map follows, and nothing else
}

TEST_F(Models, AQuickReadingIsNotHeldUpByTwoSlowOnes) {
  const std::string font = "-font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 40 -fill black";
  std::string quick = render("-size 300x100 xc:white " + font + " -annotate +20+60 'word'", "quick.png");
  std::string slow = render("-size 1200x100 xc:white " + font +
                                " -annotate +20+60 'a line of words that goes on across the screen'",
                            "slow.png");
  if (quick.empty() || slow.empty()) GTEST_SKIP() << "ImageMagick is not installed";
  Scratch models;
  auto engine = BuiltinEngine::create(stand_in(models.dir / "m"));
  ASSERT_TRUE(engine) << engine.error().message();
  const std::string first = first_allowed();

  auto slow_arrivals = [&] {
    std::error_code ec;
    auto n = fsys::file_size(models.dir / "m" / "slow", ec);
    return ec ? 0u : static_cast<unsigned>(n);
  };
  // The second round shows that the worker lost to the first slow reading was replaced: without a
  // new one, the quick reading would have none to run on.
  for (unsigned round = 1; round <= 2; ++round) {
    // A slow reading holds one worker until its budget ends it...
    std::optional<Result<BuiltinReading, RecognizeError>> slow_result;
    // Set after slow_result is written, so whoever sees it true may read the result. It also ends
    // the wait below if the slow reading fails before it reaches the worker.
    std::atomic<bool> slow_done = false;
    std::thread slow_reading([&] {
      slow_result = (*engine)->recognize(slow, std::chrono::seconds(6));
      slow_done = true;
    });
    while (slow_arrivals() < round && !slow_done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (slow_done) {
      // The thread must be joined before FAIL returns, because destroying a joinable std::thread
      // ends the program.
      slow_reading.join();
      FAIL() << "the slow reading ended before it asked the worker: "
             << (*slow_result ? std::string("read") : slow_result->error().message());
    }
    // ...while a quick one, with less budget than the slow one has left, reads on the other.
    auto r = (*engine)->recognize(quick, std::chrono::seconds(3));
    // Joined before the assertions, as they may return, and before slow_result is read here, as
    // the thread writes it.
    slow_reading.join();
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().message();
    ASSERT_EQ(r->lines.size(), 1u);
    EXPECT_EQ(r->lines[0].text, first);
    ASSERT_TRUE(slow_result && !*slow_result);
    EXPECT_EQ(slow_result->error().kind, RecognizeError::Kind::over_budget);
  }
}

// The queue's view: a file whose reading overruns the assignment's time is
// given up, and the next file is read at once beside it and keeps its text.
TEST_F(Models, TheQueueReadsTheNextFileWhileOneOverruns) {
  const std::string font = "-font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 40 -fill black";
  std::string quick = render("-size 300x100 xc:white " + font + " -annotate +20+60 'word'", "quick.png");
  std::string slow = render("-size 1200x100 xc:white " + font +
                                " -annotate +20+60 'a line of words that goes on across the screen'",
                            "slow.png");
  if (quick.empty() || slow.empty()) GTEST_SKIP() << "ImageMagick is not installed";
  Scratch work;
  // The recogniser gets 8 seconds and the request below only 3, so the queue gives the slow file
  // up while its reading is still running. With the two the other way round, the reading would end
  // first and the overrun would not be tested.
  auto recognizer = std::make_shared<BuiltinRecognizer>(stand_in(work.dir / "m"), "linux test", std::chrono::seconds(8));
  auto drafts = std::make_shared<tasks::Drafts>(work.dir / "drafts");
  constexpr std::string_view kId = "0b5e8a8c-1d2e-4f30-9a1b-2c3d4e5f6a7b";
  auto slow_file = tasks::draft_file_add(*drafts, kId, slow, std::nullopt);
  auto quick_file = tasks::draft_file_add(*drafts, kId, quick, std::nullopt);
  ASSERT_TRUE(slow_file && quick_file);
  tasks::OcrRequest request;
  request.timeout = std::chrono::seconds(3);
  tasks::OcrQueue queue;
  std::vector<tasks::OcrFileKey> keys;
  // The slow file goes in first, so the quick one can only finish if it doesn't have to wait its
  // turn behind it.
  for (const auto* f : {&*slow_file, &*quick_file}) {
    tasks::OcrJob job = tasks::ocr_job_new("acct", drafts, kId, f->sha256, request, false);
    keys.push_back(job.key);
    queue.push(recognizer, std::move(job));
  }
  // Waits for both files to settle; the result must be 0 before the states below can be taken as
  // final.
  EXPECT_EQ(queue.wait(keys, std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0u);
  EXPECT_EQ(queue.state(keys[0]), tasks::OcrFileState::given_up);
  EXPECT_EQ(queue.state(keys[1]), tasks::OcrFileState::done);
  auto text = tasks::draft_text_read(*drafts, kId, quick_file->sha256);
  // Two checks: the read may fail, and a read that works may find no text stored for the file.
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->text, first_allowed());
  EXPECT_EQ((*text)->engine, std::string(kEngineName));
  // The overrunning reading ends at its budget; its files stay until then.
  while (queue.live_engine_threads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The recogniser's first use builds the engine on a thread of the task
// runtime: the worker is told its threads, and this process's environment,
// which other threads read meanwhile, is left as it was.
TEST_F(Models, TheFirstReadingLeavesTheEnvironmentAsItWas) {
  const std::string var(kThreadCountVariable);
  const ThreadVariable variable;
  struct Case {
    std::optional<std::string> set;
    std::string seen;  // the worker's command-line count and its variable
  };
  const std::string counted = std::to_string(thread_count_for(machine_cores()));
  const Case cases[] = {{std::nullopt, counted + " " + counted}, {"3", "3 3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set.value_or("unset"));
    variable.set(c.set);
    const fsys::path seen = dir / "seen.txt";
    fsys::remove(seen);
    const fsys::path script = dir / "reports.js";
    std::ofstream(script) << "require('fs').writeFileSync(" << std::quoted(seen.string())
                          << ", process.argv[6] + ' ' + process.env." << var << ");\n"
                          << "console.log(JSON.stringify({ready: true})); process.stdin.resume();\n";
    EnginePaths p = paths();
    p.worker_script = script;
    BuiltinRecognizer recognizer(p, "linux test", std::chrono::seconds(5));
    log::Capture cap;
    std::thread first_use([&] { (void)recognizer.recognize("not an image", {}); });
    first_use.join();
    EXPECT_EQ(ThreadVariable::now(), c.set);
    EXPECT_EQ(fs::read_file(seen).value_or("<nothing written>"), c.seen);
    bool logged = false;
    for (const auto& m : cap.messages()) logged |= m.ends_with(", " + var + "=" + c.seen.substr(c.seen.find(' ') + 1));
    EXPECT_TRUE(logged) << "the load's line names the worker's value";
  }
}

TEST_F(Models, AHungWorkerEndsTheReadingAtItsBudget) {
  fsys::path script = dir / "hang.js";
  // The timer keeps Node.js running. Without it the script would end after its ready line, and the
  // test would meet a dead worker instead of a silent one.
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
  // The timeout of the worker's job reaches the caller as an overrun budget, not as a failed
  // stage.
  EXPECT_EQ(r.error().kind, RecognizeError::Kind::over_budget);
  // The next reading gets a fresh worker (which hangs again), not a stuck engine.
  EXPECT_EQ((*engine)->recognize(png, std::chrono::milliseconds(500)).error().kind, RecognizeError::Kind::over_budget);
}

TEST_F(Models, ReadsRenderedWordsAndHonoursTheBudget) {
  // Asked at the start, so that an empty image further down is a real failure and not a reason to
  // skip.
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
  // A budget of zero must end in over_budget even with a running engine and an image it has just
  // read, not in a reading or another error.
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
  // The baseline of the first line. Each next one lies the text's size plus 26 lower, so the
  // second is at 90 + 56 + 26 = 172 and the last of the list at 1806, well above the dark part
  // that starts at 2040.
  int y = 90;
  for (const Line& l : lines) {
    // The colour is quoted because an unquoted # at the start of a word begins a shell comment and
    // would cut off the rest of the command.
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
  // Order and count matter as well as the text. The bands share rows 1128 to 1271, and "Thanks,
  // see you then", with its baseline at 1196, lies in both but may appear only once.
  EXPECT_EQ(got, want);
  EXPECT_EQ(r->bands, 2u);
  // The lines went through shared runs.
  std::size_t shared = 0;
  // Each comparison adds 1 or 0, so this counts the runs that read more than one line.
  for (const auto& run : times.recognitions) shared += run.batch > 1;
  EXPECT_GT(shared, 0u);
  // There are 31 lines, so fewer runs than that means some were read together.
  EXPECT_LT(times.recognitions.size(), want.size());
}

#else

// Reported as skipped in a build without the models, so their absence shows in the test results.
// The name can match the fixture's because only one of the two branches is compiled.
TEST(Models, Skipped) { GTEST_SKIP() << "the built-in engine's npm packages are not installed in this build"; }

#endif

}  // namespace
}  // namespace quelvo::ocr_builtin
