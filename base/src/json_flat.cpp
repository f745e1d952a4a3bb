#include "quelvo/base/json_flat.h"

#include <cstdint>
#include <cstring>

namespace quelvo::json {

namespace {

bool plain_byte(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '\\' && c != '"'; }

// How many bytes from p on are printable ASCII other than the quote and the
// backslash: eight at a time while a word holds none of the others.
std::size_t plain_run(const char* p, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Each test is exact for "some byte in the word": below 0x20, above 0x7e, 0x5c, 0x22.
    const std::uint64_t below_space = (w - ones * 0x20) & ~w;
    const std::uint64_t above_tilde = (w + ones) | w;
    const std::uint64_t x = w ^ (ones * 0x5c), q = w ^ (ones * 0x22);
    const std::uint64_t backslash = (x - ones) & ~x, quote = (q - ones) & ~q;
    if ((below_space | above_tilde | backslash | quote) & highs) break;
  }
  while (i < n && plain_byte(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {
    if (s.size() <= 64) mark(s);
  }

  std::optional<FlatObject> object() {
    std::optional<FlatObject> out(std::in_place);
    if (marked_ && bad_ == 0 && strings_only(*out)) return out;
    out->size = 0;
    if (!members(*out)) out.reset();
    return out;
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  bool take(char c) {
    if (eof() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  void skip_ws() {
    // Most texts have none: one test before the loop.
    if (!eof() && static_cast<unsigned char>(s_[i_]) > ' ') return;
    while (!eof() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool members(FlatObject& out) {
    skip_ws();
    if (!take('{')) return false;
    skip_ws();
    if (take('}')) return finish();
    for (;;) {
      if (out.size == FlatObject::kMaxMembers) return false;
      FlatMember& m = out.add();
      if (!plain_string(m.key)) return false;
      skip_ws();
      if (!take(':')) return false;
      skip_ws();
      if (!value(m)) return false;
      skip_ws();
      if (take(',')) {
        skip_ws();
        continue;
      }
      return take('}') && finish();
    }
  }
  bool finish() {
    skip_ws();
    return eof();
  }

  // A short text's marks: each string is then found and checked without a
  // loop over its bytes.
  void mark(std::string_view s) {
    const flat_detail::ShortMarks m = flat_detail::mark_short(s);
    quotes_ = m.quotes;
    bad_ = m.bad;
    marked_ = true;
  }

  bool strings_only(FlatObject& out) const {
    return flat_detail::walk_string_members(s_, {quotes_, bad_}, [&out](std::string_view key, std::string_view text) {
      FlatMember& m = out.add();
      m.key = key;
      m.text = text;
      m.kind = FlatKind::string;
    });
  }

  // A string of printable ASCII other than the quote and the backslash,
  // written straight into `out` (a returned optional view goes through the
  // stack and costs more than the scan).
  bool plain_string(std::string_view& out) {
    if (!take('"')) return false;
    if (marked_) {
      // i_ is at most 64 here: the text has at most 64 bytes and one was taken.
      const std::uint64_t ahead = i_ < 64 ? quotes_ >> i_ : 0;
      if (ahead == 0) return false;
      const auto n = static_cast<std::size_t>(__builtin_ctzll(ahead));
      if ((bad_ >> i_) & ((std::uint64_t{1} << n) - 1)) return false;
      out = std::string_view(s_.data() + i_, n);
      i_ += n + 1;
      return true;
    }
    const char* body = s_.data() + i_;
    const std::size_t n = plain_run(body, s_.size() - i_);
    if (i_ + n >= s_.size() || body[n] != '"') return false;
    out = std::string_view(body, n);
    i_ += n + 1;
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool value(FlatMember& m) {
    if (eof()) return false;
    const std::size_t start = i_;
    const char c = s_[i_];
    if (c == '"') {
      if (!plain_string(m.text)) return false;
      m.kind = FlatKind::string;
      return true;
    }
    if (c == 'n' || c == 't' || c == 'f') {
      if (!literal("null") && !literal("true") && !literal("false")) return false;
      m.kind = c == 'n' ? FlatKind::null : FlatKind::boolean;
    } else {
      if (c == '-') ++i_;
      const std::size_t digits_at = i_;
      while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      const std::size_t digits = i_ - digits_at;
      if (digits == 0 || digits > 15 || (digits > 1 && s_[digits_at] == '0')) return false;
      // A fraction or an exponent: parse's number rules decide.
      if (!eof() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
      m.kind = FlatKind::integer;
    }
    m.text = s_.substr(start, i_ - start);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool marked_ = false;
  std::uint64_t quotes_ = 0, bad_ = 0;
};

}  // namespace

const FlatMember* FlatObject::find(std::string_view key) const {
  for (std::size_t i = size; i > 0; --i)
    if (slots_[i - 1].member.key == key) return &slots_[i - 1].member;
  return nullptr;
}

std::optional<FlatObject> read_flat_object(std::string_view text) { return Scanner(text).object(); }

}  // namespace quelvo::json
