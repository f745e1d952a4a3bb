#include "quelvo/base/json_flat.h"

#include <cstring>

namespace quelvo::json {

namespace {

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
    bool plain = true;
    for (char c : body) plain &= static_cast<unsigned char>(c - 0x20) < 0x5f && c != '\\';
    if (!plain) return std::nullopt;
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
