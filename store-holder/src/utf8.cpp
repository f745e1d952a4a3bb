/*
 * Forwards the holder's UTF-8 check to the shared base validator.
 */
#include "quelvo/store_holder/utf8.h"

#include "quelvo/base/utf8.h"

#include <cstddef>
#include <cstdint>

namespace quelvo::store_holder {

bool is_valid_utf8(std::string_view s) { return utf8::is_valid(s); }

}  // namespace quelvo::store_holder
