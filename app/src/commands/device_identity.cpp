#include "commands/device_identity.h"

namespace quelvo::app::commands {

Result<records::DevicePublicIdentity, std::string> device_get_identity(core::DeviceIdentityService& identity) {
  auto loaded = identity.device_signing_key_load();
  if (!loaded) return fail(std::move(loaded).error());
  return records::DevicePublicIdentity{std::move(loaded->device_id), std::move(loaded->pubkey_b64)};
}

}  // namespace quelvo::app::commands
