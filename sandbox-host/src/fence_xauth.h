#pragma once
// The X server's cookie file names the machine by its host name; inside the
// fence the host name is the child's identity, so the cookies for the display
// are handed in with their address made a wildcard.

#include <optional>
#include <string>
#include <string_view>

namespace quelvo::sandbox_host::detail {

// The entries of `xauthority` (the file's bytes) for display `number`,
// rewritten to match any host; nothing when the bytes do not parse.
std::optional<std::string> wildcard_xauthority(std::string_view xauthority, std::string_view number);

// The display number of a local DISPLAY such as ":99" or ":99.0"; empty otherwise.
std::string display_number(std::string_view display);

}  // namespace quelvo::sandbox_host::detail
