// The writers: the one string escaper, the streaming Writer, Value writing.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "quelvo/base/json.h"

namespace quelvo::json {

// Copies stretches that need no escape in one piece and stops at a quote, a backslash or a control
// byte. Bytes from 0x80 up pass through unchanged, so UTF-8 text is neither escaped nor checked.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a UTF-8 byte would be negative and pass for a control byte without
    // this cast.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

void Writer::newline(std::size_t depth) {
  if (options_.indent <= 0) return;
  out_.push_back('\n');
  out_.append(depth * static_cast<std::size_t>(options_.indent), ' ');
}

// Runs before each key and each value. A value right after its key needs no separator; any other
// entry in a container gets a comma unless it is the first, then a new line at its depth. At the
// top level nothing is added.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  if (!levels_.back().empty) out_.push_back(',');
  levels_.back().empty = false;
  newline(levels_.size());
}

void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  levels_.push_back(Level{});
}

void Writer::close(char bracket) {
  // Read before the level is popped. An empty container closes on the same line, as []; otherwise
  // the bracket goes on a new line at the parent's depth, which is why the pop precedes newline.
  bool empty = levels_.empty() || levels_.back().empty;
  if (!levels_.empty()) levels_.pop_back();
  if (!empty) newline(levels_.size());
  out_.push_back(bracket);
}

Writer& Writer::begin_object() {
  open('{');
  return *this;
}
Writer& Writer::end_object() {
  close('}');
  return *this;
}
Writer& Writer::begin_array() {
  open('[');
  return *this;
}
Writer& Writer::end_array() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_.append(options_.indent > 0 ? ": " : ":");
  // Tells the next before_value to leave out the comma and line break.
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::signed_integer(std::int64_t v) {
  before_value();
  out_.append(std::to_string(v));
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  out_.append(std::to_string(v));
  return *this;
}

Writer& Writer::number(double d) {
  before_value();
  // The first failure is kept and writing goes on, so a chain of calls needs no checks; finish
  // reports it.
  if (!std::isfinite(d) && options_.non_finite == NonFinite::fail && !error_)
    error_ = Error{ErrorKind::unwritable, "cannot write a non-finite number", {}};
  append_double(out_, d, options_.floats);
  return *this;
}

Writer& Writer::value(const Value& v) {
  write_value(v);
  return *this;
}

void Writer::write_value(const Value& v) {
  switch (v.type()) {
    case Type::null: null(); return;
    case Type::boolean: boolean(v.as_bool()); return;
    case Type::string: string(v.as_string()); return;
    case Type::number: {
      const Number& n = v.as_number();
      // The order matters: integers are tried as signed, then as unsigned for those above the
      // signed maximum, and what fits neither is written as a double.
      if (auto i = n.as_i64()) {
        signed_integer(*i);
      } else if (auto u = n.as_u64()) {
        unsigned_integer(*u);
      } else {
        number(n.as_double());
      }
      return;
    }
    case Type::array:
      begin_array();
      for (const Value& item : v.items()) write_value(item);
      end_array();
      return;
    case Type::object: break;
  }
  const auto& members = v.members();
  begin_object();
  // This order writes repeated keys as they stand, while the sorted one below writes each key
  // once.
  if (options_.keys == KeyOrder::as_read) {
    for (const Member& m : members) {
      key(m.key);
      write_value(m.value);
    }
  } else {
    // Indexes are sorted because the value is const. The stable sort leaves the last-read member
    // at the end of its run of equal keys, and the loop skips the ones before it.
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Member& m = members[order[i]];
      if (i + 1 < order.size() && members[order[i + 1]].key == m.key) continue;  // a later one wins
      key(m.key);
      write_value(m.value);
    }
  }
  end_object();
}

// Uses up the writer. A recorded number failure is reported ahead of a container left open.
Result<std::string, Error> Writer::finish() && {
  if (error_) return fail(std::move(*error_));
  if (!levels_.empty()) return fail(Error{ErrorKind::unwritable, "an array or object was left open", {}});
  return std::move(out_);
}

std::string write(const Value& v, const WriteOptions& options) {
  WriteOptions o = options;
  // Overrides the caller's choice: this function returns a plain string and has no way to report a
  // failure.
  o.non_finite = NonFinite::null;
  Writer w(o);
  w.value(v);
  return std::move(w).take();
}

std::string write_sorted(const Value& v, FloatStyle floats) {
  WriteOptions o;
  o.floats = floats;
  o.keys = KeyOrder::sorted;
  return write(v, o);
}

}  // namespace quelvo::json
