// Renders two fixtures of known words (ImageMagick, DejaVu Sans, 8-bit RGB
// PNG): four sparse 1080x1920 screenshots of three lines each, and one dense
// 1080x1920 settings page of 31 text lines of mixed sizes and greys. Reads
// each with the built-in engine and with the `tesseract` command and prints
// the time per screenshot of each, their ratio and the words each read back,
// with both at the same thread count (the worker's own by default;
// OMP_THREAD_LIMIT for tesseract), then the built-in engine at its default
// count, then the built-in engine's stages for one reading of each fixture.
//
//   quelvo_bench_ocr_builtin <work dir> [--threads N[,M...]] [--rounds R] [--texts 1]
//
// --threads compares at each of these counts instead; what each engine read
// is printed (--texts 0 leaves it out). The ratios end the printout as
// result lines for scripts/bench.
//
// Exits non-zero when the reference did not run or read nothing, so that a
// runner never reports a ratio against a missing reference.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quelvo/bench/result.h"
#include "quelvo/ocr_builtin/engine.h"
#include "quelvo/platform/process/process.h"
#include "quelvo/platform/process/spawn.h"

namespace fsys = std::filesystem;
namespace ocrb = quelvo::ocr_builtin;
namespace proc = quelvo::platform::process;
using Clock = std::chrono::steady_clock;

namespace {

// One line of text to draw. x and y are the pixel offsets given to ImageMagick's -annotate, so
// with its default gravity y is the baseline, not the top of the letters. fill and text go between
// single quotes in a shell command, so neither may contain a single quote, and -annotate gives
// percent signs and backslashes in the text a meaning of their own.
struct Line {
  int x, y, points;
  const char* fill;
  const char* text;
};

struct Page {
  std::vector<Line> lines;
};

// pages and images run in parallel: images[i] is the rendering of pages[i]. main fills images in
// page order, and compare relies on this to score each reading against the right words.
struct Fixture {
  std::string name;
  std::vector<Page> pages;
  std::vector<fsys::path> images;
};

// Baselines lie 500 pixels apart from 200 down: three lines land at 200, 700 and 1200. A fifth
// would fall at 2200, below the 1920-pixel image.
Page sparse_page(std::vector<const char*> texts) {
  Page p;
  for (std::size_t l = 0; l < texts.size(); ++l) p.lines.push_back({60, 200 + 500 * int(l), 44, "black", texts[l]});
  return p;
}

// A settings screen: a title, section headers, entries with a grey second
// line, and small print, top to bottom.
Page settings_page() {
  const std::vector<std::pair<const char*, const char*>> entries = {
      {"Network and internet", "Mobile data, Wi-Fi and hotspot"},
      {"Connected devices", "Bluetooth, pairing and casting"},
      {"Apps and notifications", "Recent apps, default apps"},
      {"Battery", "82 percent, about 9 hr left"},
      {"Display", "Dark theme, font size, brightness"},
      {"Sound and vibration", "Volume, haptics, Do Not Disturb"},
      {"Storage", "41.3 GB used of 128 GB"},
      {"Privacy", "Permissions, account activity"},
      {"Location", "On, 3 apps have access"},
      {"Security", "Screen lock, fingerprint, face"},
      {"Accounts", "Backup and sync for 2 accounts"},
      {"System", "Languages, gestures, time, backup"},
  };
  Page p;
  // y is the baseline of the next line, moved on after each one. Entries start at 330 under the
  // first header and take 46 + 74 = 120 each, so six end at 1050, the second header takes 70, six
  // more end at 1840, and the small print goes there. Another entry would push it to 1960, off the
  // image.
  int y = 100;
  p.lines.push_back({60, y, 64, "black", "Settings"});
  y += 75;
  p.lines.push_back({60, y, 30, "#555555", "Search settings and help topics"});
  y += 85;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || i == 6) {
      p.lines.push_back({60, y, 34, "#1a4fa0", i == 0 ? "General" : "Device and privacy"});
      y += 70;
    }
    p.lines.push_back({60, y, 42, "black", entries[i].first});
    y += 46;
    p.lines.push_back({60, y, 30, "#606060", entries[i].second});
    y += 74;
  }
  p.lines.push_back({60, y, 26, "#606060", "About phone: model QX-7, version 14.2.1 (build 5120)"});
  return p;
}

// Splits on whitespace only, so punctuation stays with its word: "Mobile data, Wi-Fi" gives
// "Mobile", "data," and "Wi-Fi".
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> words_of(const Page& page) {
  std::vector<std::string> out;
  for (const Line& l : page.lines)
    for (auto& w : words_of(l.text)) out.push_back(std::move(w));
  return out;
}

// Words of the page found in order in `got`.
std::size_t score(const Page& page, const std::string& got) {
  std::vector<std::string> want = words_of(page), have = words_of(got);
  // j is the first word read that is still free to match. It moves only on a hit, so a word the
  // engine missed costs one point and the search for the next starts from the same place. Words
  // must match exactly: "12,50" for "12.50" in a five-word line scores 4.
  std::size_t hit = 0, j = 0;
  for (const auto& w : want)
    for (std::size_t k = j; k < have.size(); ++k)
      if (have[k] == w) {
        ++hit;
        // Steps past the matched word so that it cannot count twice. A match far ahead also gives
        // up everything between, so a score can be lower than the longest common run of words in
        // order.
        j = k + 1;
        break;
      }
  return hit;
}

// A file that cannot be opened gives an empty string, not an error. For tesseract's output that
// leads to a score of 0, which compare treats as a failed reference.
std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// {4, 1, 3, 2} gives 2.5. An empty list gives 0, which is what compare's second timing becomes
// when there is no reference.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Builds one convert command that draws every line on a white canvas. -pointsize and -fill are
// settings that hold until changed, so each line's pair has to stand before its own -annotate. A
// missing convert shows up as a nonzero status from the shell, hence false.
bool render(const Page& page, const fsys::path& out) {
  std::string cmd = "convert -size 1080x1920 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  for (const Line& l : page.lines)
    cmd += fmt::format(" -pointsize {} -fill '{}' -annotate +{}+{} '{}'", l.points, l.fill, l.x, l.y, l.text);
  // 8-bit RGB, as screenshots are stored.
  cmd += " -depth 8 PNG24:" + out.string();
  return std::system(cmd.c_str()) == 0;
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  // The first match in PATH order wins, as in a shell, and an empty entry stands for the current
  // directory.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fsys::path candidate = fsys::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// out_base carries no extension because tesseract adds ".txt" itself. All runs share this one
// output name, so they must not overlap.
struct Reference {
  std::string exe;
  fsys::path out_base;
};

// One `tesseract` run with OpenMP held to `threads`; the text, or why not.
std::optional<std::string> tesseract_read(const Reference& ref, const fsys::path& image, unsigned threads,
                                          std::string& why) {
  proc::SpawnRequest req;
  req.exe = ref.exe;
  req.argv = {ref.exe, image.string(), ref.out_base.string()};
  for (std::string& e : proc::current_environment())
    if (!e.starts_with("OMP_THREAD_LIMIT=") && !e.starts_with("OMP_NUM_THREADS=")) req.env.push_back(std::move(e));
  // The inherited OpenMP limits were dropped in the loop above, so this entry is the only one that
  // sets a thread count.
  req.env.push_back(fmt::format("OMP_THREAD_LIMIT={}", threads));
  // Removes the previous run's text. Otherwise a run that exits with 0 but writes nothing would be
  // scored on the last image's words.
  fsys::remove(fsys::path(ref.out_base.string() + ".txt"));
  auto child = proc::spawn(req);
  if (!child) {
    why = "could not be started: " + child.error().message();
    return std::nullopt;
  }
  auto status = child->wait();
  if (!status || *status != proc::ExitStatus::exited(0)) {
    why = status ? fmt::format("ended with {} {}", status->kind == proc::ExitStatus::Kind::exited ? "code" : "signal",
                               status->value)
                 : "could not be waited for";
    return std::nullopt;
  }
  return slurp(ref.out_base.string() + ".txt");
}

// The newline after each line keeps its last word apart from the next line's first when words_of
// splits the text.
std::string text_of(const ocrb::BuiltinReading& r) {
  std::string text;
  for (const auto& l : r.lines) text += l.text + "\n";
  return text;
}

// The built-in engine with the worker at `threads` (0: its default count).
// The bench is single-threaded here, so changing the variable is safe.
std::shared_ptr<ocrb::BuiltinEngine> make_engine(unsigned threads, const std::optional<std::string>& inherited) {
  // The variable stays as set here until the next call, so a call with 0 has to undo earlier ones:
  // it puts back the value the process started with, or removes the variable if there was none.
  const std::string var(ocrb::kThreadCountVariable);
  if (threads > 0)
    setenv(var.c_str(), std::to_string(threads).c_str(), 1);
  else if (inherited)
    setenv(var.c_str(), inherited->c_str(), 1);
  else
    unsetenv(var.c_str());
  ocrb::EnginePaths paths{QUELVO_OCR_MODEL_DIR, QUELVO_OCR_WORKER, QUELVO_OCR_NODE, {}, {}};
  auto engine = ocrb::BuiltinEngine::create(paths);
  if (!engine) {
    fmt::print(stderr, "the built-in engine did not start: {}\n", engine.error().message());
    std::exit(1);
  }
  return *engine;
}

bool g_show_texts = true;

struct Timing {
  double ms = 0;  // per screenshot: the median of the rounds, averaged over pages
  // Summed over the fixture's pages from the first round only, so it compares with the fixture's
  // word total whatever the number of rounds.
  std::size_t words = 0;
};

// One reading of every page by each engine in turn per round, so that both
// see the same load on the machine; `ref` null times the built-in engine only.
std::pair<Timing, Timing> compare(ocrb::BuiltinEngine& engine, const Reference* ref, const Fixture& f,
                                  unsigned threads, int rounds) {
  Timing ours, theirs;
  for (std::size_t i = 0; i < f.images.size(); ++i) {
    // Read once, outside the timed part: the built-in engine's time does not include loading the
    // PNG from disk.
    std::string bytes = slurp(f.images[i]);
    (void)engine.recognize(bytes, std::chrono::seconds(120));  // the runtime's first-run costs for these sizes
    std::vector<double> ours_ms, theirs_ms;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      auto reading = engine.recognize(bytes, std::chrono::seconds(120));
      // The time is taken before the result is looked at, so scoring and printing are not counted.
      ours_ms.push_back(ms_since(t0));
      if (!reading) {
        fmt::print(stderr, "the built-in engine failed on {}: {}\n", f.images[i].string(), reading.error().message());
        std::exit(1);
      }
      if (r == 0) ours.words += score(f.pages[i], text_of(*reading));
      if (r == 0 && g_show_texts) fmt::print("--- built-in, {}:\n{}", f.images[i].filename().string(), text_of(*reading));
      if (!ref) continue;
      std::string why;
      // Reuses t0 for the reference. Its time covers starting the process, its own reading of the
      // PNG and writing of the text, and reading that text back.
      t0 = Clock::now();
      auto text = tesseract_read(*ref, f.images[i], threads, why);
      theirs_ms.push_back(ms_since(t0));
      if (!text) {
        fmt::print(stderr, "the reference did not run: tesseract {} on {}\n", why, f.images[i].string());
        std::exit(2);
      }
      // Later rounds add only a time, though a run that fails in any round still ends the program
      // above.
      if (r > 0) continue;
      if (g_show_texts) fmt::print("--- tesseract, {}:\n{}", f.images[i].filename().string(), *text);
      std::size_t words = score(f.pages[i], *text);
      // A ratio against an engine that read nothing would say nothing about speed, so this ends
      // with 2, the code for reference failures; failures of the built-in engine end with 1.
      if (words == 0) {
        fmt::print(stderr, "the reference read nothing: tesseract found none of the words of {}\n",
                   f.images[i].string());
        std::exit(2);
      }
      theirs.words += words;
    }
    // Adds each page's median divided by the page count: medians of 100, 120, 110 and 90 ms give
    // 105.
    ours.ms += median(ours_ms) / double(f.images.size());
    theirs.ms += median(theirs_ms) / double(f.images.size());
  }
  return {ours, theirs};
}

// Profiles only the first image of the fixture, so images must not be empty.
void print_profile(ocrb::BuiltinEngine& engine, const Fixture& f) {
  std::string bytes = slurp(f.images.front());
  ocrb::StageTimes t;
  // The second reading, so that the runtime's first-run costs are not counted.
  for (int i = 0; i < 2; ++i) (void)engine.recognize(bytes, std::chrono::seconds(120), &t);
  // detection_ms and recognition_ms already contain their inference times, so those are not added
  // again. The rows below split each into inference and the remainder, and "other" is what the
  // total has beyond this sum.
  const double named = t.decode_ms + t.detection_prep_ms + t.detection_ms + t.regions_ms + t.recognition_prep_ms +
                       t.recognition_ms + t.decoding_ms;
  // Each recognition run handles a batch of lines, so batches of 6, 6 and 3 count as 15.
  std::size_t images = 0;
  for (const auto& r : t.recognitions) images += r.batch;
  fmt::print("\nstages of one reading, {} ({}):\n", f.name, f.images.front().filename().string());
  auto row = [](std::string_view name, double ms) { fmt::print("  {:<36} {:8.1f} ms\n", name, ms); };
  row("decode", t.decode_ms);
  row("detection pre-processing", t.detection_prep_ms);
  row(fmt::format("detection transfer ({} runs)", t.detections.size()), t.detection_ms - t.detection_inference_ms);
  row("detection inference", t.detection_inference_ms);
  row("region extraction", t.regions_ms);
  row("recognition pre-processing", t.recognition_prep_ms);
  row("recognition transfer", t.recognition_ms - t.recognition_inference_ms);
  row(fmt::format("recognition inference ({} lines)", images), t.recognition_inference_ms);
  row("decoding and merging", t.decoding_ms);
  row("other", t.total_ms - named);
  row("total", t.total_ms);
  fmt::print("  detection runs (width: ms in the runtime):");
  for (const auto& r : t.detections) fmt::print(" {}: {:.1f}", r.width, r.inference_ms);
  fmt::print("\n  recognition runs (width x lines: ms in the runtime):");
  for (const auto& r : t.recognitions) fmt::print(" {}x{}: {:.1f}", r.width, r.batch, r.inference_ms);
  fmt::print("\n");
}

// Takes one item up to each comma: "2,4" yields 2, then 4. An empty text yields an empty list, for
// which main falls back to the default count.
std::vector<unsigned> parse_counts(std::string_view text) {
  std::vector<unsigned> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    // from_chars stops at the first character it cannot use, so the end check is what rejects
    // "4x". An empty item, as in "2,,4", and a number too large for unsigned fail through ec.
    if (ec != std::errc() || end != item.data() + item.size() || n == 0) {
      fmt::print(stderr, "--threads takes positive counts separated by commas\n");
      std::exit(1);
    }
    out.push_back(n);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fsys::path dir = argc > 1 ? fsys::path(argv[1]) / "images" : fsys::temp_directory_path() / "quelvo-bench-ocr";
  int rounds = 3;
  std::vector<unsigned> counts;
  // Options come in name and value pairs from the second argument on, so the work directory must
  // be given before any of them.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view opt = argv[i];
    if (opt == "--threads") {
      counts = parse_counts(argv[i + 1]);
    } else if (opt == "--texts") {
      g_show_texts = std::string_view(argv[i + 1]) == "1";
    } else if (opt == "--rounds") {
      // atoi gives 0 for text that is not a number, and the max turns that and negative values
      // into one round.
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else {
      fmt::print(stderr, "unknown option {}\n", opt);
      return 1;
    }
  }
  const char* inherited_env = std::getenv(std::string(ocrb::kThreadCountVariable).c_str());
  // Copied into a string before make_engine first calls setenv, which may invalidate the pointer
  // from getenv.
  const std::optional<std::string> inherited =
      inherited_env ? std::optional<std::string>(inherited_env) : std::nullopt;
  const unsigned default_count = ocrb::worker_thread_count();
  if (counts.empty()) counts = {default_count};

  // Looked up before any rendering or engine start, so a machine without the reference fails at
  // once.
  auto exe = find_program("tesseract");
  if (!exe) {
    fmt::print(stderr, "the reference did not run: no `tesseract` command on PATH (Debian: tesseract-ocr)\n");
    return 2;
  }
  fsys::create_directories(dir);
  const Reference ref{*exe, dir / "tesseract-out"};

  std::vector<Fixture> fixtures(2);
  fixtures[0].name = "sparse";
  fixtures[0].pages = {
      sparse_page({"Morning walk along the harbour", "Seventeen lanterns glow tonight", "Order 4821 shipped to Oslo"}),
      sparse_page({"Profile settings and privacy", "Followers 1,204 Following 87", "Posted 3 hours ago"}),
      sparse_page({"Quiet river under the bridge", "Reply to comment from Anna", "Price 12.50 EUR per ticket"}),
      sparse_page({"Weekly summary for the team", "Next meeting on Thursday", "Download the full report"}),
  };
  fixtures[1].name = "dense";
  fixtures[1].pages = {settings_page()};
  for (Fixture& f : fixtures)
    for (std::size_t i = 0; i < f.pages.size(); ++i) {
      // Names come from fixture and page index: sparse0.png to sparse3.png, then dense0.png. A
      // later run in the same directory overwrites them.
      fsys::path out = dir / fmt::format("{}{}.png", f.name, i);
      if (!render(f.pages[i], out)) {
        fmt::print(stderr, "rendering needs ImageMagick's convert\n");
        return 1;
      }
      f.images.push_back(out);
    }

  // The denominator of the words columns, split by the same words_of as score; the four sparse
  // pages hold 14 + 12 + 15 + 13 = 54.
  auto words_total = [](const Fixture& f) {
    std::size_t n = 0;
    for (const Page& p : f.pages) n += words_of(p).size();
    return n;
  };

  fmt::print("per 1080x1920 screenshot, median of {} rounds\n", rounds);
  fmt::print("{:<8} {:>7}  {:>12} {:>9}  {:>12} {:>9}  {:>6}\n", "fixture", "threads", "built-in ms", "words",
             "tesseract ms", "words", "ratio");
  struct Figure {
    std::string figure, reference;
    double ratio;
  };
  // Kept until the end so that the result lines come after all tables and printed texts.
  std::vector<Figure> results;
  for (unsigned n : counts) {
    // A new engine for each count, since the thread count reaches the worker through the
    // environment variable set in make_engine.
    auto engine = make_engine(n, inherited);
    for (const Fixture& f : fixtures) {
      auto [ours, theirs] = compare(*engine, &ref, f, n, rounds);
      const std::size_t total = words_total(f);
      fmt::print("{:<8} {:>7}  {:>12.1f} {:>9}  {:>12.1f} {:>9}  {:>6.2f}\n", f.name, n, ours.ms,
                 fmt::format("{}/{}", ours.words, total), theirs.ms, fmt::format("{}/{}", theirs.words, total),
                 ours.ms / theirs.ms);
      results.push_back({fmt::format("ocr_builtin {} screenshot at {} threads, words {}/{} against {}/{} (time)", f.name,
                                     n, ours.words, total, theirs.words, total),
                         fmt::format("tesseract command, OMP_THREAD_LIMIT={}", n), ours.ms / theirs.ms});
    }
  }

  auto engine = make_engine(0, inherited);
  fmt::print("\nbuilt-in engine at its default count ({} threads{}):\n", default_count,
             inherited ? fmt::format(", {}={}", ocrb::kThreadCountVariable, *inherited) : std::string());
  for (const Fixture& f : fixtures) {
    // With no reference the thread argument goes unused and the second timing is empty, so only
    // the first is kept.
    Timing ours = compare(*engine, nullptr, f, 0, rounds).first;
    fmt::print("{:<8} {:>12.1f} ms  words {}/{}\n", f.name, ours.ms, ours.words, words_total(f));
  }
  for (const Fixture& f : fixtures) print_profile(*engine, f);
  fmt::print("\n");
  // Pushes out what stdio still buffers, so that the tables come before the result lines however
  // print_result writes them.
  std::fflush(stdout);
  for (const Figure& r : results) quelvo::bench::print_result(r.figure, r.reference, r.ratio, "<= 1.0");
  return 0;
}
