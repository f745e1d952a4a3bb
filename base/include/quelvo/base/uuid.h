#pragma once
// UUIDs as text and as their 16 bytes (RFC 9562 byte order: the order in
// which the hex digits stand in the text).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quelvo/base/result.h"

namespace quelvo::uuid {

using Bytes = std::array<std::uint8_t, 16>;

// A UUID in any of the accepted text forms: 32 hex digits of either case,
// with or without the four hyphens, optionally in braces or after
// "urn:uuid:". The error describes the fault.
Result<Bytes, std::string> parse_uuid(std::string_view text);
// 36 lower-case characters, 8-4-4-4-12.
std::string format_uuid(const Bytes& uuid);

}  // namespace quelvo::uuid
