/*
 * Builds, reads, edits and compares JSON values held in one variant, data_. An object is a list of
 * members in the order they came, and the list may repeat a key. Lookup, equality and repeat
 * removal all let the last member with a key decide its value. The factories fill data_, and the
 * accessors check the type it holds and end the process on a mismatch. Sorting works in place and
 * depends on repeats being dropped first.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <unordered_map>

#include "quelvo/base/json.h"

namespace quelvo::json {
namespace {

// Ends the process, so the accessors need no return after calling it. Code unsure of a value's
// type must check it before using them.
[[noreturn]] void wrong_type(const char* wanted) {
  std::fprintf(stderr, "json::Value: not %s\n", wanted);
  std::abort();
}

// Indexes of the members that hold each key's last value, sorted by key.
std::vector<std::size_t> last_by_key(const Value::Object& members) {
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort must be stable: equal keys stay in member order, so the last index of each run is the
  // member that counts. Keys b, a, b sort to indexes 1, 0, 2, and the result is 1, 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < order.size(); ++i) {
    bool last_of_key = i + 1 == order.size() || members[order[i + 1]].key != members[order[i]].key;
    if (last_of_key) out.push_back(order[i]);
  }
  return out;
}

// Each object's members by key at every depth; the keys are unique, so no
// two members compare equal.
void sort_unique_keys(Value& v) {
  if (v.is_array()) {
    for (Value& item : v.items()) sort_unique_keys(item);
  } else if (v.is_object()) {
    std::sort(v.members().begin(), v.members().end(),
              [](const Member& a, const Member& b) { return a.key < b.key; });
    for (Member& m : v.members()) sort_unique_keys(m.value);
  }
}

}  // namespace

std::string Error::text() const {
  if (!position.known()) return message;
  return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

Value Value::from_bool(bool b) {
  Value v;
  v.data_ = b;
  return v;
}
Value Value::from_i64(std::int64_t i) { return from_number(Number::from_i64(i)); }
Value Value::from_u64(std::uint64_t u) { return from_number(Number::from_u64(u)); }
Value Value::from_double(double d) { return from_number(Number::from_double(d)); }
Value Value::from_number(Number n) {
  Value v;
  v.data_ = std::move(n);
  return v;
}
Value Value::from_string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}
Value Value::array() {
  Value v;
  v.data_ = Array{};
  return v;
}
Value Value::from_strings(const std::vector<std::string>& items) {
  Value a = array();
  for (const auto& item : items) a.push(from_string(item));
  return a;
}
Value Value::object() {
  Value v;
  v.data_ = Object{};
  return v;
}

bool Value::as_bool() const {
  if (auto* p = std::get_if<bool>(&data_)) return *p;
  wrong_type("a boolean");
}
const Number& Value::as_number() const {
  if (auto* p = std::get_if<Number>(&data_)) return *p;
  wrong_type("a number");
}
const std::string& Value::as_string() const {
  if (auto* p = std::get_if<std::string>(&data_)) return *p;
  wrong_type("a string");
}
const Value::Array& Value::items() const {
  if (auto* p = std::get_if<Array>(&data_)) return *p;
  wrong_type("an array");
}
Value::Array& Value::items() {
  if (auto* p = std::get_if<Array>(&data_)) return *p;
  wrong_type("an array");
}
const Value::Object& Value::members() const {
  if (auto* p = std::get_if<Object>(&data_)) return *p;
  wrong_type("an object");
}
Value::Object& Value::members() {
  if (auto* p = std::get_if<Object>(&data_)) return *p;
  wrong_type("an object");
}

// Searches from the back so that the last of several equal keys is found, and gives null for a
// value that is not an object. The pointer leads into the member list, so adding a member can
// invalidate it.
const Value* Value::find(std::string_view key) const {
  auto* members = std::get_if<Object>(&data_);
  if (members == nullptr) return nullptr;
  for (auto it = members->rbegin(); it != members->rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // The const overload does the search; the cast takes off the const added here, as this object is
  // not const.
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

Value& Value::push(Value v) & {
  items().push_back(std::move(v));
  return *this;
}
// Inside this function *this is an lvalue, so the inner call picks the & overload and does not
// recurse.
Value&& Value::push(Value v) && { return std::move(push(std::move(v))); }

Value& Value::set(std::string key, Value v) & {
  // An existing key keeps its place and its last occurrence takes the new value; earlier repeats
  // stay as they are. On a value that is not an object, find gives null and members() then aborts.
  if (Value* existing = find(key)) {
    *existing = std::move(v);
  } else {
    members().push_back(Member{std::move(key), std::move(v), {}});
  }
  return *this;
}
Value&& Value::set(std::string key, Value v) && { return std::move(set(std::move(key), std::move(v))); }

// Each key keeps its first position and takes its last value, at every depth. For b:1, a:2, b:3
// the first positions are 0, 1, 0; the third member then moves its 3 into the kept b, which gives
// b:3, a:2.
void Value::drop_repeats() {
  if (auto* array = std::get_if<Array>(&data_)) {
    for (Value& item : *array) item.drop_repeats();
    return;
  }
  auto* members = std::get_if<Object>(&data_);
  if (members == nullptr) return;
  // First pass, with the keys still in place: where each key first came.
  std::vector<std::size_t> first(members->size());
  {
    // The views point into the members' keys, so this map must be gone before the second pass
    // moves those keys away.
    std::unordered_map<std::string_view, std::size_t> seen;
    for (std::size_t i = 0; i < members->size(); ++i)
      first[i] = seen.try_emplace((*members)[i].key, i).first->second;
  }
  Object kept;
  kept.reserve(members->size());
  // Filled for first occurrences alone. A repeat reads the entry of an earlier index, which is
  // already set by then.
  std::vector<std::size_t> kept_at(members->size());
  for (std::size_t i = 0; i < members->size(); ++i) {
    Member& m = (*members)[i];
    if (first[i] == i) {
      kept_at[i] = kept.size();
      kept.push_back(std::move(m));
    } else {
      kept[kept_at[first[i]]].value = std::move(m.value);
    }
  }
  // Going deeper after the merge spares the work on values that a later repeat has replaced.
  for (Member& m : kept) m.value.drop_repeats();
  *members = std::move(kept);
}

void Value::sort_keys() {
  // Must come first: std::sort does not keep equal keys in order, so afterwards nothing would tell
  // which repeat was the last.
  drop_repeats();
  sort_unique_keys(*this);
}

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::null: return true;
    case Type::boolean: return a.as_bool() == b.as_bool();
    case Type::number: return a.as_number() == b.as_number();
    case Type::string: return a.as_string() == b.as_string();
    case Type::array: return a.items() == b.items();
    case Type::object: break;
  }
  // Objects compare as maps: member order and overridden repeats do not count, so a:1, b:2, a:3
  // equals b:2, a:3. Arrays, above, compare item by item in order.
  const auto& am = a.members();
  const auto& bm = b.members();
  auto ai = last_by_key(am);
  auto bi = last_by_key(bm);
  // With equally many distinct keys, both sorted, equal objects must match index by index.
  if (ai.size() != bi.size()) return false;
  for (std::size_t i = 0; i < ai.size(); ++i) {
    if (am[ai[i]].key != bm[bi[i]].key || !(am[ai[i]].value == bm[bi[i]].value)) return false;
  }
  return true;
}

}  // namespace quelvo::json
