#pragma once
// The project's one JSON layer: a value tree that keeps what was read
// (positions, repeated keys, number lexemes), a strict RFC 8259 reader,
// typed reading for declared records, and the writers.
//
// Depth counts opened arrays and objects, the outermost one being level 1;
// with max_depth 127 a document of 127 nested levels reads and a 128th level
// is refused. Lines and columns count from 1; a column counts bytes.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "quelvo/base/json_number.h"
#include "quelvo/base/result.h"

namespace quelvo::json {

// A place in the source text; line 0 means the value was not read from text.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

enum class ErrorKind {
  syntax,           // malformed text
  eof,              // the text ends inside a value, or holds none
  trailing,         // something other than white space after the value
  depth,            // nesting beyond max_depth
  duplicate_key,    // a repeated key under Duplicates::refuse
  invalid_type,     // a value of the wrong JSON type, or a fraction for an integer
  invalid_value,    // the right type out of range (a negative count, say)
  invalid_length,   // an array form with too few or too many elements
  missing_field,    // "missing field `name`"
  duplicate_field,  // "duplicate field `name`"
  unknown_variant,  // a name outside an enumeration
  unwritable,       // a writer was handed what it cannot write
  other,            // a record's own rule (a date that does not parse, say)
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;  // without the position
  Position position;    // where reading stopped; unknown for values not read from text
  // The message, followed by " at line L column C" when the position is known.
  std::string text() const;
};

enum class Type { null, boolean, number, string, array, object };

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  static Value from_bool(bool b);
  static Value from_i64(std::int64_t v);
  static Value from_u64(std::uint64_t v);
  static Value from_double(double v);
  static Value from_number(Number n);
  static Value from_string(std::string s);
  static Value array();
  // An array of these texts, in their order.
  static Value from_strings(const std::vector<std::string>& items);
  static Value object();

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_number() const { return type() == Type::number; }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }

  // Each accessor requires the matching type; a mismatch is a programming
  // error and ends the process.
  bool as_bool() const;
  const Number& as_number() const;
  const std::string& as_string() const;
  const Array& items() const;
  Array& items();
  // Members in reading order; under Duplicates::keep_all a key may repeat.
  const Object& members() const;
  Object& members();

  // Object: the value of the last member named `key`; nullptr when there is
  // none or this is not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Array: appends `v`.
  Value& push(Value v) &;
  Value&& push(Value v) &&;
  // Object: replaces the value of the last member named `key`, or appends one.
  Value& set(std::string key, Value v) &;
  Value&& set(std::string key, Value v) &&;

  // At every depth, leaves each key once, in the place where it first came,
  // holding its last value: the dynamic value's "later key wins".
  void drop_repeats();
  // drop_repeats(), then each object's members in ascending byte order of
  // their keys at every depth: the order KeyOrder::sorted writes, so such a
  // value gives the same text whichever order a writer keeps.
  void sort_keys();

  // Where the value starts in the source, and for arrays and objects where
  // its closing bracket is.
  Position position() const { return begin_; }
  Position end_position() const { return end_; }
  void set_positions(Position begin, Position end) {
    begin_ = begin;
    end_ = end;
  }

  // JSON equality: objects compare as maps from key to last value, arrays
  // element by element, numbers by kind and value; positions are ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
  Position begin_;
  Position end_;
};

struct Member {
  std::string key;
  Value value;
  Position key_position;
};

// ---------------------------------------------------------------- reading text

enum class Duplicates {
  refuse,     // a repeated key is a duplicate_key error at the repeat
  keep_last,  // the later value wins, in the place of the first
  keep_all,   // every member is kept; typed readers decide for themselves
};

inline constexpr std::size_t kDefaultMaxDepth = 127;

struct ReadOptions {
  std::size_t max_depth = kDefaultMaxDepth;
  Duplicates duplicates = Duplicates::keep_last;
};

// Reads exactly one JSON value (RFC 8259, strict), with optional white space
// around it.
Result<Value, Error> parse(std::string_view text, const ReadOptions& options = {});

// The string whose opening quote is text[at], its escapes decoded as parse
// decodes them; `at` then stands past the closing quote. None when there is
// no quote at `at` or the string is malformed (`at` then says nothing). For
// walks of their own over JSON text: time linear in the string, memory of
// the string alone.
std::optional<std::string> read_string_at(std::string_view text, std::size_t& at);

// ------------------------------------------------------------- typed reading

// What the source of a typed read was; it decides three things.
struct Context {
  bool positions = true;       // errors carry the position of the offending value
  bool refuse_repeats = true;  // a declared key given twice is "duplicate field"; else the later wins
  bool extra_is_trailing = true;  // extra array-form elements: trailing error; else invalid length
  static Context text() { return {}; }
  static Context value() { return {false, false, false}; }
};

// Errors for readers written outside this file; the position is `at`'s when
// the context keeps positions.
Error error_at(ErrorKind kind, std::string message, const Value& at, const Context& cx);
Error invalid_type(const Value& found, std::string_view expected, const Context& cx);
Error invalid_value(const Value& found, std::string_view expected, const Context& cx);
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

Result<std::string, Error> read_string(const Value& v, const Context& cx);
Result<bool, Error> read_bool(const Value& v, const Context& cx);
// Any number, integers included, as the nearest single or double; one
// beyond the single's range is an invalid value for f32.
Result<float, Error> read_f32(const Value& v, const Context& cx);
Result<double, Error> read_f64(const Value& v, const Context& cx);
// Any value, null included, with repeated keys dropped (the later wins).
Result<Value, Error> read_any(const Value& v, const Context& cx);
// A string equal to one of `names`; answers its index.
Result<std::size_t, Error> read_variant(const Value& v, std::initializer_list<std::string_view> names,
                                        const Context& cx);

// A string member `tag_key` of an object, equal to one of `names`: the tag
// of a tagged record whose other fields sit beside it (read them with a
// Record over the same object; the tag is skipped there as undeclared).
// Absent is "missing field", twice is "duplicate field" under a text context.
Result<std::size_t, Error> read_tag(const Value& object, std::string_view tag_key,
                                    std::initializer_list<std::string_view> names, const Context& cx);

namespace detail {
// Exact integers of `bits` bits in [min, max]; the bits name the type in errors.
Result<std::uint64_t, Error> read_unsigned(const Value& v, const Context& cx, std::uint64_t max, int bits);
Result<std::int64_t, Error> read_signed(const Value& v, const Context& cx, std::int64_t min, std::int64_t max,
                                        int bits);
Error needs_array(const Value& v, const Context& cx);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// Exact integers only: a fraction or exponent (1.0, 1e3), or an integer
// beyond 64 bits, is an invalid type; an integer outside I's range is an
// invalid value.
template <std::integral I>
  requires(!std::same_as<I, bool>)
Result<I, Error> read_integer(const Value& v, const Context& cx) {
  constexpr int bits = static_cast<int>(sizeof(I) * 8);
  if constexpr (std::is_signed_v<I>) {
    auto r = detail::read_signed(v, cx, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), bits);
    if (!r) return fail(std::move(r).error());
    return static_cast<I>(*r);
  } else {
    auto r = detail::read_unsigned(v, cx, std::numeric_limits<I>::max(), bits);
    if (!r) return fail(std::move(r).error());
    return static_cast<I>(*r);
  }
}

// The reader for a type: strings, bools, integers, float, double, Value,
// std::optional<T> (null is no value) and std::vector<T> of those.
template <class T>
Result<T, Error> read(const Value& v, const Context& cx);

// A reader for an array whose every element `element` reads.
template <class F>
auto array_of(F element) {
  using T = typename std::invoke_result_t<F&, const Value&, const Context&>::value_type;
  return [element](const Value& v, const Context& cx) -> Result<std::vector<T>, Error> {
    if (!v.is_array()) return fail(detail::needs_array(v, cx));
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const Value& item : v.items()) {
      auto r = element(item, cx);
      if (!r) return fail(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  };
}

// A reader of std::optional<T> from `reader` of T: null is no value.
template <class F>
auto nullable(F reader) {
  using T = typename std::invoke_result_t<F&, const Value&, const Context&>::value_type;
  return [reader](const Value& v, const Context& cx) -> Result<std::optional<T>, Error> {
    if (v.is_null()) return std::optional<T>();
    auto r = reader(v, cx);
    if (!r) return fail(std::move(r).error());
    return std::optional<T>(std::move(*r));
  };
}

template <class T>
Result<T, Error> read(const Value& v, const Context& cx) {
  if constexpr (std::same_as<T, std::string>) {
    return read_string(v, cx);
  } else if constexpr (std::same_as<T, bool>) {
    return read_bool(v, cx);
  } else if constexpr (std::integral<T>) {
    return read_integer<T>(v, cx);
  } else if constexpr (std::same_as<T, float>) {
    return read_f32(v, cx);
  } else if constexpr (std::same_as<T, double>) {
    return read_f64(v, cx);
  } else if constexpr (std::same_as<T, Value>) {
    return read_any(v, cx);
  } else if constexpr (detail::is_optional<T>::value) {
    return nullable(read<typename T::value_type>)(v, cx);
  } else if constexpr (detail::is_vector<T>::value) {
    return array_of(read<typename T::value_type>)(v, cx);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type: pass a reader function");
  }
}

// Reads a declared record from an object, or from an array of its values in
// declaration order. Fields are declared in order by binding them to the
// members that receive them; a record's reader is then a few lines:
//
//   Result<Rerank, json::Error> read_rerank(const json::Value& v, const json::Context& cx) {
//     Rerank r;
//     QUELVO_TRY_VOID(json::Record("RerankRequest", cx)
//                         .required("query", r.query)
//                         .required("documents", r.documents)
//                         .defaulted("top_n", r.top_n)  // std::optional<std::uint32_t>
//                         .read(v));
//     return r;
//   }
//
// Object form: keys match exactly; undeclared keys are skipped with their
// value; a declared key given twice is "duplicate field `key`" (or, under
// Context::value(), the later wins); after the last member the first missing
// required field in declaration order is "missing field `key`".
// Array form: element i is field i. A missing element is an invalid length
// unless its field is defaulted; extra elements are a trailing error (text)
// or an invalid length (value).
// Keys and aliases are kept as views: pass literals. Bound members must stay
// in place until read() returns.
class Record {
 public:
  Record(std::string_view name, const Context& cx) : name_(name), cx_(cx) {}

  // Must be present; null goes to the reader (which refuses it unless the
  // type takes null, as Value does).
  template <class T>
  Record& required(std::string_view key, T& out) {
    return required(key, out, ::quelvo::json::read<T>);
  }
  template <class T, class F>
  Record& required(std::string_view key, T& out, F reader) {
    return add(key, Presence::required, bind(out, std::move(reader)), nullptr);
  }

  // Absent or null: no value. In the array form the element must be there
  // (null for none); use defaulted() with a std::optional for a field that
  // may also be left off the end of the array.
  template <class T>
  Record& optional(std::string_view key, std::optional<T>& out) {
    return optional(key, out, ::quelvo::json::read<T>);
  }
  template <class T, class F>
  Record& optional(std::string_view key, std::optional<T>& out, F reader) {
    return add(key, Presence::optional, bind(out, std::move(reader)), [&out] { out.reset(); });
  }

  // Absent (or left off the end of the array): `out` keeps the value it
  // holds, which is the default. Null goes to the reader unless
  // null_as_default() follows; a std::optional with a reader of one's own
  // takes nullable(reader).
  template <class T>
  Record& defaulted(std::string_view key, T& out) {
    return defaulted(key, out, ::quelvo::json::read<T>);
  }
  template <class T, class F>
  Record& defaulted(std::string_view key, T& out, F reader) {
    return add(key, Presence::defaulted, bind(out, std::move(reader)), nullptr);
  }

  // Modifiers of the field declared last.
  Record& alias(std::string_view other_key);
  Record& null_as_default();

  // Reads `v` as the record; the first failure ends the reading.
  Result<void, Error> read(const Value& v) const;
  // Array form over the elements of `array` from index `first` on (after a
  // tag, say); `array` must be an array.
  Result<void, Error> read_elements(const Value& array, std::size_t first) const;

 private:
  enum class Presence { required, optional, defaulted };
  using ReadFn = std::function<Result<void, Error>(const Value&, const Context&)>;
  struct Field {
    std::string_view key;
    std::vector<std::string_view> aliases;
    Presence presence;
    bool null_as_default = false;
    ReadFn read;
    std::function<void()> clear;  // optional fields: set to no value
  };

  template <class T, class F>
  static ReadFn bind(T& out, F reader) {
    return [&out, reader = std::move(reader)](const Value& v, const Context& cx) -> Result<void, Error> {
      auto r = reader(v, cx);
      if (!r) return fail(std::move(r).error());
      out = std::move(*r);
      return {};
    };
  }
  Record& add(std::string_view key, Presence presence, ReadFn read, std::function<void()> clear);
  const Field* field_for(std::string_view key, std::size_t* index) const;
  Result<void, Error> read_field(const Field& f, const Value& v) const;
  Result<void, Error> read_object(const Value& v) const;

  std::string_view name_;
  Context cx_;
  std::vector<Field> fields_;
};

// Parses `text` (repeats kept for the reader to judge) and hands the value to
// `reader` with Context::text().
template <class F>
auto read_text(std::string_view text, F&& reader, std::size_t max_depth = kDefaultMaxDepth)
    -> std::invoke_result_t<F&, const Value&, const Context&> {
  auto v = parse(text, ReadOptions{max_depth, Duplicates::keep_all});
  if (!v) return fail(std::move(v).error());
  return reader(*v, Context::text());
}

// ------------------------------------------------------------------- writing

// Writes `s` between double quotes: " and \ escaped, 0x08 0x09 0x0A 0x0C 0x0D
// as \b \t \n \f \r, other bytes below 0x20 as \u00xx in lower-case hex,
// every other byte (/, 0x7F and UTF-8 sequences included) as it is.
void append_quoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);

enum class KeyOrder {
  as_read,  // members in their order, repeats included
  sorted,   // by the keys' UTF-8 bytes at every depth, a repeated key once with its last value
};
enum class NonFinite { null, fail };

struct WriteOptions {
  FloatStyle floats = FloatStyle::plain_exponent;
  NonFinite non_finite = NonFinite::null;
  KeyOrder keys = KeyOrder::as_read;  // for Values handed to the writer
  int indent = 0;  // spaces per level, one member per line and ": "; 0 writes compact text
};

// A streaming writer for records written field by field in declaration order.
// Misuse (a key outside an object, say) is not checked beyond what finish() sees.
class Writer {
 public:
  explicit Writer(WriteOptions options = {}) : options_(options) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& null();
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Writer& integer(I v) {
    if constexpr (std::is_signed_v<I>) {
      return signed_integer(v);
    } else {
      return unsigned_integer(v);
    }
  }
  // A float is widened to double first.
  Writer& number(double d);
  Writer& value(const Value& v);

  // key() followed by the value: strings, bools, integers, floats, Values,
  // vectors of those, and std::optional (no value is written as null).
  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return any(v);
  }
  // As field(), but the member is left out when `v` has no value.
  template <class T>
  Writer& field_if(std::string_view k, const std::optional<T>& v) {
    if (v) field(k, *v);
    return *this;
  }

  // The text, or the first thing that could not be written (a non-finite
  // number under NonFinite::fail) or an array or object left open.
  Result<std::string, Error> finish() &&;
  // The text so far; for writers that cannot fail (NonFinite::null).
  std::string take() && { return std::move(out_); }

 private:
  Writer& signed_integer(std::int64_t v);
  Writer& unsigned_integer(std::uint64_t v);
  template <class T>
  Writer& any(const T& v) {
    if constexpr (std::same_as<T, bool>) {
      return boolean(v);
    } else if constexpr (std::integral<T>) {
      return integer(v);
    } else if constexpr (std::floating_point<T>) {
      return number(static_cast<double>(v));
    } else if constexpr (std::same_as<T, Value>) {
      return value(v);
    } else if constexpr (std::convertible_to<const T&, std::string_view>) {
      return string(v);
    } else if constexpr (detail::is_optional<T>::value) {
      return v ? any(*v) : null();
    } else if constexpr (detail::is_vector<T>::value) {
      begin_array();
      for (const auto& item : v) any(item);
      return end_array();
    } else {
      static_assert(sizeof(T) == 0, "no JSON writer for this type: write it member by member");
    }
  }
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline(std::size_t depth);
  void write_value(const Value& v);

  struct Level {
    bool empty = true;
  };
  WriteOptions options_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// The whole value as text, by the options; a non-finite number is written as
// null whatever `non_finite` says (a Writer's finish() reports one).
std::string write(const Value& v, const WriteOptions& options = {});
// Compact, keys sorted at every depth, repeats once with the last value.
std::string write_sorted(const Value& v, FloatStyle floats = FloatStyle::plain_exponent);

}  // namespace quelvo::json
