// Renders a fixed set of 1080x1920 screenshots of known words (ImageMagick,
// DejaVu Sans), reads each with the built-in engine and with the `tesseract`
// command, and prints the time per screenshot of each, their ratio, and the
// share of words each read back exactly.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "quelvo/ocr_builtin/engine.h"

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::vector<std::string>> kPages = {
    {"Morning walk along the harbour", "Seventeen lanterns glow tonight", "Order 4821 shipped to Oslo"},
    {"Profile settings and privacy", "Followers 1,204 Following 87", "Posted 3 hours ago"},
    {"Quiet river under the bridge", "Reply to comment from Anna", "Price 12.50 EUR per ticket"},
    {"Weekly summary for the team", "Next meeting on Thursday", "Download the full report"},
};

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Words of `expected` found in order in `got`.
std::pair<std::size_t, std::size_t> score(const std::vector<std::string>& expected_lines, const std::string& got) {
  std::vector<std::string> want, have = words_of(got);
  for (const auto& l : expected_lines)
    for (auto& w : words_of(l)) want.push_back(w);
  std::size_t hit = 0, j = 0;
  for (const auto& w : want)
    for (std::size_t k = j; k < have.size(); ++k)
      if (have[k] == w) {
        ++hit;
        j = k + 1;
        break;
      }
  return {hit, want.size()};
}

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
  fsys::path dir = argc > 1 ? fsys::path(argv[1]) / "images" : fsys::temp_directory_path() / "quelvo-bench-ocr";
  fsys::create_directories(dir);
  std::vector<fsys::path> images;
  for (std::size_t i = 0; i < kPages.size(); ++i) {
    std::string cmd = "convert -size 1080x1920 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "
                      "-pointsize 44 -fill black";
    for (std::size_t l = 0; l < kPages[i].size(); ++l)
      cmd += " -annotate +60+" + std::to_string(200 + 500 * l) + " '" + kPages[i][l] + "'";
    fsys::path out = dir / ("page" + std::to_string(i) + ".png");
    cmd += " " + out.string();
    if (std::system(cmd.c_str()) != 0) {
      std::cerr << "rendering needs ImageMagick's convert\n";
      return 1;
    }
    images.push_back(out);
  }

  quelvo::ocr_builtin::EnginePaths paths{QUELVO_OCR_MODEL_DIR, QUELVO_OCR_WORKER, QUELVO_OCR_NODE, {}};
  auto engine = quelvo::ocr_builtin::BuiltinEngine::create(paths);
  if (!engine) {
    std::cerr << engine.error().message() << "\n";
    return 1;
  }
  const int rounds = 3;
  double ours_ms = 0, tess_ms = 0;
  std::size_t ours_hit = 0, tess_hit = 0, total = 0;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < images.size(); ++i) {
      std::string bytes = slurp(images[i]);
      auto t0 = Clock::now();
      auto r = (*engine)->recognize(bytes, std::chrono::seconds(120));
      ours_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::string text;
      if (r)
        for (const auto& l : r->lines) text += l.text + "\n";
      auto t1 = Clock::now();
      std::string cmd = "tesseract " + images[i].string() + " " + (dir / "out").string() + " >/dev/null 2>&1";
      int rc = std::system(cmd.c_str());
      tess_ms += std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
      std::string tess = rc == 0 ? slurp(dir / "out.txt") : std::string();
      if (round == 0) {
        auto [a, n] = score(kPages[i], text);
        auto [b, m] = score(kPages[i], tess);
        ours_hit += a, tess_hit += b, total += n;
        (void)m;
      }
    }
  }
  const double n = double(rounds) * double(images.size());
  std::printf("built-in engine: %.1f ms per 1080x1920 screenshot, words %zu/%zu\n", ours_ms / n, ours_hit, total);
  std::printf("tesseract command: %.1f ms per screenshot, words %zu/%zu\n", tess_ms / n, tess_hit, total);
  std::printf("time ratio built-in / tesseract: %.2f\n", ours_ms / tess_ms);
  return 0;
}
