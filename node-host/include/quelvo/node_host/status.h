#pragma once
// The host's log: one `BUNDLE_HOST_` line per event. Lines from different
// threads never interleave: each is written whole with one write call under
// one lock, so there is no user-space buffer to flush.

#include <string>
#include <string_view>

namespace quelvo::node_host {

void status_out(std::string_view line);  // standard output, line feed added
void status_err(std::string_view line);  // standard error, line feed added

// The operating system's text for `err` with its code: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace quelvo::node_host
