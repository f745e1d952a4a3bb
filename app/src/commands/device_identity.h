#pragma once
// device_get_identity: the public half of the device identity for the web
// interface (the seed never leaves through a command); and the device's
// registration with the deployment backend on behalf of the signed-in
// person: a one-entry cache keyed by the address and the bearer, one caller
// at a time in arrival order, one repeat after a 401 with a bearer that
// changed meanwhile.

#include <quelvo/base/http.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/fifo_lock.h"

#include "core/device_identity.h"
#include "quelvo/base/result.h"
#include "quelvo/records/identity.h"

namespace quelvo::app::commands {

// {deviceId, pubkeyB64}, or the load's error text unchanged. Blocking.
Result<records::DevicePublicIdentity, std::string> device_get_identity(core::DeviceIdentityService& identity);

inline constexpr std::string_view kDeviceIdentityTarget = "quelvo_app_ui_lib::commands::device_identity";
inline constexpr std::string_view kNoTokenKey = "<no-token>";

// The registration lock and the cache it guards; one per application.
struct RegistrationState {
  struct Entry {
    std::string address;     // as the caller gave it
    std::string bearer_key;  // the bearer read at the call's start, or "<no-token>"
    std::string device_id;
    bool existing = false;
  };
  FifoLock lock;
  std::optional<Entry> cache;  // guarded by lock
  // The crash-report event of a failed registration (status, body).
  std::function<void(std::uint16_t, std::string_view)> report_failure;
};

// A client whose whole request gives up after 10 seconds.
http::Client identity_http_client();

}  // namespace quelvo::app::commands

namespace quelvo::app {
class App;
}
namespace quelvo::app::commands {
// The application's registration state, made on first use.
std::shared_ptr<RegistrationState> registration_state(App& app);

// Registers this device at `backend_url` (trailing "/" dropped for the
// request, kept in the cache key). Blocking.
Result<records::DeviceRegistration, std::string> register_device(App& app, const std::string& backend_url,
                                                                 const std::optional<std::string>& label,
                                                                 std::optional<bool> attested,
                                                                 std::optional<bool> strongbox);
}  // namespace quelvo::app::commands

namespace quelvo::app {
class Dispatcher;
}
namespace quelvo::app::commands {
// device_get_identity over the managed identity service, and
// device_register_with_backend with its argument reader.
void bind_device_identity(Dispatcher& d);
}  // namespace quelvo::app::commands
