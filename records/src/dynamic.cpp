/*
 * Keeps free-form JSON objects sorted by key, from reading through later inserts, so that equal
 * content is held and written alike.
 */
#include "quelvo/records/dynamic.h"

#include <algorithm>

namespace quelvo::records {
json::Value make_dynamic(json::Value v) {
  v.sort_keys();
  return v;
}

Result<json::Value, json::Error> read_dynamic(const json::Value& v, const json::Context&) { return make_dynamic(v); }

void dynamic_set(json::Value& object, std::string key, json::Value v) {
  auto& members = object.members();
  // The binary search needs members already sorted by key, as make_dynamic leaves them; an equal
  // key gets its value replaced, so set adds no duplicate.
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
