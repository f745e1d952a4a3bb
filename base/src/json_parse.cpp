// The reader: one pass over the bytes, recursion bounded by max_depth.

#include <unordered_map>

#include "quelvo/base/json.h"

namespace quelvo::json {
namespace {

// Past this many members an object looks repeats up in a map instead of scanning.
constexpr std::size_t kScanLimit = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any other character, which hex4 turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does not check cp: unicode_escape has already refused lone surrogates and joined pairs, which
// reach at most U+10FFFF. For U+00E9 the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at the start of `s` (non-ASCII
// lead byte), or 0: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8_sequence(std::string_view s) {
  // A place past the end reads as 0, which lies in no continuation range, so a sequence cut short
  // fails without a test of its own.
  auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(i) >= lo && b(i) <= hi; };
  unsigned lead = b(0);
  // 0xC0 and 0xC1 are left out as they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below 0xA0 would encode something under U+0800, which two bytes can hold.
  if (lead == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // A second byte above 0x9F would encode a surrogate, U+D800 to U+DFFF.
  if (lead == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  // A second byte below 0x90 would be an overlong form of something under U+10000.
  if (lead == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // A second byte above 0x8F would go past U+10FFFF.
  if (lead == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Recursive descent over one cursor, i_. Each reading method starts with the cursor on the first
// byte of its construct and on success leaves it just after the last. The first error is passed
// straight up and ends the reading, so neither the cursor nor the depth is restored on failure; a
// Parser serves one call.
class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& options) : s_(text), options_(options) {}

  // For read_string_at: the string at `at`, read as a value's string is.
  std::optional<std::string> string_at(std::size_t& at) {
    // The caller's position changes only on success, when it moves to just after the closing
    // quote. The reason for a failure is dropped.
    i_ = at;
    if (eof() || peek() != '"') return std::nullopt;
    auto s = string();
    if (!s) return std::nullopt;
    at = i_;
    return std::move(*s);
  }

  Result<Value, Error> document() {
    skip_ws();
    // value() looks at the current byte without a bounds test, so each caller rules out the end of
    // the text first.
    if (eof()) return fail(error(ErrorKind::eof, "EOF while parsing a value"));
    auto v = value();
    if (!v) return v;
    skip_ws();
    if (!eof()) return fail(error(ErrorKind::trailing, "trailing characters"));
    return v;
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  Position here() const {
    // Columns start at 1 and count bytes, so a two-byte character advances the column by two.
    return {line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)};
  }
  Error error(ErrorKind kind, std::string message) const { return error(kind, std::move(message), here()); }
  static Error error(ErrorKind kind, std::string message, Position at) { return Error{kind, std::move(message), at}; }

  // The one place where lines are counted. That is enough because a raw newline inside a string is
  // refused as a control character. A carriage return adds no line, so CRLF counts once.
  void skip_ws() {
    while (!eof()) {
      char c = peek();
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  Result<Value, Error> value() {
    switch (peek()) {
      case '{': return object();
      case '[': return array();
      case '"': {
        // Taken before string() moves the cursor. A scalar gets its start as both positions, while
        // a container's second one is its closing bracket.
        Position at = here();
        auto s = string();
        if (!s) return fail(std::move(s).error());
        Value v = Value::from_string(std::move(*s));
        v.set_positions(at, at);
        return v;
      }
      case 't': return literal("true", Value::from_bool(true));
      case 'f': return literal("false", Value::from_bool(false));
      case 'n': return literal("null", Value());
      default: break;
    }
    if (peek() == '-' || is_digit(peek())) return number();
    return fail(error(ErrorKind::syntax, "expected value"));
  }

  // A text that ends inside the word is an eof error, a wrong letter a syntax error. What follows
  // the word is not looked at: in truex the x is refused by the caller, which expects a separator
  // or the end.
  Result<Value, Error> literal(std::string_view word, Value v) {
    Position at = here();
    for (char c : word) {
      if (eof()) return fail(error(ErrorKind::eof, "EOF while parsing a value"));
      if (peek() != c) return fail(error(ErrorKind::syntax, "invalid literal"));
      ++i_;
    }
    v.set_positions(at, at);
    return v;
  }

  // Consumes one or more digits; the first must be there.
  Result<void, Error> digits() {
    if (eof()) return fail(error(ErrorKind::eof, "EOF while parsing a value"));
    if (!is_digit(peek())) return fail(error(ErrorKind::syntax, "invalid number"));
    while (!eof() && is_digit(peek())) ++i_;
    return {};
  }

  Result<Value, Error> number() {
    Position at = here();
    std::size_t start = i_;
    if (peek() == '-') ++i_;
    // A leading zero must be the whole integer part: 0.5 goes on below, 01 fails.
    if (!eof() && peek() == '0') {
      ++i_;
      if (!eof() && is_digit(peek())) return fail(error(ErrorKind::syntax, "invalid number"));
    } else {
      QUELVO_TRY_VOID(digits());
    }
    if (!eof() && peek() == '.') {
      ++i_;
      QUELVO_TRY_VOID(digits());
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      QUELVO_TRY_VOID(digits());
    }
    auto n = Number::from_lexeme(s_.substr(start, i_ - start));
    // The grammar was checked above, so only a value past the double range, such as 1e400, gets
    // here. The error points at the start of the number.
    if (!n) return fail(error(ErrorKind::syntax, "number out of range", at));
    Value v = Value::from_number(std::move(*n));
    v.set_positions(at, at);
    return v;
  }

  // Takes exactly four digits, and on a bad one leaves the cursor there so the error points at it.
  Result<std::uint32_t, Error> hex4() {
    std::uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail(error(ErrorKind::eof, "EOF while parsing a string"));
      int h = hex_value(peek());
      if (h < 0) return fail(error(ErrorKind::syntax, "invalid escape"));
      cp = cp * 16 + static_cast<std::uint32_t>(h);
      ++i_;
    }
    return cp;
  }

  // After the backslash of a \u escape's "u".
  Result<void, Error> unicode_escape(std::string& out, Position escape_at) {
    auto cp = hex4();
    if (!cp) return fail(std::move(cp).error());
    // A low surrogate may only come second, after a high one.
    if (*cp >= 0xDC00 && *cp <= 0xDFFF)
      return fail(error(ErrorKind::syntax, "lone surrogate in \\u escape", escape_at));
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      if (s_.substr(i_, 2) != "\\u") return fail(error(ErrorKind::syntax, "lone surrogate in \\u escape", escape_at));
      i_ += 2;
      // The halves each carry ten bits above 0x10000: D83D and DE00 give 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      auto low = hex4();
      if (!low) return fail(std::move(low).error());
      if (*low < 0xDC00 || *low > 0xDFFF)
        return fail(error(ErrorKind::syntax, "lone surrogate in \\u escape", escape_at));
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, *cp);
    return {};
  }

  // At the opening quote.
  Result<std::string, Error> string() {
    ++i_;
    std::string out;
    while (true) {
      if (eof()) return fail(error(ErrorKind::eof, "EOF while parsing a string"));
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        // Kept from before the backslash, so a surrogate error points at the start of the escape.
        Position escape_at = here();
        ++i_;
        if (eof()) return fail(error(ErrorKind::eof, "EOF while parsing a string"));
        char e = peek();
        ++i_;
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': QUELVO_TRY_VOID(unicode_escape(out, escape_at)); break;
          default:
            // The cursor has passed the bad character; stepping back makes the error point at it.
            --i_;
            return fail(error(ErrorKind::syntax, "invalid escape"));
        }
        continue;
      }
      if (c < 0x20) return fail(error(ErrorKind::syntax, "control character in string"));
      if (c < 0x80) {
        // Copies a stretch of plain ASCII in one append. The byte at i_ has passed the same tests,
        // so the run is at least one long and the outer loop moves on.
        std::size_t run = i_;
        while (run < s_.size()) {
          auto r = static_cast<unsigned char>(s_[run]);
          if (r == '"' || r == '\\' || r < 0x20 || r >= 0x80) break;
          ++run;
        }
        out.append(s_.substr(i_, run - i_));
        i_ = run;
        continue;
      }
      std::size_t n = utf8_sequence(s_.substr(i_));
      if (n == 0) return fail(error(ErrorKind::syntax, "invalid UTF-8 in string"));
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  Result<void, Error> enter() {
    // Counts before comparing, so max_depth containers may be open at once and one more fails,
    // even an empty one.
    if (++depth_ > options_.max_depth) return fail(error(ErrorKind::depth, "recursion limit exceeded"));
    return {};
  }

  Result<Value, Error> array() {
    Position at = here();
    QUELVO_TRY_VOID(enter());
    ++i_;
    Value out = Value::array();
    // A reference into out, so out must not be moved before the last item is in.
    auto& items = out.items();
    skip_ws();
    // The empty array is settled before the loop, so a bracket seen at the top of the loop can
    // only follow a comma.
    if (!eof() && peek() == ']') return close(std::move(out), at);
    while (true) {
      skip_ws();
      if (eof()) return fail(error(ErrorKind::eof, "EOF while parsing a list"));
      if (peek() == ']') return fail(error(ErrorKind::syntax, "trailing comma"));
      auto item = value();
      if (!item) return item;
      items.push_back(std::move(*item));
      skip_ws();
      if (eof()) return fail(error(ErrorKind::eof, "EOF while parsing a list"));
      if (peek() == ']') return close(std::move(out), at);
      if (peek() != ',') return fail(error(ErrorKind::syntax, "expected `,` or `]`"));
      ++i_;
    }
  }

  Result<Value, Error> object() {
    Position at = here();
    QUELVO_TRY_VOID(enter());
    ++i_;
    Value out = Value::object();
    auto& members = out.members();
    std::unordered_map<std::string, std::size_t> index;  // filled past kScanLimit members
    skip_ws();
    if (!eof() && peek() == '}') return close(std::move(out), at);
    while (true) {
      skip_ws();
      if (eof()) return fail(error(ErrorKind::eof, "EOF while parsing an object"));
      if (peek() == '}') return fail(error(ErrorKind::syntax, "trailing comma"));
      if (peek() != '"') return fail(error(ErrorKind::syntax, "key must be a string"));
      Position key_at = here();
      auto key = string();
      if (!key) return fail(std::move(key).error());
      skip_ws();
      if (eof()) return fail(error(ErrorKind::eof, "EOF while parsing an object"));
      if (peek() != ':') return fail(error(ErrorKind::syntax, "expected `:`"));
      ++i_;
      skip_ws();
      if (eof()) return fail(error(ErrorKind::eof, "EOF while parsing a value"));
      auto v = value();
      if (!v) return v;

      // A value equal to the member count means that no earlier member has this key.
      std::size_t repeat = members.size();
      if (options_.duplicates != Duplicates::keep_all) {
        if (members.size() < kScanLimit) {
          for (std::size_t k = 0; k < members.size(); ++k)
            if (members[k].key == *key) repeat = k;
        } else {
          // Built once, when 16 members are held and another arrives; from then on each new member
          // is added as it is stored.
          if (index.empty())
            for (std::size_t k = 0; k < members.size(); ++k) index.try_emplace(members[k].key, k);
          if (auto it = index.find(*key); it != index.end()) repeat = it->second;
        }
      }
      if (repeat < members.size()) {
        // Checked after the value was read, so an error inside the value is reported before the
        // repeated key.
        if (options_.duplicates == Duplicates::refuse)
          return fail(error(ErrorKind::duplicate_key, "duplicate key `" + *key + "`", key_at));
        // The last value wins but the member keeps its first place and key position: a:1, b:2, a:3
        // becomes a:3, b:2.
        members[repeat].value = std::move(*v);
      } else {
        // Must come before the push_back, which moves the key away and changes the size that
        // serves as the new member's index.
        if (!index.empty()) index.try_emplace(*key, members.size());
        members.push_back(Member{std::move(*key), std::move(*v), key_at});
      }

      skip_ws();
      if (eof()) return fail(error(ErrorKind::eof, "EOF while parsing an object"));
      if (peek() == '}') return close(std::move(out), at);
      if (peek() != ',') return fail(error(ErrorKind::syntax, "expected `,` or `}`"));
      ++i_;
    }
  }

  // At the closing bracket of the container opened at `at`.
  Result<Value, Error> close(Value v, Position at) {
    // Taken before the cursor moves, so the end position is the bracket itself.
    v.set_positions(at, here());
    ++i_;
    // Gives the level back, so siblings do not add up: [[],[]] reaches depth 2, not 3.
    --depth_;
    return v;
  }

  // Only a view: the text must outlive the Parser, though strings in the result are copies.
  std::string_view s_;
  ReadOptions options_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Index of the current line's first byte, from which here() works out the column.
  std::size_t line_start_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

Result<Value, Error> parse(std::string_view text, const ReadOptions& options) {
  return Parser(text, options).document();
}

std::optional<std::string> read_string_at(std::string_view text, std::size_t& at) {
  // Default options will do, since reading a string consults neither the depth limit nor the
  // duplicate rule.
  return Parser(text, {}).string_at(at);
}

}  // namespace quelvo::json
