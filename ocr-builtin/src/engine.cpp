#include "quelvo/ocr_builtin/engine.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <set>
#include <thread>

#include "quelvo/base/atomic_file.h"
#include "quelvo/base/log.h"
#include "quelvo/tasks/drafts.h"
#include "quelvo/tasks/image.h"
#include "quelvo/tasks/text.h"
#include "worker_process.h"

#ifndef QUELVO_OCR_DETECTION_SHA256
#define QUELVO_OCR_DETECTION_SHA256 ""
#endif
#ifndef QUELVO_OCR_RECOGNITION_SHA256
#define QUELVO_OCR_RECOGNITION_SHA256 ""
#endif

namespace quelvo::ocr_builtin {
namespace {

constexpr std::string_view kLog = "quelvo_app_ui_lib::commands::tasks::ocr::builtin";
constexpr std::string_view kKeysFile = "ppocr_keys_v1.txt";
constexpr std::uint32_t kDetMaxSide = 960;
constexpr std::uint32_t kRecHeight = 48;
// A crop longer than this at the recogniser's height is squeezed to it, which bounds the size of a
// single run's tensor.
constexpr std::uint32_t kRecMaxWidth = 3200;

RecognizeError stage(std::string s) { return RecognizeError{RecognizeError::Kind::stage_failed, std::move(s)}; }

// A recognition run: at most PP-OCR's six lines, the widest at most a
// quarter wider than the narrowest (the rest is padding the runtime also
// computes), and at most this many columns in all. Narrow lines gain from
// sharing a run; wide ones cost more together than one by one, their
// tensors no longer fitting the caches, and keep the worker's lanes busy
// better apart.
constexpr std::size_t kRecBatchMax = 6;
constexpr double kRecBatchSpread = 1.25;
constexpr std::size_t kRecBatchColumns = 768;
// Grey values within this spread count as one colour: such rows and columns
// hold no text and need not be searched.
constexpr int kBlankSpread = 10;
// Blank kept around text for the detector, in detection-input pixels.
constexpr double kDetMargin = 32;
// Room around a detected line before it is recognised, as a share of the
// line's height on every side: the detector's boxes sit tight on the glyphs,
// and without room the recogniser drops narrow word gaps.
constexpr double kRecMargin = 0.1;

// Source positions of bilinear resampling along one axis: `n` samples over
// [start, start + extent) of a line of `limit` pixels.
struct Axis {
  // Sample k is line[i0] * (1 - f) + line[i1] * f. The positions are worked out once per axis, so
  // resample() does no position arithmetic per pixel.
  std::vector<std::uint32_t> i0, i1;
  std::vector<float> f;
};

// Samples sit at the centres of n equal cells, hence the + 0.5 and - 0.5. With start 0, extent 4,
// n 2 and limit 4 the positions are 0.5 and 2.5, so the pairs (0,1) and (2,3) are each mixed half
// and half. `limit` must be at least 1.
Axis sample_axis(double start, double extent, std::uint32_t n, std::uint32_t limit) {
  Axis a;
  a.i0.resize(n), a.i1.resize(n), a.f.resize(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    // Cell centres near the border can fall outside the line when enlarging; the clamp repeats the
    // edge pixel instead of reading past it.
    double s = std::clamp(start + (k + 0.5) * extent / n - 0.5, 0.0, double(limit - 1));
    auto i = static_cast<std::uint32_t>(s);
    a.i0[k] = i;
    // On the last pixel both neighbours are the same index, so the read stays inside the line.
    a.i1[k] = std::min(i + 1, limit - 1);
    a.f[k] = float(s - i);
  }
  return a;
}

// Bilinear resampling of a grey region, each value passed through `put(x, y, value)`.
template <typename Put>
void resample(const std::uint8_t* px, std::uint32_t stride, const Axis& ax, const Axis& ay, Put&& put) {
  // The output size comes from the two axes alone; `stride` is the full source row, so a part of
  // an image can be sampled in place without copying it. Values reach `put` as floats, unrounded,
  // and the callers normalise them directly.
  const auto w2 = static_cast<std::uint32_t>(ax.f.size()), h2 = static_cast<std::uint32_t>(ay.f.size());
  for (std::uint32_t y = 0; y < h2; ++y) {
    const std::uint8_t* r0 = px + std::size_t(ay.i0[y]) * stride;
    const std::uint8_t* r1 = px + std::size_t(ay.i1[y]) * stride;
    const float fy = ay.f[y];
    for (std::uint32_t x = 0; x < w2; ++x) {
      const float fx = ax.f[x];
      const float top = r0[ax.i0[x]] + (float(r0[ax.i1[x]]) - r0[ax.i0[x]]) * fx;
      const float bottom = r1[ax.i0[x]] + (float(r1[ax.i1[x]]) - r1[ax.i0[x]]) * fx;
      put(x, y, top + (bottom - top) * fy);
    }
  }
}

// Runs of set flags, joined across gaps shorter than `gap`, each grown by
// `margin` within [0, n); as half-open [begin, end) pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> runs(const std::vector<bool>& set, std::uint32_t gap,
                                                          std::uint32_t margin) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  const auto n = static_cast<std::uint32_t>(set.size());
  for (std::uint32_t i = 0; i < n;) {
    if (!set[i]) {
      ++i;
      continue;
    }
    std::uint32_t j = i;
    while (j < n && set[j]) ++j;
    // The gap is measured between the ungrown runs, because the margin is only applied after the
    // loop. A blank stretch of exactly `gap` splits.
    if (!out.empty() && i - out.back().second < gap)
      out.back().second = j;
    else
      out.push_back({i, j});
    i = j;
  }
  // The comparison before subtracting keeps the unsigned start from wrapping below zero. Grown
  // runs stay apart only when `gap` exceeds twice the margin: with margin 32 and gap 80, two runs
  // 80 apart are still 16 apart afterwards.
  for (auto& [b, e] : out) b = b > margin ? b - margin : 0, e = std::min(n, e + margin);
  return out;
}

// Rounds to the nearest multiple of 32 but never to 0: 40 gives 32, 48 gives 64, and 10 gives 32.
std::uint32_t round32(double v) { return std::max<std::uint32_t>(32, std::uint32_t(std::lround(v / 32.0)) * 32); }

// One side of a detection input: `samples` values over [start, end) of the band.
struct Span {
  double start = 0, end = 0;
  std::uint32_t samples = 0;
};

// [b0, b1) of a side of `limit` pixels at `ratio`, widened into its blank
// surroundings until it fills a multiple of 32 samples; a side that cannot
// be widened so far is taken whole and squeezed to the nearest multiple.
Span fit_span(std::uint32_t b0, std::uint32_t b1, std::uint32_t limit, double ratio) {
  // For [100, 300) of 1000 pixels at ratio 0.5 the extent needs 100 samples, which rounds up to
  // 128. Those cover 256 pixels, so the span is widened by 28 on each side to [72, 328), and its
  // scale is still exactly the ratio.
  const double extent = b1 - b0;
  // The small subtraction stops floating-point noise from pushing an exact multiple of 32 up to
  // the next one.
  const std::uint32_t samples = std::max<std::uint32_t>(32, std::uint32_t(std::ceil(extent * ratio / 32.0 - 1e-9)) * 32);
  const double want = samples / ratio;
  // Here the scale no longer equals the ratio, and the two sides of an input may differ in scale.
  // A 500-pixel side at ratio 1 would want 512 pixels, so all 500 are stretched over 512 samples.
  // Callers must map back with end - start over samples, not with the ratio.
  if (want > limit) return {0, double(limit), round32(limit * ratio)};
  // Near an edge the widened span slides inward rather than shrinking, so its length stays `want`.
  const double start = std::clamp(b0 - (want - extent) / 2, 0.0, limit - want);
  return {start, start + want, samples};
}

}  // namespace

std::vector<Block> detection_blocks(const std::uint8_t* px, std::uint32_t w, std::uint32_t h, std::uint32_t margin) {
  // A split pays for itself once the blank between two parts is wider than
  // both their margins together and a little more.
  const std::uint32_t gap = 2 * margin + margin / 2;
  // Rows are judged first, each against itself: a row of one even colour is blank whatever that
  // colour is, so coloured backgrounds are skipped as well as white ones.
  std::vector<bool> rows(h);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* r = px + std::size_t(y) * w;
    auto [lo, hi] = std::minmax_element(r, r + w);
    rows[y] = *hi - *lo > kBlankSpread;
  }
  std::vector<Block> out;
  std::vector<std::uint8_t> lo(w), hi(w);
  std::vector<bool> cols(w);
  // The runs are taken with margin 0 because the column test below must see only the rows of the
  // run itself. The vertical margin is added afterwards, when the block is made.
  for (auto [y0, y1] : runs(rows, gap, 0)) {
    std::copy_n(px + std::size_t(y0) * w, w, lo.begin());
    std::copy_n(px + std::size_t(y0) * w, w, hi.begin());
    for (std::uint32_t y = y0 + 1; y < y1; ++y) {
      const std::uint8_t* r = px + std::size_t(y) * w;
      for (std::uint32_t x = 0; x < w; ++x) lo[x] = std::min(lo[x], r[x]), hi[x] = std::max(hi[x], r[x]);
    }
    // A column is blank when its values hardly change from top to bottom of this run of rows. Each
    // run gets its own columns, so a heading and a table under it can be cut at different places.
    for (std::uint32_t x = 0; x < w; ++x) cols[x] = hi[x] - lo[x] > kBlankSpread;
    const std::uint32_t by0 = y0 > margin ? y0 - margin : 0, by1 = std::min(h, y1 + margin);
    for (auto [x0, x1] : runs(cols, gap, margin)) out.push_back({x0, by0, x1, by1});
  }
  // Mostly text: one search of the whole band costs less than many.
  std::uint64_t area = 0;
  // Counted in 64 bits, since the products of image sides below can pass 32 bits. The test is for
  // more than three quarters of the band: in 1000 x 400 pixels, blocks totalling over 300,000 give
  // one whole-band block.
  for (const Block& b : out) area += std::uint64_t(b.x1 - b.x0) * (b.y1 - b.y0);
  if (area * 4 > std::uint64_t(w) * h * 3) return {{0, 0, w, h}};
  return out;
}

namespace {
}  // namespace

ModelFileSpec detection_model() { return {"text-detection.onnx", QUELVO_OCR_DETECTION_SHA256}; }
ModelFileSpec recognition_model() { return {"text-recognition.onnx", QUELVO_OCR_RECOGNITION_SHA256}; }

// `detail` is used for unreadable files alone, and an engine_build error names no file.
std::string ModelLoadError::message() const {
  switch (kind) {
    case Kind::missing:
      return file + " is missing";
    case Kind::unreadable:
      return fmt::format("{} could not be read ({})", file, detail);
    case Kind::not_expected:
      return file + " is not the expected file (SHA-256)";
    case Kind::unloadable:
      return file + " could not be loaded";
    case Kind::engine_build:
      break;
  }
  return "the OCR engine could not be made from the models";
}

std::string RecognizeError::message() const {
  switch (kind) {
    case Kind::unopenable:
      return "the image could not be opened";
    case Kind::too_large:
      return "the image is past the size ceiling";
    case Kind::over_budget:
      return "the reading ran past its budget";
    case Kind::stage_failed:
      break;
  }
  return stage + " failed";
}

Result<GreyImage, RecognizeError> ocr_image_load(std::string_view bytes) {
  auto img = tasks::decode_image(bytes);
  if (!img) {
    return fail(RecognizeError{img.error() == tasks::ImageFailure::too_large ? RecognizeError::Kind::too_large
                                                                            : RecognizeError::Kind::unopenable,
                               {}});
  }
  GreyImage g{img->width, img->height, tasks::to_gray(*img)};
  // Later code walks the pixels through raw pointers by width and height, so a buffer shorter than
  // that product has to be refused here.
  if (g.pixels.size() < std::size_t(g.width) * g.height) return fail(stage("grey"));
  return g;
}

std::uint32_t band_limit(std::uint32_t w, std::uint32_t h) {
  // A square image counts as portrait here. 3000 x 2000 gives 1500, 1000 x 1000 gives 1333, and
  // 2400 x 3200 gives 3200, which is then held to 2600. The multiplication is done in 64 bits so
  // that a large width cannot overflow.
  std::uint64_t l = h < w ? w / 2 : std::uint64_t(w) * 4 / 3;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(l, 800, 2600));
}

tasks::BandPlan builtin_band_plan(std::uint32_t w, std::uint32_t h) {
  // The planner is called with a width of 1 and the real size is filled in afterwards. With the
  // scaled size equal to the real one, band starts and heights are rows of the decoded image, and
  // recognize() uses them as row offsets directly.
  tasks::BandPlan plan = tasks::ocr_plan_bands(1, h, band_limit(w, h));
  plan.width = plan.scaled_width = std::max<std::uint32_t>(w, 1);
  plan.height = plan.scaled_height = std::max<std::uint32_t>(h, 1);
  return plan;
}

// One core gives 1, six give 3, and sixteen give 4.
unsigned thread_count_for(unsigned cores) { return std::clamp(cores / 2, 1u, 4u); }

namespace {

std::optional<std::string> first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  // A file that cannot be opened or holds nothing gives no value, while a blank line gives an
  // empty string; callers that need content must check for both.
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

}  // namespace

unsigned physical_cores(const std::filesystem::path& cpu_dir) {
  std::set<std::string> lists;
  // Core ids can repeat from one package to the next, so a core is identified by the pair: core 0
  // of package 0 and core 0 of package 1 count as two.
  std::set<std::pair<std::string, std::string>> ids;
  std::error_code ec;
  // A directory that cannot be opened yields no entries, so the result is 0 and machine_cores()
  // falls back to the logical count.
  for (const auto& entry : std::filesystem::directory_iterator(cpu_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Accepts "cpu" followed by digits alone, which leaves out neighbours such as cpufreq and
    // cpuidle.
    if (name.size() < 4 || !name.starts_with("cpu") ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const auto topology = entry.path() / "topology";
    // Logical processors of one core share one list.
    if (auto list = first_line(topology / "core_cpus_list"); list && !list->empty()) lists.insert(*list);
    auto core = first_line(topology / "core_id");
    auto package = first_line(topology / "physical_package_id");
    if (core && package) ids.insert({*package, *core});
  }
  // One processor with a shared-core list is enough for the lists to decide; the id pairs count
  // only when no list was found.
  if (!lists.empty()) return static_cast<unsigned>(lists.size());
  return static_cast<unsigned>(ids.size());
}

unsigned machine_cores() {
  if (unsigned cores = physical_cores()) return cores;
  // The standard library may answer 0 when it does not know, so 1 is the floor.
  return std::max(1u, std::thread::hardware_concurrency());
}

WorkerThreads worker_threads(const std::function<unsigned()>& cores) {
  WorkerThreads t;
  if (const char* v = std::getenv(std::string(kThreadCountVariable).c_str())) {
    t.value = v;
    unsigned n = 0;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
    t.count = ec == std::errc() && *end == '\0' && n > 0 ? n : thread_count_for(cores());
    return t;
  }
  t.count = thread_count_for(cores());
  t.value = std::to_string(t.count);
  t.env_add = std::string(kThreadCountVariable) + "=" + t.value;
  return t;
}

unsigned worker_thread_count() { return worker_threads().count; }

std::vector<std::filesystem::path> node_candidates(const EnginePaths& p) {
  std::vector<std::filesystem::path> out;
  auto add = [&out](std::filesystem::path c) {
    // Keeps the first occurrence, so a build's Node.js that is also the one on PATH is not started
    // twice. Paths are compared as written, not resolved.
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  };
  add(p.node);
  if (auto on_path = find_in_path("node")) add(*on_path);
  add(p.embedded_node);
  return out;
}

Alphabet alphabet_from_keys(std::string_view keys) {
  Alphabet a;
  // The blank is marked as allowed so that decoding can choose it; it is what separates characters
  // and stands for steps without one.
  a.classes.push_back({});  // blank
  a.allowed.push_back(true);
  auto add = [&a](std::string c) {
    bool ok = c == "\xE2\x82\xAC" || (c.size() == 1 && c[0] >= 0x20 && c[0] <= 0x7E);
    a.classes.push_back(std::move(c));
    a.allowed.push_back(ok);
  };
  std::size_t pos = 0;
  // A class's number is its line's position, so no line may be dropped: "a\n\nb\n" gives blank,
  // "a", an empty class, "b" and the space. The empty class keeps its place but is never allowed.
  // A newline at the end of the file adds no class.
  while (pos < keys.size()) {
    std::size_t nl = keys.find('\n', pos);
    std::string_view line = keys.substr(pos, nl == std::string_view::npos ? keys.size() - pos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    add(std::string(line));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  add(" ");
  return a;
}

// The best class is taken at each step, repeats are collapsed and blanks dropped. Steps reading a,
// a, blank, a give two characters, at steps 0 and 3: the blank resets `previous`, which is how
// doubled letters survive.
std::vector<CtcChar> ctc_greedy(const float* scores, std::size_t steps, std::size_t classes, const Alphabet& a) {
  std::vector<CtcChar> out;
  std::size_t previous = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    const float* row = scores + t * classes;
    std::size_t best = 0;
    // A row in which no allowed class scores above minus infinity leaves `best` at 0, and the step
    // reads as blank. On equal scores the lower class wins.
    float best_score = -INFINITY;
    for (std::size_t c = 0; c < classes; ++c) {
      bool allowed = c < a.allowed.size() && a.allowed[c];
      if (allowed && row[c] > best_score) best = c, best_score = row[c];
    }
    if (best != 0 && best != previous && best < a.classes.size())
      out.push_back({a.classes[best], static_cast<std::uint32_t>(t)});
    previous = best;
  }
  return out;
}

std::optional<tasks::BandLine> ocr_band_line(std::string_view text, const std::vector<CharBox>& chars,
                                             std::uint32_t width, std::uint32_t band_height) {
  std::string_view t = tasks::trim_unicode(text);
  // Callers give no box to spaces, so a line can have text and no boxes; without a box it has no
  // place in the band and is dropped.
  if (t.empty() || chars.empty()) return std::nullopt;
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const CharBox& c : chars) {
    x0 = std::min(x0, c.x0), y0 = std::min(y0, c.y0);
    x1 = std::max(x1, c.x1), y1 = std::max(y1, c.y1);
  }
  x0 = std::clamp(x0, 0.0, double(width)), x1 = std::clamp(x1, 0.0, double(width));
  y0 = std::clamp(y0, 0.0, double(band_height)), y1 = std::clamp(y1, 0.0, double(band_height));
  if (!(x1 - x0 > 0) || !(y1 - y0 > 0)) return std::nullopt;
  // The corners become a position with width and height, in band pixels.
  return tasks::BandLine{std::string(t), x0, y0, x1 - x0, y1 - y0};
}

namespace {

// The regions of a probability map in map pixels, grown but not yet clamped,
// in the order they were found.
std::vector<Region> find_regions(const float* prob, std::uint32_t w, std::uint32_t h) {
  // The first threshold decides which pixels belong to an area, the second which areas are kept by
  // their mean. An area of pixels at 0.4 is therefore gathered and then discarded.
  constexpr float kThreshold = 0.3f, kBoxThreshold = 0.6f;
  constexpr double kUnclip = 1.5;
  std::vector<std::uint8_t> seen(std::size_t(w) * h, 0);
  std::vector<Region> out;
  std::vector<std::uint32_t> stack;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::size_t i = std::size_t(y) * w + x;
      if (seen[i] || prob[i] <= kThreshold) continue;
      std::uint32_t minx = x, maxx = x, miny = y, maxy = y;
      double sum = 0;
      std::size_t count = 0;
      // Flood fill over the four direct neighbours with a stack of its own, so a large area cannot
      // exhaust the call stack. Pixels are marked as seen when pushed, not when popped, so each
      // enters the stack once and counts once in the mean.
      stack.assign(1, static_cast<std::uint32_t>(i));
      seen[i] = 1;
      while (!stack.empty()) {
        std::uint32_t k = stack.back();
        stack.pop_back();
        std::uint32_t kx = k % w, ky = k / w;
        sum += prob[k];
        ++count;
        minx = std::min(minx, kx), maxx = std::max(maxx, kx), miny = std::min(miny, ky), maxy = std::max(maxy, ky);
        auto visit = [&](std::uint32_t nx, std::uint32_t ny) {
          std::size_t n = std::size_t(ny) * w + nx;
          if (!seen[n] && prob[n] > kThreshold) {
            seen[n] = 1;
            stack.push_back(static_cast<std::uint32_t>(n));
          }
        };
        if (kx > 0) visit(kx - 1, ky);
        if (kx + 1 < w) visit(kx + 1, ky);
        if (ky > 0) visit(kx, ky - 1);
        if (ky + 1 < h) visit(kx, ky + 1);
      }
      double bw = maxx - minx + 1.0, bh = maxy - miny + 1.0;
      if (std::min(bw, bh) < 3 || sum / double(count) < kBoxThreshold) continue;
      // The growth per side is area times kUnclip over the perimeter. A box of 100 x 20 gives 3000
      // / 240 = 12.5, so it becomes 125 x 45. The model marks a shrunken core of each line, and
      // this restores its full extent.
      double d = bw * bh * kUnclip / (2 * (bw + bh));
      out.push_back({minx - d, miny - d, maxx + 1 + d, maxy + 1 + d});
    }
  }
  return out;
}

// Top to bottom; regions whose tops lie within `rows` of each other count as
// one row and go left to right.
void sort_regions(std::vector<Region>& regions, double rows) {
  std::sort(regions.begin(), regions.end(), [rows](const Region& a, const Region& b) {
    if (std::abs(a.y0 - b.y0) > rows) return a.y0 < b.y0;
    return a.x0 < b.x0;
  });
}

}  // namespace

std::vector<Region> detection_regions(const float* prob, std::uint32_t w, std::uint32_t h) {
  // The growth can push a region past the map's edge, hence the clamp. recognize() calls
  // find_regions() itself and clamps to the band instead, because its maps cover single blocks and
  // a region may reach into the band around one.
  std::vector<Region> out = find_regions(prob, w, h);
  for (Region& r : out)
    r = {std::max(0.0, r.x0), std::max(0.0, r.y0), std::min(double(w), r.x1), std::min(double(h), r.y1)};
  sort_regions(out, 10);
  return out;
}

BuiltinEngine::~BuiltinEngine() = default;

namespace {

Result<void, ModelLoadError> check_model(const std::filesystem::path& dir, const ModelFileSpec& spec) {
  auto bytes = fs::read_file(dir / std::string(spec.file), std::size_t(1) << 30);
  if (!bytes) {
    // A missing file is told apart from other read errors because the message to the user differs.
    if (bytes.error().os_error == ENOENT) return fail(ModelLoadError{ModelLoadError::Kind::missing, std::string(spec.file), {}});
    return fail(ModelLoadError{ModelLoadError::Kind::unreadable, std::string(spec.file),
                               std::strerror(bytes.error().os_error)});
  }
  // A model built without a digest is refused rather than accepted unchecked.
  if (spec.sha256.empty() || tasks::sha256_hex(*bytes) != spec.sha256)
    return fail(ModelLoadError{ModelLoadError::Kind::not_expected, std::string(spec.file), {}});
  return {};
}

// The wait for the models of the first worker; later starts wait no longer
// than the reading that needs them.
constexpr auto kFirstStartWait = std::chrono::seconds(60);

Result<std::unique_ptr<WorkerProcess>, StartFailure> start_worker(const EnginePaths& p,
                                                                   const std::filesystem::path& node,
                                                                   const WorkerThreads& threads,
                                                                   WorkerProcess::Deadline deadline) {
  std::vector<std::string> argv = {node.string(),
                                   p.worker_script.string(),
                                   (p.model_dir / std::string(detection_model().file)).string(),
                                   std::string(detection_model().sha256),
                                   (p.model_dir / std::string(recognition_model().file)).string(),
                                   std::string(recognition_model().sha256),
                                   std::to_string(threads.count)};
  std::vector<std::string> env;
  if (!p.node_path.empty()) env.push_back("NODE_PATH=" + p.node_path.string());
  if (threads.env_add) env.push_back(*threads.env_add);
  return WorkerProcess::start(argv, env, deadline);
}

}  // namespace

Result<std::shared_ptr<BuiltinEngine>, ModelLoadError> BuiltinEngine::create(const EnginePaths& paths) {
  QUELVO_TRY_VOID(check_model(paths.model_dir, detection_model()));
  QUELVO_TRY_VOID(check_model(paths.model_dir, recognition_model()));
  auto keys = fs::read_file(paths.model_dir / std::string(kKeysFile));
  if (!keys) return fail(ModelLoadError{ModelLoadError::Kind::engine_build, {}, {}});
  std::shared_ptr<BuiltinEngine> e(new BuiltinEngine());
  e->paths_ = paths;
  // Given to each worker before its runtime loads a model.
  e->threads_ = worker_threads();
  Alphabet alphabet = alphabet_from_keys(*keys);
  for (std::size_t c = 0; c < alphabet.classes.size(); ++c)
    if (alphabet.allowed[c]) {
      e->kept_classes_.push_back(static_cast<std::uint32_t>(c));
      e->kept_alphabet_.classes.push_back(alphabet.classes[c]);
      e->kept_alphabet_.allowed.push_back(true);
    }
  // The first Node.js on which the worker comes up serves every later one.
  std::string tried;
  for (const std::filesystem::path& node : node_candidates(paths)) {
    auto worker = start_worker(paths, node, e->threads_, std::chrono::steady_clock::now() + kFirstStartWait);
    if (worker) {
      e->node_ = node;
      e->slots_[0].worker = std::move(*worker);
      return e;
    }
    if (worker.error().model == "det" || worker.error().model == "rec") {
      const ModelFileSpec spec = worker.error().model == "det" ? detection_model() : recognition_model();
      log::warn(kLog, "tasks: ocr {}: the runtime refused {}: {}", kEngineName, spec.file, worker.error().message);
      return fail(ModelLoadError{ModelLoadError::Kind::unloadable, std::string(spec.file), {}});
    }
    tried += fmt::format("{}{} ({})", tried.empty() ? "" : ", ", node.string(), worker.error().message);
  }
  log::warn(kLog, "tasks: ocr {}: no Node.js runs the model worker — looked for {}, `node` on PATH and {}{}",
            kEngineName, paths.node.empty() ? std::string("no build's choice") : "the build's " + paths.node.string(),
            paths.embedded_node.empty() ? std::string("no embedded runtime")
                                        : "the embedded runtime's " + paths.embedded_node.string(),
            tried.empty() ? std::string("; none is there") : "; tried " + tried);
  return fail(ModelLoadError{ModelLoadError::Kind::engine_build, {}, {}});
}

Result<BuiltinReading, RecognizeError> BuiltinEngine::recognize(std::string_view bytes,
                                                                std::chrono::milliseconds budget, StageTimes* times) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + budget;
  StageTimes unused;
  StageTimes& t = times ? *times : unused;
  t = StageTimes{};
  auto mark = std::chrono::steady_clock::now();
  auto lap = [&mark] {
    auto now = std::chrono::steady_clock::now();
    double ms = std::chrono::duration<double, std::milli>(now - mark).count();
    mark = now;
    return ms;
  };
  GreyImage img = QUELVO_TRY(ocr_image_load(bytes));
  t.decode_ms += lap();
  tasks::BandPlan plan = builtin_band_plan(img.width, img.height);

  // A worker of its own for this reading: a free slot, one with a worker
  // running first, else wait for one within the budget.
  std::size_t slot = kWorkers;
  std::unique_ptr<WorkerProcess> worker;
  {
    std::unique_lock lock(mutex_);
    auto pick = [&] {
      for (std::size_t i = 0; i < kWorkers; ++i)
        if (!slots_[i].busy && slots_[i].worker && slots_[i].worker->alive()) return i;
      for (std::size_t i = 0; i < kWorkers; ++i)
        if (!slots_[i].busy) return i;
      return kWorkers;
    };
    if (!slot_freed_.wait_until(lock, deadline, [&] { return (slot = pick()) < kWorkers; }))
      return fail(RecognizeError{RecognizeError::Kind::over_budget, {}});
    slots_[slot].busy = true;
    worker = std::move(slots_[slot].worker);
  }
  // The worker goes back to its slot however the reading ends; one that was
  // ended on the way is dropped, and the slot's next reading starts another.
  struct Return {
    BuiltinEngine* engine;
    std::size_t slot;
    std::unique_ptr<WorkerProcess>& worker;
    ~Return() {
      {
        std::lock_guard lock(engine->mutex_);
        if (worker && worker->alive()) engine->slots_[slot].worker = std::move(worker);
        engine->slots_[slot].busy = false;
      }
      engine->slot_freed_.notify_one();
    }
  } give_back{this, slot, worker};

  auto over = [&] { return std::chrono::steady_clock::now() - start > budget; };
  auto worker_failure = [&](const std::string& what, const std::string& why) -> RecognizeError {
    if (why == "timeout") return RecognizeError{RecognizeError::Kind::over_budget, {}};
    log::warn(kLog, "tasks: ocr {}: {}: {}", kEngineName, what, why);
    return stage(fmt::format("{} (worker fault)", what));
  };

  std::vector<std::vector<tasks::BandLine>> per_band;
  const std::uint32_t w = img.width;
  for (std::size_t band_index = 0; band_index < plan.bands.size(); ++band_index) {
    const tasks::Band& band = plan.bands[band_index];
    if (over()) return fail(RecognizeError{RecognizeError::Kind::over_budget, {}});
    if (std::uint64_t(band.start) + band.height > img.height) return fail(stage("band"));
    if (!worker || !worker->alive()) {
      auto restarted = start_worker(paths_, node_, threads_, deadline);
      if (!restarted) {
        if (restarted.error().timed_out) return fail(RecognizeError{RecognizeError::Kind::over_budget, {}});
        return fail(worker_failure("worker start", restarted.error().message));
      }
      worker = std::move(*restarted);
    }
    const std::uint8_t* rows = img.pixels.data() + std::size_t(band.start) * w;
    const std::uint32_t bh = band.height;

    // Detection at the band's scale (the longer side at most 960), on the
    // parts of the band that are not blank, each input a multiple of 32 a side.
    const double ratio = std::min(1.0, double(kDetMaxSide) / std::max(w, bh));
    const double row_tolerance = 10.0 * bh / round32(bh * ratio);
    std::vector<Region> regions;  // band pixels
    for (const Block& b : detection_blocks(rows, w, bh, static_cast<std::uint32_t>(std::ceil(kDetMargin / ratio)))) {
      if (over()) return fail(RecognizeError{RecognizeError::Kind::over_budget, {}});
      const Span sx = fit_span(b.x0, b.x1, w, ratio), sy = fit_span(b.y0, b.y1, bh, ratio);
      const std::size_t plane = std::size_t(sx.samples) * sy.samples;
      Tensor det_in{{1, 3, sy.samples, sx.samples}, std::vector<float>(3 * plane)};
      float* d = det_in.data.data();
      constexpr float mean[3] = {0.485f, 0.456f, 0.406f}, stdev[3] = {0.229f, 0.224f, 0.225f};
      resample(rows, w, sample_axis(sx.start, sx.end - sx.start, sx.samples, w),
               sample_axis(sy.start, sy.end - sy.start, sy.samples, bh), [&](std::uint32_t x, std::uint32_t y, float v) {
                 const std::size_t i = std::size_t(y) * sx.samples + x;
                 const float g = v / 255.f;
                 d[i] = (g - mean[0]) / stdev[0];
                 d[plane + i] = (g - mean[1]) / stdev[1];
                 d[2 * plane + i] = (g - mean[2]) / stdev[2];
               });
      t.detection_prep_ms += lap();
      auto det = worker->run("det", {std::move(det_in)}, deadline);
      if (!det) return fail(worker_failure("detection", det.error()));
      t.detection_ms += lap();
      t.detection_inference_ms += det->worker_ms;
      const Tensor& map = det->outputs.at(0);
      t.detections.push_back({sx.samples, 1, map.worker_ms});
      if (map.dims.size() != 4 || map.dims[2] != sy.samples || map.dims[3] != sx.samples)
        return fail(stage("detection output"));
      const double kx = (sx.end - sx.start) / sx.samples, ky = (sy.end - sy.start) / sy.samples;
      for (const Region& r : find_regions(map.data.data(), sx.samples, sy.samples))
        regions.push_back({std::clamp(sx.start + r.x0 * kx, 0.0, double(w)), std::clamp(sy.start + r.y0 * ky, 0.0, double(bh)),
                           std::clamp(sx.start + r.x1 * kx, 0.0, double(w)), std::clamp(sy.start + r.y1 * ky, 0.0, double(bh))});
      t.regions_ms += lap();
    }
    sort_regions(regions, row_tolerance);

    struct Crop {
      double x0, y0, rw, rh;        // what the recogniser sees, margin included
      double line_y, line_height;  // the region's rows, which the line's box keeps
      std::uint32_t width;          // at the recogniser's height
    };
    std::vector<Crop> crops;
    for (const Region& r : regions) {
      const double rw = r.x1 - r.x0, rh = r.y1 - r.y0;
      if (rw < 2 || rh < 2) continue;
      const double m = kRecMargin * rh;
      const double x0 = std::max(0.0, r.x0 - m), x1 = std::min(double(w), r.x1 + m);
      const double y0 = std::max(0.0, r.y0 - m), y1 = std::min(double(bh), r.y1 + m);
      crops.push_back({x0, y0, x1 - x0, y1 - y0, r.y0, rh,
                       static_cast<std::uint32_t>(
                           std::clamp(std::ceil(kRecHeight * (x1 - x0) / (y1 - y0)), 8.0, double(kRecMaxWidth)))});
    }
    // A line whose middle lies in a neighbouring band's share of an overlap
    // is read there; the merge itself says which, from the rows that the
    // recognised line's box will have.
    if (plan.bands.size() > 1) {
      std::vector<std::vector<tasks::BandLine>> probe(band_index + 1);
      for (std::size_t i = 0; i < crops.size(); ++i) {
        const double y0 = std::clamp(crops[i].line_y, 0.0, double(bh));
        const double y1 = std::clamp(crops[i].line_y + crops[i].line_height, 0.0, double(bh));
        probe[band_index].push_back({std::to_string(i), 0, y0, 1, y1 - y0});
      }
      std::vector<Crop> kept;
      for (const tasks::MergedLine& m : tasks::ocr_merge_bands(plan, probe)) kept.push_back(crops[std::stoul(m.text)]);
      crops = std::move(kept);
    }
    // Lines of about the same width are recognised in one run, each padded
    // to the widest of them with zeros (mid grey), as PP-OCR's own pipeline does.
    std::vector<std::size_t> order(crops.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return crops[a].width < crops[b].width; });
    struct Run {
      std::size_t first, count;  // positions in `order`
      std::uint32_t width;
    };
    std::vector<Run> runs;
    std::vector<Tensor> inputs;
    for (std::size_t i = 0; i < order.size();) {
      std::size_t j = i + 1;
      while (j < order.size() && j - i < kRecBatchMax && crops[order[j]].width <= crops[order[i]].width * kRecBatchSpread &&
             std::size_t(crops[order[j]].width) * (j - i + 1) <= kRecBatchColumns)
        ++j;
      const std::uint32_t tw = crops[order[j - 1]].width;
      const std::size_t n = j - i, plane = std::size_t(kRecHeight) * tw;
      Tensor in{{static_cast<std::int64_t>(n), 3, kRecHeight, tw}, std::vector<float>(n * 3 * plane)};
      for (std::size_t k = 0; k < n; ++k) {
        const Crop& c = crops[order[i + k]];
        float* dst = in.data.data() + k * 3 * plane;
        resample(rows, w, sample_axis(c.x0, c.rw, c.width, w), sample_axis(c.y0, c.rh, kRecHeight, bh),
                 [&](std::uint32_t x, std::uint32_t y, float v) {
                   const float g = v / 127.5f - 1.f;
                   const std::size_t o = std::size_t(y) * tw + x;
                   dst[o] = dst[plane + o] = dst[2 * plane + o] = g;
                 });
      }
      runs.push_back({i, n, tw});
      inputs.push_back(std::move(in));
      i = j;
    }
    std::vector<std::optional<tasks::BandLine>> read(crops.size());
    if (!runs.empty()) {
      if (over()) return fail(RecognizeError{RecognizeError::Kind::over_budget, {}});
      t.recognition_prep_ms += lap();
      auto rec = worker->run("rec", inputs, deadline, &kept_classes_);
      if (!rec) return fail(worker_failure("recognition", rec.error()));
      t.recognition_ms += lap();
      t.recognition_inference_ms += rec->worker_ms;
      for (std::size_t r = 0; r < runs.size(); ++r) {
        const Run& run = runs[r];
        const Tensor& out = rec->outputs.at(r);
        t.recognitions.push_back({run.width, static_cast<std::uint32_t>(run.count), out.worker_ms});
        if (out.dims.size() != 3 || out.dims[0] != std::int64_t(run.count) || out.dims[1] <= 0 ||
            out.dims[2] != std::int64_t(kept_classes_.size()))
          return fail(stage("recognition output"));
        const auto steps = static_cast<std::size_t>(out.dims[1]), classes = static_cast<std::size_t>(out.dims[2]);
        for (std::size_t k = 0; k < run.count; ++k) {
          const Crop& c = crops[order[run.first + k]];
          auto chars = ctc_greedy(out.data.data() + k * steps * classes, steps, classes, kept_alphabet_);
          std::string text;
          std::vector<CharBox> boxes;
          const double step_w = double(run.width) / double(steps) * c.rw / c.width;
          for (const CtcChar& ch : chars) {
            text += ch.text;
            if (ch.text != " ")
              boxes.push_back({c.x0 + ch.step * step_w, c.line_y, c.x0 + (ch.step + 1) * step_w, c.line_y + c.line_height});
          }
          read[order[run.first + k]] = ocr_band_line(text, boxes, w, bh);
        }
      }
      t.decoding_ms += lap();
    }
    std::vector<tasks::BandLine> lines;
    for (auto& l : read)
      if (l) lines.push_back(std::move(*l));
    per_band.push_back(std::move(lines));
  }
  BuiltinReading reading{tasks::ocr_merge_bands(plan, per_band), static_cast<std::uint32_t>(plan.bands.size()),
                         img.width, img.height};
  t.decoding_ms += lap();
  t.total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return reading;
}

BuiltinRecognizer::BuiltinRecognizer(EnginePaths paths, std::string platform_text, std::chrono::milliseconds budget)
    : paths_(std::move(paths)), platform_(std::move(platform_text)), budget_(budget) {}

Result<tasks::EngineReading, tasks::RecognizeFailure> BuiltinRecognizer::recognize(
    std::string_view bytes, const std::vector<std::string>&) const {
  std::call_once(once_, [this] {
    const auto started = std::chrono::steady_clock::now();
    auto e = BuiltinEngine::create(paths_);
    if (!e) {
      log::warn(kLog, "tasks: ocr {}: {} — files go without text", kEngineName, e.error().message());
      return;
    }
    engine_ = std::move(*e);
    log::info(kLog, "tasks: ocr {}: models loaded in {} ms, {}={}", kEngineName,
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
              kThreadCountVariable, engine_->threads().value);
  });
  if (!engine_) return fail(tasks::RecognizeFailure::engine_failed);
  auto r = engine_->recognize(bytes, budget_);
  if (!r) {
    if (r.error().kind == RecognizeError::Kind::unopenable) return fail(tasks::RecognizeFailure::unopenable);
    if (r.error().kind == RecognizeError::Kind::too_large) return fail(tasks::RecognizeFailure::too_large);
    log::warn(kLog, "tasks: ocr {}: {}", kEngineName, r.error().message());
    return fail(tasks::RecognizeFailure::engine_failed);
  }
  if (r->bands > 1) log::info(kLog, "tasks: ocr {}: {}x{} px read in {} bands", kEngineName, r->width, r->height, r->bands);
  tasks::EngineReading out;
  out.lines = tasks::text_lines_from(r->lines);
  out.langs = {"latin"};
  out.width = r->width;
  out.height = r->height;
  return out;
}

}  // namespace quelvo::ocr_builtin
