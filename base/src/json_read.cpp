// Typed reading: scalar conversions and the record reader.

#include "quelvo/base/json.h"

#include <cmath>

namespace quelvo::json {
namespace {

std::string backticked(std::string_view s) { return "`" + std::string(s) + "`"; }

// The lexeme comes first so that a message shows a number as it was written, such as `1e3` or
// `1.0`. Without one, as_u64 serves integers too large for as_i64, and format_double the rest.
std::string number_text(const Number& n) {
  if (!n.lexeme().empty()) return n.lexeme();
  if (auto i = n.as_i64()) return std::to_string(*i);
  if (auto u = n.as_u64()) return std::to_string(*u);
  if (auto d = format_double(n.as_double())) return *d;
  // Reached when format_double gives no text. NaN is tested first because NaN < 0 is false and
  // would come out as "inf".
  return std::isnan(n.as_double()) ? "NaN" : (n.as_double() < 0 ? "-inf" : "inf");
}

}  // namespace

// Without positions in the context the error gets the default Position, and its text then carries
// no line and column.
Error error_at(ErrorKind kind, std::string message, const Value& at, const Context& cx) {
  return Error{kind, std::move(message), cx.positions ? at.position() : Position{}};
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::null: return "null";
    case Type::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::number:
      return (v.as_number().is_integer() ? "integer " : "floating point ") + backticked(number_text(v.as_number()));
    case Type::string: return "string " + quote(v.as_string());
    case Type::array: return "sequence";
    // Leaves the switch for the return below it, which gives "map".
    case Type::object: break;
  }
  return "map";
}

// For a value of the wrong JSON type or number form. invalid_value is for one of the right form
// that the target cannot hold: for u32, "7" in quotes is the first and -1 the second.
Error invalid_type(const Value& found, std::string_view expected, const Context& cx) {
  return error_at(ErrorKind::invalid_type, "invalid type: " + describe(found) + ", expected " + std::string(expected),
                  found, cx);
}

Error invalid_value(const Value& found, std::string_view expected, const Context& cx) {
  return error_at(ErrorKind::invalid_value,
                  "invalid value: " + describe(found) + ", expected " + std::string(expected), found, cx);
}

Result<std::string, Error> read_string(const Value& v, const Context& cx) {
  if (!v.is_string()) return fail(invalid_type(v, "a string", cx));
  return v.as_string();
}

Result<bool, Error> read_bool(const Value& v, const Context& cx) {
  if (!v.is_bool()) return fail(invalid_type(v, "a boolean", cx));
  return v.as_bool();
}

Result<float, Error> read_f32(const Value& v, const Context& cx) {
  if (!v.is_number()) return fail(invalid_type(v, "f32", cx));
  // Beyond the single's range the number would be held as infinity, which no
  // writer gives back as a number: out of range, as an integer can be.
  const float f = v.as_number().as_float();
  // Only overflow is refused: 3.5e38 becomes infinity and fails, while 1e-50, far below the
  // smallest single, stays finite and passes with its precision lost.
  if (!std::isfinite(f)) return fail(invalid_value(v, "f32", cx));
  return f;
}

Result<double, Error> read_f64(const Value& v, const Context& cx) {
  if (!v.is_number()) return fail(invalid_type(v, "f64", cx));
  return v.as_number().as_double();
}

Result<Value, Error> read_any(const Value& v, const Context&) {
  // The argument is const and drop_repeats works in place, so a copy is cleaned. With that a tree
  // parsed with keep_all comes out with one member per key at every depth.
  Value out = v;
  out.drop_repeats();
  return out;
}

// Gives the index in names, so a caller that maps it to an enum or a switch has to keep both in
// the same order. The match is exact, case included.
Result<std::size_t, Error> read_variant(const Value& v, std::initializer_list<std::string_view> names,
                                        const Context& cx) {
  if (!v.is_string()) return fail(invalid_type(v, "a string", cx));
  std::size_t i = 0;
  for (std::string_view name : names) {
    if (v.as_string() == name) return i;
    ++i;
  }
  std::string expected;
  if (names.size() == 0) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = "expected " + backticked(*names.begin());
  } else if (names.size() == 2) {
    // An initializer_list has no operator[], hence the step from begin(). For hot and cold this
    // reads "expected `hot` or `cold`"; three or more names become a list with commas.
    expected = "expected " + backticked(*names.begin()) + " or " + backticked(*(names.begin() + 1));
  } else {
    expected = "expected one of ";
    bool first = true;
    for (std::string_view name : names) {
      if (!first) expected += ", ";
      expected += backticked(name);
      first = false;
    }
  }
  return fail(error_at(ErrorKind::unknown_variant, "unknown variant " + backticked(v.as_string()) + ", " + expected,
                       v, cx));
}

Result<std::size_t, Error> read_tag(const Value& object, std::string_view tag_key,
                                    std::initializer_list<std::string_view> names, const Context& cx) {
  if (!object.is_object()) return fail(invalid_type(object, "a map", cx));
  const Member* tag = nullptr;
  for (const Member& m : object.members()) {
    if (m.key != tag_key) continue;
    // Where repeats are refused, the second tag ends the search at its key, before either value is
    // looked at. Otherwise the loop runs on and the last tag counts.
    if (tag != nullptr && cx.refuse_repeats) {
      return fail(Error{ErrorKind::duplicate_field, "duplicate field " + backticked(tag_key),
                        cx.positions ? m.key_position : Position{}});
    }
    tag = &m;
  }
  if (tag == nullptr) {
    // A missing member has no place of its own, so the error points at the object's closing
    // bracket.
    return fail(Error{ErrorKind::missing_field, "missing field " + backticked(tag_key),
                      cx.positions ? object.end_position() : Position{}});
  }
  return read_variant(tag->value, names, cx);
}

namespace detail {

Error needs_array(const Value& v, const Context& cx) { return invalid_type(v, "a sequence", cx); }

// The limit is max alone; bits only forms the type name in messages. The two have to agree, or an
// error would name the wrong type.
Result<std::uint64_t, Error> read_unsigned(const Value& v, const Context& cx, std::uint64_t max, int bits) {
  std::string name = "u" + std::to_string(bits);
  // Numbers such as 1.0, 1e3 and -0 are not integers here and fail as a wrong type, whatever their
  // value.
  if (!v.is_number() || !v.as_number().is_integer()) return fail(invalid_type(v, name, cx));
  auto u = v.as_number().as_u64();
  // as_u64 is empty for a negative integer, so -1 is refused here as a value out of range, as is
  // 4294967296 when max is 4294967295.
  if (!u || *u > max) return fail(invalid_value(v, name, cx));
  return *u;
}

Result<std::int64_t, Error> read_signed(const Value& v, const Context& cx, std::int64_t min, std::int64_t max,
                                        int bits) {
  std::string name = "i" + std::to_string(bits);
  if (!v.is_number() || !v.as_number().is_integer()) return fail(invalid_type(v, name, cx));
  auto i = v.as_number().as_i64();
  // An integer above the signed range, such as 9223372036854775808, leaves as_i64 empty and is out
  // of range, not of a wrong type.
  if (!i || *i < min || *i > max) return fail(invalid_value(v, name, cx));
  return *i;
}

}  // namespace detail

// ------------------------------------------------------------------- Record

Record& Record::add(std::string_view key, Presence presence, ReadFn read, std::function<void()> clear) {
  // The order of declaration matters: it is the element order of the array form and the order in
  // which missing fields are reported.
  fields_.push_back(Field{key, {}, presence, false, std::move(read), std::move(clear)});
  return *this;
}

// Applies to the field declared last, so it has to follow that field directly. Before any field it
// does nothing.
Record& Record::alias(std::string_view other_key) {
  if (!fields_.empty()) fields_.back().aliases.push_back(other_key);
  return *this;
}

// Also acts on the field declared last. read_field looks at the mark only for defaulted fields; on
// others it has no effect.
Record& Record::null_as_default() {
  if (!fields_.empty()) fields_.back().null_as_default = true;
  return *this;
}

// Compares the key and its aliases with each field in turn, and the first declared match wins. The
// index is written only on a match.
const Record::Field* Record::field_for(std::string_view key, std::size_t* index) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const Field& f = fields_[i];
    bool match = f.key == key;
    for (std::string_view a : f.aliases) match = match || a == key;
    if (match) {
      *index = i;
      return &f;
    }
  }
  return nullptr;
}

// Null is settled before the field's reader sees it. An optional field is cleared, and a defaulted
// one marked null_as_default keeps what it holds. Any other null goes to the reader, which may
// accept it, as for a field of type Value, or refuse it, as for a string.
Result<void, Error> Record::read_field(const Field& f, const Value& v) const {
  if (v.is_null()) {
    if (f.presence == Presence::optional) {
      f.clear();
      return {};
    }
    if (f.presence == Presence::defaulted && f.null_as_default) return {};
  }
  return f.read(v, cx_);
}

Result<void, Error> Record::read_object(const Value& v) const {
  const auto& members = v.members();
  // Which member each one is, and (when the later wins) which one counts.
  std::vector<std::size_t> field_of(members.size(), fields_.size());
  // One past the last index means "none" in both tables. Later members overwrite earlier ones in
  // counted, so it ends up holding the last member of each field, whether that came by key or by
  // alias.
  std::vector<std::size_t> counted(fields_.size(), members.size());
  for (std::size_t m = 0; m < members.size(); ++m) {
    std::size_t i = 0;
    if (field_for(members[m].key, &i) != nullptr) {
      field_of[m] = i;
      counted[i] = m;
    }
  }

  std::vector<bool> seen(fields_.size(), false);
  for (std::size_t m = 0; m < members.size(); ++m) {
    std::size_t i = field_of[m];
    if (i == fields_.size()) continue;  // not declared: skipped with its value
    const Field& f = fields_[i];
    // Where repeats are refused, members are read in document order, so a bad first value is
    // reported before a later repeat. In the other mode earlier repeats are skipped unread:
    // {"id":5,"id":"b"} gives "b", although 5 is no string.
    if (cx_.refuse_repeats) {
      if (seen[i]) {
        Error e{ErrorKind::duplicate_field, "duplicate field " + backticked(f.key), {}};
        if (cx_.positions) e.position = members[m].key_position;
        return fail(std::move(e));
      }
    } else if (counted[i] != m) {
      continue;  // a later member with this key wins
    }
    seen[i] = true;
    QUELVO_TRY_VOID(read_field(f, members[m].value));
  }

  // Runs after the members, so a bad value is reported before a missing field, and of several
  // missing fields the first declared is named. An absent optional is cleared; an absent defaulted
  // field keeps the value the caller put there.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (seen[i]) continue;
    const Field& f = fields_[i];
    if (f.presence == Presence::optional) f.clear();
    if (f.presence == Presence::required) {
      Error e{ErrorKind::missing_field, "missing field " + backticked(f.key), {}};
      if (cx_.positions) e.position = v.end_position();
      return fail(std::move(e));
    }
  }
  return {};
}

// Elements before first, such as a tag, are passed over and not counted in the lengths. The value
// has to be an array; read checks that, a direct caller must do so itself.
Result<void, Error> Record::read_elements(const Value& array, std::size_t first) const {
  const auto& items = array.items();
  // The comparison keeps the unsigned subtraction from wrapping round when the array is shorter
  // than first.
  std::size_t n = items.size() > first ? items.size() - first : 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const Field& f = fields_[i];
    if (i < n) {
      QUELVO_TRY_VOID(read_field(f, items[first + i]));
    } else if (f.presence != Presence::defaulted) {
      Error e{ErrorKind::invalid_length,
              "invalid length " + std::to_string(i) + ", expected struct " + std::string(name_) + " with " +
                  std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements"),
              {}};
      if (cx_.positions) e.position = array.end_position();
      return fail(std::move(e));
    }
  }
  // Extra elements are looked at only after the declared ones were read, so a fault in a field is
  // reported first.
  if (n > fields_.size()) {
    const Value& extra = items[first + fields_.size()];
    if (cx_.extra_is_trailing) return fail(error_at(ErrorKind::trailing, "trailing characters", extra, cx_));
    return fail(Error{ErrorKind::invalid_length,
                      "invalid length " + std::to_string(n) + ", expected fewer elements in array",
                      cx_.positions ? extra.position() : Position{}});
  }
  return {};
}

Result<void, Error> Record::read(const Value& v) const {
  if (v.is_object()) return read_object(v);
  if (v.is_array()) return read_elements(v, 0);
  return fail(invalid_type(v, "struct " + std::string(name_), cx_));
}

}  // namespace quelvo::json
