#pragma once
// Tall screenshots are read in overlapping horizontal bands no engine call
// could take whole: planning cuts the (possibly scaled) image, merging keeps
// each line from exactly one band and gives its box as image fractions.

#include <cstdint>
#include <string>
#include <vector>

namespace quelvo::tasks {

struct Band {
  std::uint32_t start = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Band&, const Band&) = default;
};

struct BandPlan {
  std::vector<Band> bands;  // at least one, top to bottom
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t scaled_width = 1;
  std::uint32_t scaled_height = 1;
};

// A line found in one band: pixels of the band's bitmap, y from its top row.
struct BandLine {
  std::string text;
  double x = 0, y = 0, width = 0, height = 0;
};

// A merged line: each value a fraction 0..1 of the scaled image.
struct MergedLine {
  std::string text;
  double x = 0, y = 0, width = 0, height = 0;
};

// Scales only when wider than `limit`; bands overlap by limit / 10 rows.
BandPlan ocr_plan_bands(std::uint32_t width, std::uint32_t height, std::uint32_t limit);

// Keeps a line when its centre lies in the band's half-open share of the
// overlaps; lines stay in band order and the engine's order within a band.
std::vector<MergedLine> ocr_merge_bands(const BandPlan& plan, const std::vector<std::vector<BandLine>>& lines);

}  // namespace quelvo::tasks
