#pragma once
// A quick look at the commonest small JSON text, a one-level object of plain
// members, without building a tree: for readers on a hot path that need only
// a few top-level members. Anything else answers none and goes to
// json::parse, which alone says whether a text is JSON.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelvo::json {

enum class FlatKind { null, boolean, integer, string };

struct FlatMember {
  std::string_view key;
  // The string's bytes (between the quotes), or the literal's or integer's text.
  std::string_view text;
  FlatKind kind = FlatKind::null;
};

struct FlatObject {
  static constexpr std::size_t kMaxMembers = 8;
  FlatObject() {}  // user-provided: no zeroing of the unused slots
  std::size_t size = 0;
  const FlatMember& operator[](std::size_t i) const { return slots_[i].member; }
  // The last member named `key` (a repeated key: the later wins, as parse
  // reads it); nullptr when there is none.
  const FlatMember* find(std::string_view key) const;
  // A new member at the end; the caller checks size < kMaxMembers.
  FlatMember& add() { return *std::construct_at(&slots_[size++].member); }

 private:
  // Left unset until used: a small text pays only for the members it has.
  union Slot {
    Slot() {}
    FlatMember member;
  };
  std::array<Slot, kMaxMembers> slots_;
};

// `text` as a FlatObject when it is an object (white space allowed around and
// inside) of at most kMaxMembers members whose keys and string values are
// printable ASCII without escapes, and whose other values are true, false,
// null or an integer of at most 15 digits. None otherwise: not an answer on
// whether the text is JSON.
std::optional<FlatObject> read_flat_object(std::string_view text);

namespace flat_detail {

// A short text's quotes and the bytes no plain string may hold, one bit a
// byte (bit i: byte i).
struct ShortMarks {
  std::uint64_t quotes = 0, bad = 0;
};

// For a text of at most 64 bytes.
[[gnu::always_inline]] inline ShortMarks mark_short(std::string_view s) {
  ShortMarks m;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Loads from the text itself (a copy to the stack first stalls the loads
  // that follow it); the last sixteen bytes overlap the ones before them.
  auto masks = [](const char* p, unsigned& q, unsigned& no) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed bytes: from 0x80 up counts as below 0x20 too.
    const __m128i bad_bytes = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    no = static_cast<unsigned>(_mm_movemask_epi8(bad_bytes));
  };
  if (s.size() >= 16) {
    unsigned q = 0, no = 0;
    for (; i + 16 <= s.size(); i += 16) {
      masks(s.data() + i, q, no);
      m.quotes |= static_cast<std::uint64_t>(q) << i;
      m.bad |= static_cast<std::uint64_t>(no) << i;
    }
    if (i < s.size()) {
      const std::size_t back = i + 16 - s.size();  // bytes of the last load already counted
      masks(s.data() + s.size() - 16, q, no);
      m.quotes |= static_cast<std::uint64_t>(q >> back) << i;
      m.bad |= static_cast<std::uint64_t>(no >> back) << i;
    }
    i = s.size();
  }
#endif
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    m.quotes |= static_cast<std::uint64_t>(c == '"') << i;
    m.bad |= static_cast<std::uint64_t>(c != '"' && (c < 0x20 || c > 0x7e || c == '\\')) << i;
  }
  return m;
}

// The commonest form, read from the quotes' places alone: no white space,
// every value a string, no byte a plain string may not hold (marks.bad is 0).
// Members are then `"key":"value"` joined by commas, and each quote is where
// the one before it says. Looking up each next byte from the last one read
// would chain every step on the one before; the quotes' places are all known
// at once. Calls member(key, value) in order; false: another form (forget
// what member was told).
template <class F>
[[gnu::always_inline]] inline bool walk_string_members(std::string_view s, const ShortMarks& marks, F&& member) {
  const std::size_t n = s.size();
  if (n < 3 || s[0] != '{' || s[n - 1] != '}') return false;
  std::uint64_t q = marks.quotes;
  std::size_t key_at = 1;
  for (std::size_t count = 0;; ++count) {
    // A member's four quotes; fewer left: not this form. One test for all
    // four, so each place below is taken from a word known not to be 0.
    const std::uint64_t q1 = q & (q - 1), q2 = q1 & (q1 - 1), q3 = q2 & (q2 - 1);
    if (q3 == 0) return false;
    const auto k0 = static_cast<std::size_t>(__builtin_ctzll(q)), k1 = static_cast<std::size_t>(__builtin_ctzll(q1)),
               v0 = static_cast<std::size_t>(__builtin_ctzll(q2)), v1 = static_cast<std::size_t>(__builtin_ctzll(q3));
    q = q3 & (q3 - 1);
    if (k0 != key_at || v1 >= n || s[k1 + 1] != ':' || v0 != k1 + 2) return false;
    if (count == FlatObject::kMaxMembers) return false;
    member(std::string_view(s.data() + k0 + 1, k1 - k0 - 1), std::string_view(s.data() + v0 + 1, v1 - v0 - 1));
    if (v1 + 2 == n) return true;  // the closing brace
    if (s[v1 + 1] != ',') return false;
    key_at = v1 + 2;
  }
}

}  // namespace flat_detail

// The same look, inline, for the commonest form alone: a text of at most 64
// bytes that read_flat_object would read as string members only, with no
// white space. Calls member(key, value) for each member in order and answers
// true; false for any other text (which read_flat_object may still read),
// and then what member was told is to be forgotten.
template <class F>
[[gnu::always_inline]] inline bool visit_string_members(std::string_view text, F&& member) {
  if (text.size() > 64) return false;
  const flat_detail::ShortMarks marks = flat_detail::mark_short(text);
  return marks.bad == 0 && flat_detail::walk_string_members(text, marks, member);
}

}  // namespace quelvo::json
