#include "commands/device_identity.h"

#include "commands/dispatcher.h"
#include "lib/app.h"

namespace quelvo::app::commands {

Result<records::DevicePublicIdentity, std::string> device_get_identity(core::DeviceIdentityService& identity) {
  auto loaded = identity.device_signing_key_load();
  if (!loaded) return fail(std::move(loaded).error());
  return records::DevicePublicIdentity{std::move(loaded->device_id), std::move(loaded->pubkey_b64)};
}

}  // namespace quelvo::app::commands

namespace quelvo::app::commands {

void bind_device_identity(Dispatcher& d) {
  (void)d.bind("device_get_identity", [](const CommandContext& c, const Args&) -> shell::Answer {
    auto identity = c.app ? c.app->device_identity.get() : nullptr;
    if (!identity) return shell::answer_error_text("device identity: the identity service is not set up");
    auto r = device_get_identity(*identity);
    if (!r) return shell::answer_error_text(r.error());
    return answer_written(records::write_device_public_identity(*r));
  });
}

}  // namespace quelvo::app::commands
