#include "quelvo/ocr_builtin/engine.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
constexpr std::uint32_t kRecMaxWidth = 3200;

RecognizeError stage(std::string s) { return RecognizeError{RecognizeError::Kind::stage_failed, std::move(s)}; }

// Bilinear resampling of a grey region into w2 x h2 values.
std::vector<float> resample(const std::uint8_t* px, std::uint32_t stride, double x0, double y0, double rw, double rh,
                            std::uint32_t w2, std::uint32_t h2, std::uint32_t limit_w, std::uint32_t limit_h) {
  std::vector<float> out(std::size_t(w2) * h2);
  for (std::uint32_t y = 0; y < h2; ++y) {
    double sy = std::clamp(y0 + (y + 0.5) * rh / h2 - 0.5, 0.0, double(limit_h - 1));
    auto iy = static_cast<std::uint32_t>(sy);
    std::uint32_t iy1 = std::min(iy + 1, limit_h - 1);
    double fy = sy - iy;
    for (std::uint32_t x = 0; x < w2; ++x) {
      double sx = std::clamp(x0 + (x + 0.5) * rw / w2 - 0.5, 0.0, double(limit_w - 1));
      auto ix = static_cast<std::uint32_t>(sx);
      std::uint32_t ix1 = std::min(ix + 1, limit_w - 1);
      double fx = sx - ix;
      double a = px[std::size_t(iy) * stride + ix], b = px[std::size_t(iy) * stride + ix1];
      double c = px[std::size_t(iy1) * stride + ix], d = px[std::size_t(iy1) * stride + ix1];
      out[std::size_t(y) * w2 + x] = float((a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy);
    }
  }
  return out;
}

}  // namespace

ModelFileSpec detection_model() { return {"text-detection.onnx", QUELVO_OCR_DETECTION_SHA256}; }
ModelFileSpec recognition_model() { return {"text-recognition.onnx", QUELVO_OCR_RECOGNITION_SHA256}; }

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
  tasks::flatten_onto_white(*img);
  GreyImage g{img->width, img->height, tasks::to_gray(*img)};
  if (g.pixels.size() < std::size_t(g.width) * g.height) return fail(stage("grey"));
  return g;
}

std::uint32_t band_limit(std::uint32_t w, std::uint32_t h) {
  std::uint64_t l = h < w ? w / 2 : std::uint64_t(w) * 4 / 3;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(l, 800, 2600));
}

tasks::BandPlan builtin_band_plan(std::uint32_t w, std::uint32_t h) {
  tasks::BandPlan plan = tasks::ocr_plan_bands(1, h, band_limit(w, h));
  plan.width = plan.scaled_width = std::max<std::uint32_t>(w, 1);
  plan.height = plan.scaled_height = std::max<std::uint32_t>(h, 1);
  return plan;
}

unsigned thread_count_for(unsigned cores) { return std::clamp(cores / 2, 1u, 4u); }

unsigned worker_thread_count() {
  if (const char* v = std::getenv(std::string(kThreadCountVariable).c_str()); v && *v) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
    if (ec == std::errc() && *end == '\0' && n > 0) return n;
  }
  // Physical cores are not reported apart here; logical ones stand in.
  return thread_count_for(std::max(1u, std::thread::hardware_concurrency()));
}

Alphabet alphabet_from_keys(std::string_view keys) {
  Alphabet a;
  a.classes.push_back({});  // blank
  a.allowed.push_back(true);
  auto add = [&a](std::string c) {
    bool ok = c == "\xE2\x82\xAC" || (c.size() == 1 && c[0] >= 0x20 && c[0] <= 0x7E);
    a.classes.push_back(std::move(c));
    a.allowed.push_back(ok);
  };
  std::size_t pos = 0;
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

std::vector<CtcChar> ctc_greedy(const float* scores, std::size_t steps, std::size_t classes, const Alphabet& a) {
  std::vector<CtcChar> out;
  std::size_t previous = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    const float* row = scores + t * classes;
    std::size_t best = 0;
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
  if (t.empty() || chars.empty()) return std::nullopt;
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const CharBox& c : chars) {
    x0 = std::min(x0, c.x0), y0 = std::min(y0, c.y0);
    x1 = std::max(x1, c.x1), y1 = std::max(y1, c.y1);
  }
  x0 = std::clamp(x0, 0.0, double(width)), x1 = std::clamp(x1, 0.0, double(width));
  y0 = std::clamp(y0, 0.0, double(band_height)), y1 = std::clamp(y1, 0.0, double(band_height));
  if (!(x1 - x0 > 0) || !(y1 - y0 > 0)) return std::nullopt;
  return tasks::BandLine{std::string(t), x0, y0, x1 - x0, y1 - y0};
}

std::vector<Region> detection_regions(const float* prob, std::uint32_t w, std::uint32_t h) {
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
      double d = bw * bh * kUnclip / (2 * (bw + bh));
      out.push_back({std::max(0.0, minx - d), std::max(0.0, miny - d), std::min(double(w), maxx + 1 + d),
                     std::min(double(h), maxy + 1 + d)});
    }
  }
  std::sort(out.begin(), out.end(), [](const Region& a, const Region& b) {
    if (std::abs(a.y0 - b.y0) > 10) return a.y0 < b.y0;
    return a.x0 < b.x0;
  });
  return out;
}

BuiltinEngine::~BuiltinEngine() = default;

namespace {

Result<void, ModelLoadError> check_model(const std::filesystem::path& dir, const ModelFileSpec& spec) {
  auto bytes = fs::read_file(dir / std::string(spec.file), std::size_t(1) << 30);
  if (!bytes) {
    if (bytes.error().os_error == ENOENT) return fail(ModelLoadError{ModelLoadError::Kind::missing, std::string(spec.file), {}});
    return fail(ModelLoadError{ModelLoadError::Kind::unreadable, std::string(spec.file),
                               std::strerror(bytes.error().os_error)});
  }
  if (spec.sha256.empty() || tasks::sha256_hex(*bytes) != spec.sha256)
    return fail(ModelLoadError{ModelLoadError::Kind::not_expected, std::string(spec.file), {}});
  return {};
}

Result<std::unique_ptr<WorkerProcess>, std::string> start_worker(const EnginePaths& p) {
  std::vector<std::string> argv = {p.node.string(),
                                   p.worker_script.string(),
                                   (p.model_dir / std::string(detection_model().file)).string(),
                                   std::string(detection_model().sha256),
                                   (p.model_dir / std::string(recognition_model().file)).string(),
                                   std::string(recognition_model().sha256),
                                   std::to_string(worker_thread_count())};
  std::vector<std::string> env;
  if (!p.node_path.empty()) env.push_back("NODE_PATH=" + p.node_path.string());
  return WorkerProcess::start(argv, env, std::chrono::steady_clock::now() + std::chrono::seconds(60));
}

}  // namespace

Result<std::shared_ptr<BuiltinEngine>, ModelLoadError> BuiltinEngine::create(const EnginePaths& paths) {
  QUELVO_TRY_VOID(check_model(paths.model_dir, detection_model()));
  QUELVO_TRY_VOID(check_model(paths.model_dir, recognition_model()));
  auto keys = fs::read_file(paths.model_dir / std::string(kKeysFile));
  if (!keys) return fail(ModelLoadError{ModelLoadError::Kind::engine_build, {}, {}});
  std::shared_ptr<BuiltinEngine> e(new BuiltinEngine());
  e->paths_ = paths;
  e->alphabet_ = alphabet_from_keys(*keys);
  auto worker = start_worker(paths);
  if (!worker) {
    log::warn(kLog, "tasks: ocr {}: the model worker did not start: {}", kEngineName, worker.error());
    return fail(ModelLoadError{ModelLoadError::Kind::engine_build, {}, {}});
  }
  e->worker_ = std::move(*worker);
  return e;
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

  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return fail(RecognizeError{RecognizeError::Kind::over_budget, {}});
  auto over = [&] { return std::chrono::steady_clock::now() - start > budget; };
  auto worker_failure = [&](const std::string& what, const std::string& why) -> RecognizeError {
    if (why == "timeout") return RecognizeError{RecognizeError::Kind::over_budget, {}};
    log::warn(kLog, "tasks: ocr {}: {}: {}", kEngineName, what, why);
    return stage(fmt::format("{} (worker fault)", what));
  };

  std::vector<std::vector<tasks::BandLine>> per_band;
  const std::uint32_t w = img.width;
  for (const tasks::Band& band : plan.bands) {
    if (over()) return fail(RecognizeError{RecognizeError::Kind::over_budget, {}});
    if (std::uint64_t(band.start) + band.height > img.height) return fail(stage("band"));
    if (!worker_ || !worker_->alive()) {
      auto restarted = start_worker(paths_);
      if (!restarted) return fail(worker_failure("worker start", restarted.error()));
      worker_ = std::move(*restarted);
    }
    const std::uint8_t* rows = img.pixels.data() + std::size_t(band.start) * w;
    const std::uint32_t bh = band.height;

    // Detection input: the longer side at most 960, both sides multiples of 32.
    double ratio = std::min(1.0, double(kDetMaxSide) / std::max(w, bh));
    auto round32 = [](double v) { return std::max<std::uint32_t>(32, std::uint32_t(std::lround(v / 32.0)) * 32); };
    std::uint32_t dw = round32(w * ratio), dh = round32(bh * ratio);
    std::vector<float> grey = resample(rows, w, 0, 0, w, bh, dw, dh, w, bh);
    Tensor det_in{{1, 3, dh, dw}, std::vector<float>(std::size_t(3) * dw * dh)};
    constexpr float mean[3] = {0.485f, 0.456f, 0.406f}, stdev[3] = {0.229f, 0.224f, 0.225f};
    for (int c = 0; c < 3; ++c)
      for (std::size_t i = 0; i < grey.size(); ++i)
        det_in.data[std::size_t(c) * grey.size() + i] = (grey[i] / 255.f - mean[c]) / stdev[c];
    t.detection_prep_ms += lap();
    auto det = worker_->run("det", det_in, deadline);
    if (!det) return fail(worker_failure("detection", det.error()));
    t.detections.push_back({dw, 1, lap(), det->worker_ms});
    if (det->dims.size() != 4 || det->dims[2] != dh || det->dims[3] != dw) return fail(stage("detection output"));
    auto regions = detection_regions(det->data.data(), dw, dh);
    t.regions_ms += lap();

    std::vector<tasks::BandLine> lines;
    const double sx = double(w) / dw, sy = double(bh) / dh;
    for (const Region& r : regions) {
      if (over()) return fail(RecognizeError{RecognizeError::Kind::over_budget, {}});
      double x0 = r.x0 * sx, y0 = r.y0 * sy, rw = (r.x1 - r.x0) * sx, rh = (r.y1 - r.y0) * sy;
      if (rw < 2 || rh < 2) continue;
      auto cw = static_cast<std::uint32_t>(std::clamp(std::ceil(kRecHeight * rw / rh), 8.0, double(kRecMaxWidth)));
      std::vector<float> crop = resample(rows, w, x0, y0, rw, rh, cw, kRecHeight, w, bh);
      Tensor rec_in{{1, 3, kRecHeight, cw}, std::vector<float>(std::size_t(3) * cw * kRecHeight)};
      for (int c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < crop.size(); ++i) rec_in.data[std::size_t(c) * crop.size() + i] = crop[i] / 127.5f - 1.f;
      t.recognition_prep_ms += lap();
      auto rec = worker_->run("rec", rec_in, deadline);
      if (!rec) return fail(worker_failure("recognition", rec.error()));
      t.recognitions.push_back({cw, 1, lap(), rec->worker_ms});
      if (rec->dims.size() != 3 || rec->dims[1] <= 0) return fail(stage("recognition output"));
      auto steps = static_cast<std::size_t>(rec->dims[1]), classes = static_cast<std::size_t>(rec->dims[2]);
      auto chars = ctc_greedy(rec->data.data(), steps, classes, alphabet_);
      std::string text;
      std::vector<CharBox> boxes;
      const double step_w = rw / double(steps);
      for (const CtcChar& c : chars) {
        text += c.text;
        if (c.text != " ") boxes.push_back({x0 + c.step * step_w, y0, x0 + (c.step + 1) * step_w, y0 + rh});
      }
      if (auto line = ocr_band_line(text, boxes, w, bh)) lines.push_back(std::move(*line));
      t.decoding_ms += lap();
    }
    per_band.push_back(std::move(lines));
  }
  BuiltinReading reading{tasks::ocr_merge_bands(plan, per_band), static_cast<std::uint32_t>(plan.bands.size()),
                         img.width, img.height};
  t.decoding_ms += lap();
  t.total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return reading;
}

BuiltinRecognizer::BuiltinRecognizer(EnginePaths paths, std::string platform_text)
    : paths_(std::move(paths)), platform_(std::move(platform_text)) {}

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
    const char* v = std::getenv(std::string(kThreadCountVariable).c_str());
    log::info(kLog, "tasks: ocr {}: models loaded in {} ms, {}={}", kEngineName,
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
              kThreadCountVariable, v ? std::string(v) : fmt::format("unset (worker threads {})", worker_thread_count()));
  });
  if (!engine_) return fail(tasks::RecognizeFailure::engine_failed);
  auto r = engine_->recognize(bytes, std::chrono::seconds(30));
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
