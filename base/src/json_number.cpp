/*
 * Turns JSON number text into a Number and doubles back into text. Reading tries an exact 64-bit
 * integer first and falls back to a double, and the text is kept beside the value so that a float
 * can later be rounded from it directly. Writing takes the shortest digits that read back as the
 * same double and lays them out in plain decimal or with an exponent, depending on the size of the
 * number.
 */
#include "quelvo/base/json_number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace quelvo::json {
namespace {

// Decimal exponent of the first significant digit of a valid JSON number
// lexeme that is not zero; only its sign matters (overflow or underflow).
long magnitude_exponent(std::string_view lexeme) {
  std::size_t i = lexeme.starts_with('-') ? 1 : 0;
  long int_digits = 0;
  long first_nonzero = -1;  // index among all mantissa digits
  long index = 0;
  bool in_fraction = false;
  for (; i < lexeme.size(); ++i) {
    char c = lexeme[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    if (!in_fraction) ++int_digits;
    // index leaves out the point, so for 0.00012 the 1 has index 4 and the result is 1 - 1 - 4 =
    // -4.
    if (c != '0' && first_nonzero < 0) first_nonzero = index;
    ++index;
  }
  long exponent = 0;
  if (i < lexeme.size()) {
    std::string_view e = lexeme.substr(i + 1);
    bool negative = e.starts_with('-');
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    for (char c : e) {
      exponent = exponent * 10 + (c - '0');
      // Leaving the loop here keeps a long run of exponent digits from overflowing a 64-bit long.
      if (exponent > 1'000'000'000L) break;  // far past any double
    }
    if (negative) exponent = -exponent;
  }
  if (first_nonzero < 0) return 0;
  return int_digits - 1 - first_nonzero + exponent;
}

// from_chars reports the same error for too large and too small, so the decimal exponent tells
// them apart: 1e-400 becomes zero, 1e400 gives nothing. ptr is not looked at, so the lexeme must
// already be one whole valid number.
template <class F>
std::optional<F> parse_floating(std::string_view lexeme) {
  F value{};
  auto [ptr, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  bool negative = lexeme.starts_with('-');
  if (magnitude_exponent(lexeme) < 0) return negative ? -F(0) : F(0);
  return std::nullopt;  // overflow; the caller decides
}

}  // namespace

Number Number::from_i64(std::int64_t v) {
  Number n;
  n.kind_ = Kind::int64;
  n.i_ = v;
  return n;
}

Number Number::from_u64(std::uint64_t v) {
  // Values that fit are held as int64, so the uint64 kind always means a value above the int64
  // maximum. Equality, which compares kinds first, relies on this.
  if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return from_i64(static_cast<std::int64_t>(v));
  Number n;
  n.kind_ = Kind::uint64;
  n.u_ = v;
  return n;
}

Number Number::from_double(double v) {
  Number n;
  n.kind_ = Kind::real;
  n.d_ = v;
  return n;
}

std::optional<Number> Number::from_lexeme(std::string_view lexeme) {
  bool negative = lexeme.starts_with('-');
  // from_chars takes no minus sign for an unsigned type, so the sign is handled apart.
  std::string_view digits = lexeme.substr(negative ? 1 : 0);
  bool integral = digits.find_first_of(".eE") == std::string_view::npos;
  std::optional<Number> out;
  if (integral) {
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // 2^63 is the magnitude of the smallest int64, one more than the largest positive one.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (ec == std::errc() && ptr == digits.data() + digits.size()) {
      if (!negative) {
        out = from_u64(magnitude);
      } else if (magnitude != 0 && magnitude <= kMinMagnitude) {
        // The unsigned subtraction wraps, so a magnitude of 2^63 becomes INT64_MIN without a
        // signed overflow. Zero is kept out above because an integer would lose the sign of -0.
        out = from_i64(static_cast<std::int64_t>(0 - magnitude));
      }
    }
  }
  // Reached by fractions, exponents, -0 and integers beyond 64 bits, which may lose digits as a
  // double.
  if (!out) {
    auto d = parse_floating<double>(lexeme);
    if (!d) return std::nullopt;
    out = from_double(*d);
  }
  out->lexeme_ = std::string(lexeme);
  return out;
}

std::optional<std::int64_t> Number::as_i64() const {
  if (kind_ == Kind::int64) return i_;
  return std::nullopt;
}

std::optional<std::uint64_t> Number::as_u64() const {
  if (kind_ == Kind::uint64) return u_;
  if (kind_ == Kind::int64 && i_ >= 0) return static_cast<std::uint64_t>(i_);
  return std::nullopt;
}

double Number::as_double() const {
  switch (kind_) {
    case Kind::int64: return static_cast<double>(i_);
    case Kind::uint64: return static_cast<double>(u_);
    case Kind::real: break;
  }
  return d_;
}

// Rounds from the text where there is one, since going through the double would round twice. A
// lexeme that was accepted as a double can fail here only by exceeding the float range, hence the
// infinities.
float Number::as_float() const {
  if (!lexeme_.empty()) {
    if (auto f = parse_floating<float>(lexeme_)) return *f;
    return lexeme_.starts_with('-') ? -std::numeric_limits<float>::infinity()
                                    : std::numeric_limits<float>::infinity();
  }
  switch (kind_) {
    case Kind::int64: return static_cast<float>(i_);
    case Kind::uint64: return static_cast<float>(u_);
    case Kind::real: break;
  }
  return static_cast<float>(d_);
}

bool operator==(const Number& a, const Number& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Number::Kind::int64: return a.i_ == b.i_;
    case Number::Kind::uint64: return a.u_ == b.u_;
    case Number::Kind::real: break;
  }
  // NaN counts as equal to NaN here, and 0.0 equals -0.0.
  return a.d_ == b.d_ || (std::isnan(a.d_) && std::isnan(b.d_));
}

std::optional<std::string> format_double(double x, FloatStyle style) {
  if (!std::isfinite(x)) return std::nullopt;
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";

  // Shortest round-trip digits from the library, in the form d.ddde±xx.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (ec != std::errc()) return std::nullopt;  // cannot happen with this buffer
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));

  std::string out;
  if (sci.starts_with('-')) {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus but no plus, so the plus is stepped over.
  std::from_chars(exp_text.data() + (exp_text.starts_with('+') ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent < 16) {
    // For 0.00012 the digits are 12 and the exponent -4, which puts three zeros after the point.
    if (exponent < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    } else if (n <= exponent + 1) {
      // For 1200 the digits are 12 and the exponent 3: two zeros fill up the integer part, and
      // ".0" keeps the text a double when read back.
      out.append(digits);
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out.append(".0");
    } else {
      // For 15.9 the digits 159 with exponent 1 split after the second.
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  if (exponent < 0) {
    out.push_back('-');
  } else if (style == FloatStyle::signed_exponent) {
    out.push_back('+');
  }
  // Going through an int drops the padding zero of the library's form: 1e-07 is written 1e-7.
  out.append(std::to_string(exponent < 0 ? -exponent : exponent));
  return out;
}

// JSON has no text for NaN or the infinities, so they are written as null.
void append_double(std::string& out, double x, FloatStyle style) {
  if (auto text = format_double(x, style)) {
    out.append(*text);
  } else {
    out.append("null");
  }
}

}  // namespace quelvo::json
