#pragma once
// A response body handed out while a check of the same bytes runs elsewhere:
// every byte is readable at once, but the stream ends only after the check
// has passed; a failed check ends it with an error instead, so a reader never
// takes the bytes as whole.

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "quelvo/shell/bridge.h"

namespace quelvo::shell {

// A new stream over `bytes` (full reference).
GInputStream* checked_stream_new(std::shared_ptr<const Bytes> bytes);

// The check's outcome: none when the bytes passed, else the error's text.
// Main thread (the thread the stream is read on), once.
void checked_stream_settle(GInputStream* stream, std::optional<std::string> error);

}  // namespace quelvo::shell
