#pragma once
// JSON numbers: what a number read from text was (an exact integer or a
// double), and the one shortest-round-trip layout every writer uses for doubles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelvo::json {

// A number as read or built. Integer lexemes that fit 64 bits stay exact;
// everything else (a fraction, an exponent, an integer beyond 64 bits, and
// "-0", whose sign no integer can hold) is held as the nearest double.
class Number {
 public:
  enum class Kind {
    int64,   // an integer in [-2^63, 2^63)
    uint64,  // an integer in [2^63, 2^64)
    real,    // any other number, as a double
  };

  Number() = default;  // the integer 0
  static Number from_i64(std::int64_t v);
  static Number from_u64(std::uint64_t v);  // a value below 2^63 is held as int64
  static Number from_double(double v);

  // Classifies a lexeme that is already known to follow the JSON number
  // grammar. Empty when it is a fraction or exponent beyond the double range.
  static std::optional<Number> from_lexeme(std::string_view lexeme);

  Kind kind() const { return kind_; }
  bool is_integer() const { return kind_ != Kind::real; }
  // The exact integer value, when the number is an integer that fits.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // The nearest double.
  double as_double() const;
  // The nearest single, rounded once from the source text when there is one
  // (no double rounding); beyond the single range it is an infinity or a zero.
  float as_float() const;
  // The text the number was read from; empty for built numbers.
  const std::string& lexeme() const { return lexeme_; }

  // Same kind and value; the lexeme does not take part.
  friend bool operator==(const Number& a, const Number& b);

 private:
  Kind kind_ = Kind::int64;
  union {
    std::int64_t i_ = 0;
    std::uint64_t u_;
    double d_;
  };
  std::string lexeme_;
};

// How a double is laid out once its shortest round-trip digits are known.
// Both styles write magnitudes in [1e-5, 1e16) positionally with at least one
// fraction digit (2.0, 0.00012), zero as 0.0 and negative zero as -0.0, and
// other magnitudes as digits with a point after the first one (when there are
// several), "e" and the exponent.
enum class FloatStyle {
  plain_exponent,   // 1e16, 2.5e16, 1e-7
  signed_exponent,  // 1e+16, 2.5e+16, 1e-7
};

// The shortest text that reads back as exactly `x`; empty for NaN and infinities.
std::optional<std::string> format_double(double x, FloatStyle style = FloatStyle::plain_exponent);
// As format_double, appended to `out`; writes "null" for NaN and infinities.
void append_double(std::string& out, double x, FloatStyle style = FloatStyle::plain_exponent);

}  // namespace quelvo::json
