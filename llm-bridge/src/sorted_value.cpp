/*
 * Makes a key-ordered copy of a JSON value; repeats are dropped before sorting, so one member per
 * key is left to place.
 */
#include "sorted_value.h"

#include <algorithm>

namespace quelvo::llm_bridge {
namespace {

void sort_in_place(json::Value& v) {
  if (v.is_array()) {
    // Elements keep their order; only objects inside them are sorted.
    for (json::Value& item : v.items()) sort_in_place(item);
  } else if (v.is_object()) {
    std::stable_sort(v.members().begin(), v.members().end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    for (json::Member& m : v.members()) sort_in_place(m.value);
  }
}

}  // namespace

json::Value sorted(const json::Value& v) {
  json::Value out = v;
  out.drop_repeats();
  sort_in_place(out);
  return out;
}

}  // namespace quelvo::llm_bridge
