/*
 * Runs QUELVO_TRY and QUELVO_TRY_VOID through small helpers, showing that a value is unwrapped and
 * an error leaves the enclosing function as it came.
 */
#include "quelvo/base/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace quelvo {
namespace {

Status<std::unique_ptr<int>> make(int x) {
  if (x < 0) return fail(make_error("BAD_ARGUMENT", "negative"));
  return std::make_unique<int>(x);
}

Status<int> doubled(int x) {
  auto p = QUELVO_TRY(make(x));  // move-only values unwrap
  return *p * 2;
}

Status<> check(int x) {
  QUELVO_TRY_VOID(make(x));
  return {};
}

TEST(Result, TryUnwrapsValuesAndPassesErrorsOnUnchanged) {
  EXPECT_EQ(doubled(21).value(), 42);
  EXPECT_EQ(doubled(-1).error(), make_error("BAD_ARGUMENT", "negative"));
  // Zero is the lowest input make() accepts.
  EXPECT_TRUE(check(0));
  EXPECT_EQ(check(-5).error().code, "BAD_ARGUMENT");
}

}  // namespace
}  // namespace quelvo
