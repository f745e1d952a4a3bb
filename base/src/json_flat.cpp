#include "quelvo/base/json_flat.h"

#include <cstdint>
#include <cstring>

namespace quelvo::json {

namespace {

// Printable ASCII without the backslash, eight bytes at a time (the quote
// was found already): a byte below 0x20, from 0x7f up, or 0x5c fails.
bool plain(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Each test is exact for "some byte in the word": below 0x20, above 0x7e, 0x5c.
    const std::uint64_t below_space = (w - ones * 0x20) & ~w;
    const std::uint64_t above_tilde = (w + ones) | w;
    const std::uint64_t x = w ^ (ones * 0x5c);
    const std::uint64_t backslash = (x - ones) & ~x;
    if ((below_space | above_tilde | backslash) & highs) return false;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7e || c == 0x5c) return false;
  }
  return true;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::optional<FlatObject> object() {
    std::optional<FlatObject> out(std::in_place);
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
      auto key = plain_string();
      if (!key) return false;
      m.key = *key;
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

  // A string of printable ASCII other than the quote and the backslash.
  std::optional<std::string_view> plain_string() {
    if (!take('"')) return std::nullopt;
    const char* q = static_cast<const char*>(std::memchr(s_.data() + i_, '"', s_.size() - i_));
    if (q == nullptr) return std::nullopt;
    const std::string_view body = s_.substr(i_, static_cast<std::size_t>(q - (s_.data() + i_)));
    if (!plain(body)) return std::nullopt;
    i_ += body.size() + 1;
    return body;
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
      auto s = plain_string();
      if (!s) return false;
      m.text = *s;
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
};

}  // namespace

const FlatMember* FlatObject::find(std::string_view key) const {
  for (std::size_t i = size; i > 0; --i)
    if (slots_[i - 1].member.key == key) return &slots_[i - 1].member;
  return nullptr;
}

std::optional<FlatObject> read_flat_object(std::string_view text) { return Scanner(text).object(); }

}  // namespace quelvo::json
