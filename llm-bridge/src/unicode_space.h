#pragma once
// Blank answer lines are skipped; "blank" is by the Unicode White_Space property.

#include <string_view>

namespace quelvo::llm_bridge {

// True when valid UTF-8 `s` is empty or holds only Unicode white space.
bool is_blank(std::string_view s);

}  // namespace quelvo::llm_bridge
