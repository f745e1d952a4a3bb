#pragma once
// device_get_identity: the public half of the device identity for the web
// interface. The seed never leaves through a command.

#include <string>

#include "core/device_identity.h"
#include "quelvo/base/result.h"
#include "quelvo/records/identity.h"

namespace quelvo::app::commands {

// {deviceId, pubkeyB64}, or the load's error text unchanged. Blocking.
Result<records::DevicePublicIdentity, std::string> device_get_identity(core::DeviceIdentityService& identity);

}  // namespace quelvo::app::commands

namespace quelvo::app {
class Dispatcher;
}
namespace quelvo::app::commands {
// device_get_identity over the managed identity service.
void bind_device_identity(Dispatcher& d);
}  // namespace quelvo::app::commands
