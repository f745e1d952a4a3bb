/*
 * Checks the band planner against worked plans and against rules that hold over many heights, then
 * tests the merge. The merge test takes its bands from the planner, so a planning error can fail
 * it too. No image is decoded; the band lines are made by hand.
 */
#include "quelvo/tasks/bands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace quelvo::tasks {
namespace {

using ::testing::ElementsAreArray;

TEST(PlanBands, WorkedPlans) {
  struct Case {
    std::uint32_t w, h, limit, sw, sh;
    std::vector<Band> bands;
  };
  // Heights 2600 and 2601 sit on either side of the split: the second needs two bands of
  // ceil((2601 + 260) / 2) = 1431. The row 100000 x 1 would scale to height 0 and is raised to 1.
  const Case cases[] = {
      {1080, 2400, 2600, 1080, 2400, {{0, 2400}}},
      {1080, 2600, 2600, 1080, 2600, {{0, 2600}}},
      {1080, 2601, 2600, 1080, 2601, {{0, 1431}, {1170, 1431}}},
      {1080, 9000, 2600, 1080, 9000, {{0, 2445}, {2185, 2445}, {4370, 2445}, {6555, 2445}}},
      {4000, 3000, 2600, 2600, 1950, {{0, 1950}}},
      {3000, 1001, 2600, 2600, 868, {{0, 868}}},
      {2601, 100, 2600, 2600, 100, {{0, 100}}},
      {2600, 100, 2600, 2600, 100, {{0, 100}}},
      {100000, 1, 2600, 2600, 1, {{0, 1}}},
      {0, 0, 0, 1, 1, {{0, 1}}},
      {4000, 40000, 10000, 4000, 40000, {{0, 8800}, {7800, 8800}, {15600, 8800}, {23400, 8800}, {31200, 8800}}},
  };
  for (const Case& c : cases) {
    BandPlan p = ocr_plan_bands(c.w, c.h, c.limit);
    EXPECT_EQ(p.scaled_width, c.sw) << c.w << "x" << c.h;
    EXPECT_EQ(p.scaled_height, c.sh) << c.w << "x" << c.h;
    EXPECT_THAT(p.bands, ElementsAreArray(c.bands)) << c.w << "x" << c.h;
  }
}

TEST(PlanBands, InvariantsOverManyHeights) {
  // Limits below 10 give an overlap of 0, so at 5 the bands may just touch.
  for (std::uint32_t limit : {5u, 10u, 37u, 2600u}) {
    for (std::uint32_t h = 1; h < 20000; h += 97) {
      BandPlan p = ocr_plan_bands(100, h, limit);
      ASSERT_FALSE(p.bands.empty());
      EXPECT_EQ(p.bands.front().start, 0u);
      EXPECT_EQ(p.bands.back().start + p.bands.back().height, p.scaled_height);
      for (std::size_t i = 0; i < p.bands.size(); ++i) {
        EXPECT_LE(p.bands[i].height, std::max(limit, 1u));
        if (i > 0) {
          EXPECT_GT(p.bands[i].start, p.bands[i - 1].start);
          EXPECT_GE(p.bands[i - 1].start + p.bands[i - 1].height, p.bands[i].start + limit / 10);
        }
      }
    }
  }
}

TEST(MergeBands, KeepsEachLineOnceAndClamps) {
  BandPlan p = ocr_plan_bands(1080, 2601, 2600);  // (0,1431), (1170,1431): midpoint 1300.5
  const double nan = std::nan("");
  // Centres decide: mid-first and mid-second both lie at 1300.5, and a centre on the border
  // belongs to the later band. low-first (1410) and early-second (1190) fall on the other band's
  // side.
  std::vector<std::vector<BandLine>> lines = {
      {{"top", -10, -5, 2000, 20}, {"mid-first", 0, 1290.5, 10, 20}, {"low-first", 0, 1400, 10, 20}},
      {{"mid-second", 0, 120.5, 10, 20}, {"early-second", 0, 10, 10, 20}, {"nan", 0, nan, 10, 10},
       {"inf-x", INFINITY, 500, 10, 10}},
  };
  auto merged = ocr_merge_bands(p, lines);
  std::vector<std::string> texts;
  for (const auto& m : merged) texts.push_back(m.text);
  EXPECT_THAT(texts, ::testing::ElementsAre("top", "mid-second", "inf-x"));
  EXPECT_EQ(merged[0].x, 0);
  EXPECT_EQ(merged[0].y, 0);
  // 2000 / 1080 is cut to 1; x and width are clamped separately.
  EXPECT_EQ(merged[0].width, 1);
  EXPECT_DOUBLE_EQ(merged[1].y, 1290.5 / 2601);
  EXPECT_EQ(merged[2].x, 0);
  EXPECT_TRUE(ocr_merge_bands(p, {{}, {}}).empty());
}

}  // namespace
}  // namespace quelvo::tasks
