/*
 * Reads the text in an encoded image with Tesseract and returns its lines with their positions and
 * the language used. WindowsRecognizer::recognize matches the requested languages to the installed
 * ones and passes them to ocr_windows_recognize. That decodes the image, picks an engine, puts the
 * pixels on white, scales them if the band plan asks for it, turns them gray, and reads band after
 * band before merging the lines. Engines are cached per thread and must be used on the thread that
 * got them. Failures travel as WindowsOcrError until recognize maps them to the interface's own
 * kinds.
 */
#include "quelvo/ocr_windows/engine.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "quelvo/base/log.h"
#include "quelvo/tasks/image.h"
#include "quelvo/tasks/text.h"

namespace quelvo::ocr_windows {
namespace {

constexpr std::string_view kLog = "quelvo_app_ui_lib::commands::tasks::ocr::windows";

// Several tags may share a code, so row order matters: "nor" gives back "no" and not "nb", and
// "chi_sim" gives "zh-Hans" because that row stands before "zh".
struct CodePair {
  std::string_view tag;
  std::string_view code;
};
// Primary subtags to Tesseract's codes; the first row of a code gives its tag back.
constexpr CodePair kCodes[] = {
    {"af", "afr"}, {"ar", "ara"}, {"bg", "bul"}, {"ca", "cat"}, {"cs", "ces"}, {"da", "dan"},
    {"de", "deu"}, {"el", "ell"}, {"en", "eng"}, {"es", "spa"}, {"et", "est"}, {"fi", "fin"},
    {"fr", "fra"}, {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"}, {"id", "ind"},
    {"it", "ita"}, {"ja", "jpn"}, {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"nl", "nld"},
    {"no", "nor"}, {"nb", "nor"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"},
    {"sk", "slk"}, {"sl", "slv"}, {"sr", "srp"}, {"sv", "swe"}, {"th", "tha"}, {"tr", "tur"},
    {"uk", "ukr"}, {"vi", "vie"}, {"zh-Hans", "chi_sim"}, {"zh-Hant", "chi_tra"}, {"zh", "chi_sim"},
};

// Brings tags to one spelling for comparison: "zh_Hans" and "zh-Hans" both become "zh-hans".
std::string norm(std::string_view t) {
  std::string s = tasks::ascii_lower(t);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

WindowsOcrError kind(WindowsOcrError::Kind k) { return WindowsOcrError{k, {}, 0}; }
WindowsOcrError call_failed(std::string call, std::uint32_t code) {
  return WindowsOcrError{WindowsOcrError::Kind::call_failed, std::move(call), code};
}

// One engine per reading thread and language: TessBaseAPI is not safe to
// share, and making one costs a model load.
tesseract::TessBaseAPI* engine_for(const std::string& datapath, const std::string& code) {
  // The map owns the engines until the thread ends; callers get a borrowed pointer and must not
  // delete it or hand it to another thread.
  thread_local std::map<std::string, std::unique_ptr<tesseract::TessBaseAPI>> engines;
  std::string key = datapath + "\n" + code;
  if (auto it = engines.find(key); it != engines.end()) return it->second.get();
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // A failed Init leaves nothing in the map, so a later call for the same language tries again.
  if (api->Init(datapath.c_str(), code.c_str(), tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
  api->SetVariable("debug_file", "/dev/null");
  // Raw pixels carry no resolution; giving one keeps Tesseract from having to estimate it from the
  // image.
  api->SetVariable("user_defined_dpi", "96");
  api->SetPageSegMode(tesseract::PSM_AUTO);
  return engines.emplace(key, std::move(api)).first->second.get();
}

// An engine borrowed from this thread's cache, with the tag to report for it.
struct Picked {
  tesseract::TessBaseAPI* api = nullptr;
  std::string tag;
};

// The user's profile language, read from the locale variables (never set here).
std::optional<std::string> profile_language() {
  // The first variable that is not empty decides. LANG is not consulted when LC_ALL is "C.UTF-8":
  // that cuts to "C", which names no language.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string_view s(v);
    // Drops the encoding, so "en_US.UTF-8" becomes "en_US". Without a dot, find gives npos and min
    // keeps the whole string.
    s = s.substr(0, std::min(s.find('.'), s.size()));
    if (s == "C" || s == "POSIX") return std::nullopt;
    return std::string(s);
  }
  return std::nullopt;
}

// Tries the candidates in order, then the locale's language, then "en-US", then each installed
// language; the first one that is installed and loads wins. When the data folder cannot be listed,
// each try fails and the result is no_language.
Result<Picked, WindowsOcrError> pick_language(const std::vector<std::string>& candidates, const std::string& datapath) {
  auto available = ocr_windows_languages(datapath);
  // Compares by code and not by tag, so "nb" matches an installed "no": both mean "nor". The tag
  // reported is then "no", the first row of that code.
  auto try_tag = [&](const std::string& tag) -> std::optional<Picked> {
    auto code = tesseract_code(tag);
    if (!code) return std::nullopt;
    // Only installed data makes an engine, as on Windows.
    if (!available || std::none_of(available->begin(), available->end(),
                                   [&](const std::string& a) { return tesseract_code(a) == code; }))
      return std::nullopt;
    // The code came from the table, so tag_for_code has a tag for it and the dereference holds.
    if (auto* api = engine_for(datapath, *code)) return Picked{api, *tag_for_code(*code)};
    return std::nullopt;
  };
  for (const std::string& c : candidates)
    if (auto p = try_tag(c)) return *p;
  if (auto profile = profile_language())
    if (auto p = try_tag(*profile)) return *p;
  if (auto p = try_tag("en-US")) return *p;
  if (available)
    for (const std::string& a : *available)
      if (auto p = try_tag(a)) return *p;
  return fail(kind(WindowsOcrError::Kind::no_language));
}

// Walks the page word by word, gathering word boxes until the next text line begins. The boxes are
// in pixels of the image last set, here one band.
std::vector<tasks::BandLine> read_lines(tesseract::TessBaseAPI& api) {
  std::vector<tasks::BandLine> out;
  // The iterator is ours to delete and points into the engine's results, so it must be gone before
  // Clear or the next SetImage.
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return out;
  std::string text;
  std::vector<WordRect> words;
  // Closes the line gathered so far. One without text or without a usable box is dropped, which
  // also covers the first call, when nothing has been gathered.
  auto flush = [&] {
    if (auto box = ocr_line_box(words); box && !text.empty())
      out.push_back({text, box->x, box->y, box->width, box->height});
    text.clear();
    words.clear();
  };
  do {
    // In a do-while loop, continue goes to the condition, so Next still moves on.
    if (it->Empty(tesseract::RIL_WORD)) continue;
    if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
      flush();
      // The engine hands over a new[] array that the caller must free, hence the char[] pointer.
      std::unique_ptr<char[]> t(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      text = t ? std::string(tasks::trim_unicode(t.get())) : std::string();
    }
    // Tesseract gives edges, a WordRect wants sizes: edges 10, 20, 110, 50 become x 10, y 20,
    // width 100, height 30.
    int l = 0, t = 0, r = 0, b = 0;
    if (it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b))
      words.push_back({float(l), float(t), float(r - l), float(b - t)});
  } while (it->Next(tesseract::RIL_WORD));
  // No further line start follows the last line, so without this call it would be lost.
  flush();
  return out;
}

}  // namespace

std::string WindowsOcrError::message() const {
  switch (kind) {
    case Kind::unopenable:
      return "the image could not be opened";
    case Kind::too_large:
      return "the image is past the size ceiling";
    case Kind::no_language:
      return "no OCR language on this machine makes an engine";
    case Kind::call_failed:
      break;
  }
  // The code is padded to eight digits: a folder listing that failed with 2 ends in "(HRESULT
  // 0x00000002)".
  return fmt::format("{} failed (HRESULT 0x{:08X})", call, code);
}

std::string tessdata_dir() {
  // A variable set to the empty string counts as unset.
  if (const char* p = std::getenv("TESSDATA_PREFIX"); p && *p) return p;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

// The whole tag is tried before its primary subtag, so "zh_Hant" finds "chi_tra"; by "zh" alone it
// would get "chi_sim". "en-US" has no row of its own and falls to "en".
std::optional<std::string> tesseract_code(std::string_view tag) {
  std::string n = norm(tag);
  for (const CodePair& c : kCodes)
    if (norm(c.tag) == n) return std::string(c.code);
  std::string primary = tasks::lang_primary(tag);
  for (const CodePair& c : kCodes)
    if (c.tag == primary) return std::string(c.code);
  return std::nullopt;
}

std::optional<std::string> tag_for_code(std::string_view code) {
  for (const CodePair& c : kCodes)
    if (c.code == code) return std::string(c.tag);
  return std::nullopt;
}

Result<std::vector<std::string>, WindowsOcrError> ocr_windows_languages(const std::string& datapath) {
  std::error_code ec;
  std::vector<std::string> codes;
  // With the error_code forms, a folder that cannot be opened or read ends the loop instead of
  // throwing. The check after the loop turns it into a failure, so a partial list is not returned.
  for (std::filesystem::directory_iterator it(datapath, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() == ".traineddata") codes.push_back(p.stem().string());
  }
  if (ec) return fail(call_failed("AvailableRecognizerLanguages", static_cast<std::uint32_t>(ec.value())));
  // A folder is listed in no fixed order; sorting keeps the result, and with it pick_language's
  // last resort, the same from run to run. Codes chi_sim, deu, eng give the tags zh-Hans, de, en.
  std::sort(codes.begin(), codes.end());
  std::vector<std::string> tags;
  for (const std::string& c : codes)
    if (auto t = tag_for_code(c); t && std::find(tags.begin(), tags.end(), *t) == tags.end()) tags.push_back(*t);
  return tags;
}

// Answers in the spelling of available, not of the request. With "de" and "en" installed, a
// request for en-US, en-GB, de_DE gives en, de: the second English finds "en" already there.
std::vector<std::string> ocr_windows_match_languages(const std::vector<std::string>& requested,
                                                     const std::vector<std::string>& available) {
  std::vector<std::string> out;
  for (const std::string& r : requested) {
    auto it = std::find_if(available.begin(), available.end(), [&](const std::string& a) { return norm(a) == norm(r); });
    if (it == available.end())
      it = std::find_if(available.begin(), available.end(),
                        [&](const std::string& a) { return tasks::lang_primary(a) == tasks::lang_primary(r); });
    if (it != available.end() && std::find(out.begin(), out.end(), *it) == out.end()) out.push_back(*it);
  }
  return out;
}

// Tracks the right and bottom edges in x1 and y1 and turns them into a size at the end. Words at
// (10, 5) sized 20x10 and (40, 3) sized 15x14 give x 10, y 3, width 45, height 14.
std::optional<LineBox> ocr_line_box(const std::vector<WordRect>& words) {
  std::optional<LineBox> box;
  double x1 = 0, y1 = 0;
  for (const WordRect& w : words) {
    double x = w.x, y = w.y, wd = w.width, ht = w.height;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(wd) || !std::isfinite(ht) || wd < 0 || ht < 0)
      continue;
    // The first usable word sets the box; starting from zeros would stretch it to the image's
    // corner.
    if (!box) {
      box = LineBox{x, y, 0, 0};
      x1 = x + wd, y1 = y + ht;
      continue;
    }
    box->x = std::min(box->x, x);
    box->y = std::min(box->y, y);
    x1 = std::max(x1, x + wd);
    y1 = std::max(y1, y + ht);
  }
  if (box) {
    box->width = x1 - box->x;
    box->height = y1 - box->y;
  }
  return box;
}

// The colours are already multiplied by alpha, so white adds just its share, 255 - a: a value of
// 100 at alpha 128 becomes 227. The cap at 255 catches a colour larger than its alpha, which would
// otherwise wrap.
void ocr_bgra_flatten(std::span<std::uint8_t> p) {
  for (std::size_t i = 0; i + 3 < p.size(); i += 4) {
    unsigned a = p[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) p[i + c] = std::uint8_t(std::min(255u, p[i + c] + (255 - a)));
    p[i + 3] = 255;
  }
}

std::optional<std::vector<std::uint8_t>> ocr_bgra_scale(std::span<const std::uint8_t> src, std::uint32_t w,
                                                        std::uint32_t h, std::uint32_t w2, std::uint32_t h2) {
  const std::uint64_t pixels = std::uint64_t(w) * h;
  // The bound on pixels keeps pixels * 4 from wrapping, so the size comparison can be relied on.
  if (pixels >= (std::uint64_t(1) << 62) || src.size() != pixels * 4 || w2 == 0 || w2 > w || h2 == 0 || h2 > h)
    return std::nullopt;
  // Gives the source range [a, b) for output index i. Shrinking 10 to 4 gives 0-2, 2-5, 5-7 and
  // 7-10: neighbours share an edge, so no source pixel is skipped or counted twice. The max keeps
  // a range from being empty, which would divide by zero below.
  auto span = [](std::uint64_t i, std::uint64_t n, std::uint64_t n2) {
    std::uint64_t a = i * n / n2;
    return std::pair{a, std::max((i + 1) * n / n2, a + 1)};
  };
  std::vector<std::uint8_t> out(std::size_t(w2) * h2 * 4);
  for (std::uint32_t j = 0; j < h2; ++j) {
    auto [y0, y1] = span(j, h, h2);
    for (std::uint32_t i = 0; i < w2; ++i) {
      auto [x0, x1] = span(i, w, w2);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint64_t y = y0; y < y1; ++y)
        for (std::uint64_t x = x0; x < x1; ++x)
          for (int c = 0; c < 4; ++c) sum[c] += src[(y * w + x) * 4 + std::size_t(c)];
      std::uint64_t n = (y1 - y0) * (x1 - x0);
      // Adding n / 2 rounds to the nearest value: a sum of 7 over 4 pixels gives 2, not 1.
      for (int c = 0; c < 4; ++c) out[(std::size_t(j) * w2 + i) * 4 + std::size_t(c)] = std::uint8_t((sum[c] + n / 2) / n);
    }
  }
  return out;
}

Result<WindowsReading, WindowsOcrError> ocr_windows_recognize(std::string_view bytes,
                                                              const std::vector<std::string>& candidates,
                                                              const std::string& datapath) {
  auto decoded = tasks::decode_image(bytes);
  if (!decoded)
    return fail(kind(decoded.error() == tasks::ImageFailure::too_large ? WindowsOcrError::Kind::too_large
                                                                      : WindowsOcrError::Kind::unopenable));
  const std::uint32_t w = decoded->width, h = decoded->height;
  // Comes after decoding, so a bad image is reported as such and does not cost a model load.
  Picked engine = QUELVO_TRY(pick_language(candidates, datapath));

  // Premultiplied BGRA, as the Windows decoder hands it over.
  std::vector<std::uint8_t> bgra(decoded->rgba.size());
  // Swaps red and blue and multiplies by alpha, with 127 added for rounding: 200 at alpha 128
  // gives 100.
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    unsigned a = decoded->rgba[i + 3];
    bgra[i] = std::uint8_t((decoded->rgba[i + 2] * a + 127) / 255);
    bgra[i + 1] = std::uint8_t((decoded->rgba[i + 1] * a + 127) / 255);
    bgra[i + 2] = std::uint8_t((decoded->rgba[i] * a + 127) / 255);
    bgra[i + 3] = std::uint8_t(a);
  }
  decoded->rgba = {};
  // The gray image below has no alpha. A fully transparent pixel is 0 in each colour by now and
  // would read as black; here it becomes white.
  ocr_bgra_flatten(bgra);

  // The plan gives the size to scale to and the bands, whose start and height count rows of the
  // scaled image.
  tasks::BandPlan plan = tasks::ocr_plan_bands(w, h, kImageLimit);
  WindowsReading reading;
  reading.width = w;
  reading.height = h;
  if (plan.scaled_width != w || plan.scaled_height != h) {
    auto scaled = ocr_bgra_scale(bgra, w, h, plan.scaled_width, plan.scaled_height);
    if (!scaled) return fail(call_failed("scale", 0));
    bgra = std::move(*scaled);
    reading.scaled = true;
  }
  const std::uint32_t sw = plan.scaled_width;
  std::vector<std::uint8_t> gray(bgra.size() / 4);
  // The weights for blue, green and red add up to 1000, so white stays 255; the 500 rounds to the
  // nearest value.
  for (std::size_t i = 0; i < gray.size(); ++i)
    gray[i] = std::uint8_t((114u * bgra[i * 4] + 587u * bgra[i * 4 + 1] + 299u * bgra[i * 4 + 2] + 500u) / 1000u);

  std::vector<std::vector<tasks::BandLine>> per_band;
  for (const tasks::Band& band : plan.bands) {
    // Checks that the band's rows lie inside the gray image before a pointer into it is formed.
    if (std::uint64_t(band.start + band.height) * sw > gray.size()) return fail(call_failed("band", 0));
    // Each band is a window on the gray buffer: one byte a pixel, and sw bytes from one row to the
    // next.
    engine.api->SetImage(gray.data() + std::size_t(band.start) * sw, int(sw), int(band.height), 1, int(sw));
    if (engine.api->Recognize(nullptr) != 0) return fail(call_failed("TessBaseAPI::Recognize", 0xFFFFFFFFu));
    // Must come before Clear, which frees the results; read_lines returns copies. A band without
    // text still adds an empty entry, so per_band[i] belongs to plan.bands[i].
    per_band.push_back(read_lines(*engine.api));
    // Drops the image and results but keeps the loaded model, as the engine stays in the thread's
    // cache.
    engine.api->Clear();
  }
  reading.lines = tasks::ocr_merge_bands(plan, per_band);
  reading.language = engine.tag;
  reading.bands = static_cast<std::uint32_t>(plan.bands.size());
  return reading;
}

// The default data folder is looked up when the object is made, so a later change to
// TESSDATA_PREFIX does not reach it.
WindowsRecognizer::WindowsRecognizer(std::string platform_text, std::string datapath)
    : platform_(std::move(platform_text)), datapath_(std::move(datapath)) {}

Result<tasks::EngineReading, tasks::RecognizeFailure> WindowsRecognizer::recognize(
    std::string_view bytes, const std::vector<std::string>& langs) const {
  // A folder that cannot be listed counts as no languages here; the reading then fails with
  // no_language, which callers see as engine_failed.
  auto available = ocr_windows_languages(datapath_);
  auto candidates = ocr_windows_match_languages(langs, available ? *available : std::vector<std::string>{});
  auto r = ocr_windows_recognize(bytes, candidates, datapath_);
  if (!r) {
    switch (r.error().kind) {
      case WindowsOcrError::Kind::unopenable:
        return fail(tasks::RecognizeFailure::unopenable);
      case WindowsOcrError::Kind::too_large:
        return fail(tasks::RecognizeFailure::too_large);
      // no_language and call_failed both become engine_failed, so the log line is where the cause
      // can still be told.
      default:
        log::warn(kLog, "tasks: ocr {}: {}", kEngineName, r.error().message());
        return fail(tasks::RecognizeFailure::engine_failed);
    }
  }
  if (r->scaled || r->bands > 1)
    log::info(kLog, "tasks: ocr {}: {}x{} px past the engine's limit — read {}in {} band(s)", kEngineName, r->width,
              r->height, r->scaled ? "scaled down, " : "", r->bands);
  tasks::EngineReading out;
  out.lines = tasks::text_lines_from(r->lines);
  // Names the one language the engine read with, which may be none of those requested when a
  // fallback was used.
  out.langs = {r->language};
  out.width = r->width;
  out.height = r->height;
  return out;
}

}  // namespace quelvo::ocr_windows
