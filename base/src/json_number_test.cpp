/*
 * Pins down both directions of number conversion with tables of values at the edges: where the
 * decimal layout gives way to an exponent, where int64 gives way to uint64 and then to double, and
 * where a double overflows or underflows. Further tests check that formatted text reads back to
 * the identical double, that equality goes by kind and value, and that floats are rounded once
 * from the text.
 */
#include "quelvo/base/json_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quelvo::json {
namespace {

// "null" stands in for an empty result, so the NaN and infinity rows fit the same table.
std::string shown(double x, FloatStyle style) { return format_double(x, style).value_or("null"); }

TEST(FormatDouble, ShortestRoundTripInEveryStyle) {
  struct Row {
    double x;
    const char* plain;   // record writers, signed text, canonical JSON
    const char* signed_; // inference wire
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The rows around 1e-5 and 1e16 mark the two layout limits: 1e-5 is still decimal and 9.999e-6
  // is not, 9999999999999998 is still decimal and 1e16 is not. The two styles differ only from
  // 1e16 up, where the exponent is positive.
  const Row rows[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {1.0, "1.0", "1.0"},
      {0.5, "0.5", "0.5"},
      {2.0, "2.0", "2.0"},
      {1200.0, "1200.0", "1200.0"},
      {15.9, "15.9", "15.9"},
      {32.0, "32.0", "32.0"},
      {-32.0, "-32.0", "-32.0"},
      {0.1, "0.1", "0.1"},
      {0.00012, "0.00012", "0.00012"},
      {1e-5, "0.00001", "0.00001"},
      {9.999e-6, "9.999e-6", "9.999e-6"},
      {1e-7, "1e-7", "1e-7"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {-1.5e-7, "-1.5e-7", "-1.5e-7"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
      {1e16, "1e16", "1e+16"},
      {2.5e16, "2.5e16", "2.5e+16"},
      {1e21, "1e21", "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e+308"},
      {5e-324, "5e-324", "5e-324"},
      {static_cast<double>(0.1f), "0.10000000149011612", "0.10000000149011612"},
      {static_cast<double>(0.7f), "0.699999988079071", "0.699999988079071"},
      {std::nan(""), "null", "null"},
      {inf, "null", "null"},
      {-inf, "null", "null"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(shown(r.x, FloatStyle::plain_exponent), r.plain) << r.plain;
    EXPECT_EQ(shown(r.x, FloatStyle::signed_exponent), r.signed_) << r.signed_;
    // Starting from a non-empty string shows that append_double adds to the text and does not
    // replace it.
    std::string appended = "[";
    append_double(appended, r.x, FloatStyle::plain_exponent);
    EXPECT_EQ(appended, std::string("[") + r.plain);
  }
}

TEST(FormatDouble, ReadsBackAsTheSameDouble) {
  const double xs[] = {0.1, 1.0 / 3, 2.0 / 3 * 1e20, 123456.789e-300, 6.02214076e23, 4.35, 1e-5 * 3, 0.3};
  for (double x : xs) {
    for (FloatStyle style : {FloatStyle::plain_exponent, FloatStyle::signed_exponent}) {
      auto text = format_double(x, style);
      ASSERT_TRUE(text);
      // Formatted text holds a point or an exponent even for whole values, so it is read as a
      // double and never as an integer.
      auto n = Number::from_lexeme(*text);
      ASSERT_TRUE(n) << *text;
      // Exact equality is meant: the shortest digits must still identify this one double.
      EXPECT_EQ(n->as_double(), x) << *text;
    }
  }
}

TEST(Number, LexemesAreClassifiedByWhetherTheyAreExactIntegers) {
  struct Row {
    const char* lexeme;
    Number::Kind kind;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    double d;
  };
  // Pairs of neighbours mark each limit: 9223372036854775807 is the last int64 and the next
  // integer is uint64; 18446744073709551615 is the last uint64 and the next one is a double.
  const Row rows[] = {
      {"0", Number::Kind::int64, 0, 0u, 0.0},
      {"42", Number::Kind::int64, 42, 42u, 42.0},
      {"-1", Number::Kind::int64, -1, std::nullopt, -1.0},
      {"9223372036854775807", Number::Kind::int64, INT64_MAX, 9223372036854775807u, 9223372036854775807.0},
      {"-9223372036854775808", Number::Kind::int64, INT64_MIN, std::nullopt, -9223372036854775808.0},
      {"9223372036854775808", Number::Kind::uint64, std::nullopt, 9223372036854775808u, 9223372036854775808.0},
      {"18446744073709551615", Number::Kind::uint64, std::nullopt, UINT64_MAX, 18446744073709551615.0},
      // Beyond 64 bits, and anything with a fraction or exponent, is a double.
      {"18446744073709551616", Number::Kind::real, std::nullopt, std::nullopt, 18446744073709551616.0},
      {"-9223372036854775809", Number::Kind::real, std::nullopt, std::nullopt, -9223372036854775809.0},
      {"1.0", Number::Kind::real, std::nullopt, std::nullopt, 1.0},
      {"1e3", Number::Kind::real, std::nullopt, std::nullopt, 1000.0},
      {"1E+2", Number::Kind::real, std::nullopt, std::nullopt, 100.0},
      {"-0", Number::Kind::real, std::nullopt, std::nullopt, -0.0},
      {"1e-400", Number::Kind::real, std::nullopt, std::nullopt, 0.0},
  };
  for (const Row& r : rows) {
    auto n = Number::from_lexeme(r.lexeme);
    ASSERT_TRUE(n) << r.lexeme;
    EXPECT_EQ(n->kind(), r.kind) << r.lexeme;
    EXPECT_EQ(n->as_i64(), r.i64) << r.lexeme;
    EXPECT_EQ(n->as_u64(), r.u64) << r.lexeme;
    EXPECT_EQ(n->as_double(), r.d) << r.lexeme;
    EXPECT_EQ(n->lexeme(), r.lexeme);
  }
  // The table cannot see the sign of zero, since 0.0 == -0.0 holds, so it is checked here.
  EXPECT_TRUE(std::signbit(Number::from_lexeme("-0")->as_double()));
  EXPECT_TRUE(std::signbit(Number::from_lexeme("-1e-400")->as_double()));
  EXPECT_FALSE(Number::from_lexeme("1e400")) << "beyond the double range";
  EXPECT_FALSE(Number::from_lexeme("-1e400"));
}

TEST(Number, BuiltIntegersAreHeldByValue) {
  // A small unsigned value takes the int64 kind, which is what makes the comparison on the next
  // line hold.
  EXPECT_EQ(Number::from_u64(7).kind(), Number::Kind::int64);
  EXPECT_EQ(Number::from_u64(7), Number::from_i64(7));
  EXPECT_EQ(Number::from_u64(UINT64_MAX).kind(), Number::Kind::uint64);
  EXPECT_NE(Number::from_i64(1), Number::from_double(1.0)) << "an integer is not a double";
  EXPECT_EQ(*Number::from_lexeme("1.50"), Number::from_double(1.5)) << "the lexeme does not take part";
}

TEST(Number, SingleIsRoundedOnceFromTheText) {
  // Just above the midpoint between 1 and the next single: via a double it
  // would land exactly on the midpoint and round down to 1.
  auto n = Number::from_lexeme("1.0000000596046448");
  // The text exceeds the midpoint 1 + 2^-24 by about 2e-17, less than half the spacing of doubles
  // there, so the double is the midpoint itself and the tie goes to the even neighbour, 1.
  ASSERT_TRUE(n);
  EXPECT_EQ(static_cast<float>(n->as_double()), 1.0f);
  EXPECT_EQ(n->as_float(), std::nextafter(1.0f, 2.0f));

  EXPECT_EQ(Number::from_lexeme("0.1")->as_float(), 0.1f);
  EXPECT_EQ(Number::from_lexeme("3")->as_float(), 3.0f);
  // 1e39 is a valid double but lies past the largest float, about 3.4e38.
  EXPECT_EQ(Number::from_lexeme("1e39")->as_float(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(Number::from_lexeme("-1e39")->as_float(), -std::numeric_limits<float>::infinity());
  // Too small for even a subnormal float, so it becomes zero and not a failure.
  EXPECT_EQ(Number::from_lexeme("1e-50")->as_float(), 0.0f);
  // A built number has no lexeme and is cast: 2^24 + 1 lies halfway between two floats and goes to
  // the even one.
  EXPECT_EQ(Number::from_i64(16777217).as_float(), 16777216.0f);
}

}  // namespace
}  // namespace quelvo::json
