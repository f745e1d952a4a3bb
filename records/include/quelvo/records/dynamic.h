#pragma once
// The dynamic JSON value: the system's general value (null, boolean, number,
// string, array, object) as opposed to a declared record. Its objects hold
// each name once, ordered by the names' bytes, the later of two same-named
// members winning; text written from it lists members in that order.

#include <string>

#include "quelvo/base/json.h"

namespace quelvo::records {

// `v` with repeated names dropped (the later value wins) and every object's
// members sorted by name, at every depth. Numbers stay as read: 64-bit
// integers when the text held one in range, doubles otherwise.
json::Value make_dynamic(json::Value v);

// Reads any value, null included, as a dynamic value; never fails.
Result<json::Value, json::Error> read_dynamic(const json::Value& v, const json::Context& cx);

// Object `object`: sets `key` to `v`, keeping the members sorted (a present
// key gets the new value in its place).
void dynamic_set(json::Value& object, std::string key, json::Value v);

// Compact text: no white space, members sorted by name at every depth, each
// name once with its last value, arrays in order; integers in decimal, other
// numbers as the shortest text that reads back to the same double, with a
// point or an exponent (1.0, 0.5, 1e21, 1e-7); strings escaped as
// json::append_quoted does.
std::string write_dynamic(const json::Value& v);

}  // namespace quelvo::records
