/*
 * Cuts a tall image into overlapping bands no higher than a limit and later joins the lines read
 * in each. The plan made first must also be the one used for joining. Its starts and scaled size
 * turn band pixels into fractions of the whole image.
 */
#include "quelvo/tasks/bands.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quelvo::tasks {
namespace {

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

double fraction(double v, double whole) {
  double f = v / whole;
  // Tested before the clamp, which would let NaN through.
  if (!std::isfinite(f)) return 0;
  return std::clamp(f, 0.0, 1.0);
}

}  // namespace

BandPlan ocr_plan_bands(std::uint32_t width, std::uint32_t height, std::uint32_t limit) {
  const std::uint64_t w = std::max<std::uint32_t>(width, 1);
  const std::uint64_t h = std::max<std::uint32_t>(height, 1);
  const std::uint64_t l = std::max<std::uint32_t>(limit, 1);
  BandPlan plan;
  plan.width = static_cast<std::uint32_t>(w);
  plan.height = static_cast<std::uint32_t>(h);
  std::uint64_t sw = w, sh = h;
  if (width > l) {
    sw = l;
    // Rounds to nearest; a very flat image can reach 0, hence the clamp.
    sh = (h * l + w / 2) / w;
    sh = std::clamp<std::uint64_t>(sh, 1, std::numeric_limits<std::uint32_t>::max());
  }
  plan.scaled_width = static_cast<std::uint32_t>(sw);
  plan.scaled_height = static_cast<std::uint32_t>(sh);
  if (sh <= l) {
    plan.bands.push_back({0, static_cast<std::uint32_t>(sh)});
    return plan;
  }
  // Height 9000, limit 2600: overlap 260, four bands of 2445, step 2185. Since sh > l, n is at
  // least 2.
  const std::uint64_t o = l / 10;
  const std::uint64_t n = ceil_div(sh - o, l - o);
  const std::uint64_t b = ceil_div(sh + o * (n - 1), n);
  const std::uint64_t t = ceil_div(sh - b, n - 1);
  for (std::uint64_t j = 0; j < n; ++j) {
    // The rounded-up step can overshoot; the cap makes the last band end exactly at the bottom,
    // and a repeated start is skipped.
    auto start = static_cast<std::uint32_t>(std::min(j * t, sh - b));
    if (!plan.bands.empty() && plan.bands.back().start == start) continue;
    plan.bands.push_back({start, static_cast<std::uint32_t>(b)});
  }
  return plan;
}

std::vector<MergedLine> ocr_merge_bands(const BandPlan& plan, const std::vector<std::vector<BandLine>>& lines) {
  std::vector<MergedLine> out;
  const double sw = plan.scaled_width, sh = plan.scaled_height;
  const std::size_t n = std::min(plan.bands.size(), lines.size());
  for (std::size_t k = 0; k < n; ++k) {
    const double s = plan.bands[k].start, b = plan.bands[k].height;
    // Neighbours split their overlap at its midpoint, so a line at the same height in both is kept
    // once; the outer ends stay open.
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    if (k > 0) lower = ((double(plan.bands[k - 1].start) + double(plan.bands[k - 1].height)) + s) * 0.5;
    if (k + 1 < plan.bands.size()) upper = ((s + b) + double(plan.bands[k + 1].start)) * 0.5;
    for (const BandLine& line : lines[k]) {
      double centre = (s + line.y) + line.height * 0.5;
      if (!(lower <= centre && centre < upper)) continue;  // NaN fails both
      out.push_back({line.text, fraction(line.x, sw), fraction(s + line.y, sh), fraction(line.width, sw),
                     fraction(line.height, sh)});
    }
  }
  return out;
}

}  // namespace quelvo::tasks
