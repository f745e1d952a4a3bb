#pragma once
// Whether bytes are well-formed UTF-8: shortest forms only, no surrogates,
// nothing past U+10FFFF.

#include <string_view>

namespace quelvo::store_holder {

bool is_valid_utf8(std::string_view bytes);

}  // namespace quelvo::store_holder
