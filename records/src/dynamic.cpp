#include "quelvo/records/dynamic.h"

#include <algorithm>

namespace quelvo::records {
namespace {

void sort_members(json::Value& v) {
  if (v.is_array()) {
    for (json::Value& item : v.items()) sort_members(item);
  } else if (v.is_object()) {
    auto& members = v.members();
    for (json::Member& m : members) sort_members(m.value);
    std::sort(members.begin(), members.end(),
              [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  }
}

}  // namespace

json::Value make_dynamic(json::Value v) {
  v.drop_repeats();
  sort_members(v);
  return v;
}

Result<json::Value, json::Error> read_dynamic(const json::Value& v, const json::Context&) { return make_dynamic(v); }

void dynamic_set(json::Value& object, std::string key, json::Value v) {
  auto& members = object.members();
  auto at = std::lower_bound(members.begin(), members.end(), key,
                             [](const json::Member& m, const std::string& k) { return m.key < k; });
  if (at != members.end() && at->key == key) {
    at->value = std::move(v);
    return;
  }
  members.insert(at, json::Member{std::move(key), std::move(v), {}});
}

std::string write_dynamic(const json::Value& v) { return json::write_sorted(v, json::FloatStyle::plain_exponent); }

}  // namespace quelvo::records
