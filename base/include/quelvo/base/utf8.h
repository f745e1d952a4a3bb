#pragma once
// Well-formed UTF-8 (shortest forms only, no surrogates, nothing past
// U+10FFFF), checked or repaired in one place.

#include <string>
#include <string_view>

namespace quelvo::utf8 {

bool is_valid(std::string_view bytes);

// `bytes` with each maximal ill-formed part replaced by U+FFFD, as a
// decoder that never fails reads them.
std::string lossy(std::string_view bytes);

}  // namespace quelvo::utf8
