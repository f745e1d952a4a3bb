#pragma once
// Values this library builds are ordered by key at every level, so any
// writer gives the same text.

#include "quelvo/base/json.h"

namespace quelvo::llm_bridge {

// `v` with each object's members in ascending byte order of their keys at
// every depth, a repeated key once with its last value.
json::Value sorted(const json::Value& v);

}  // namespace quelvo::llm_bridge
