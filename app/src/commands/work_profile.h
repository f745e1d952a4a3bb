#pragma once
// The managed work profile, which only a phone has. The desktop answers with
// fixed bridge replies read by the same parsers as on a phone: not supported,
// and provisioning unavailable.

#include <string>
#include <string_view>

#include "quelvo/base/result.h"
#include "quelvo/records/bridge.h"

namespace quelvo::app::commands {

inline constexpr std::string_view kWorkProfileStateReply =
    R"({"ok":true,"supported":false,"active":false,"paused":false,"provisionable":false})";
inline constexpr std::string_view kWorkProfileProvisioningReply =
    R"({"ok":false,"error":"work-profile: unavailable on desktop"})";

// All five flags false on the desktop (oemBlocked by its default).
Result<records::WorkProfileState, std::string> workprofile_get_state();
// On the desktop: "work-profile: unavailable on desktop".
Result<void, std::string> workprofile_request_provisioning();

}  // namespace quelvo::app::commands

namespace quelvo::app {
class Dispatcher;
}
namespace quelvo::app::commands {
// workprofile_get_state and workprofile_request_provisioning.
void bind_work_profile(Dispatcher& d);
}  // namespace quelvo::app::commands
