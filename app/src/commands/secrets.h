#pragma once
// Named secrets of the web interface in the credential store: secrets_set,
// secrets_get, secrets_delete, and store_secret for other native callers
// (the token refresh's copy of the refresh token). Values are never logged;
// names are.
//
// These block on the credential store: the dispatcher runs them on its
// blocking pool, never on a runtime worker.

#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/result.h"
#include "quelvo/platform/keystore/keystore.h"

namespace quelvo::app::commands {

// Stores `value` under `name`; the error is the store's message. Used for any
// entry, the device identity's excepted (callers inside the application).
Result<void, std::string> store_secret(platform::keystore::CredentialStore& store, std::string_view name,
                                       std::string_view value);

// The commands refuse the device identity's own entries (device.signingSeed,
// device.id): the web view must never read, replace or delete the device key.
Result<void, std::string> secrets_set(platform::keystore::CredentialStore& store, std::string_view key,
                                      std::string_view value);
// The value, or none when the entry does not exist.
Result<std::optional<std::string>, std::string> secrets_get(platform::keystore::CredentialStore& store,
                                                            std::string_view key);
// Success also when the entry did not exist.
Result<void, std::string> secrets_delete(platform::keystore::CredentialStore& store, std::string_view key);

}  // namespace quelvo::app::commands

namespace quelvo::app {
class Dispatcher;
}
namespace quelvo::app::commands {
// secrets_set, secrets_get and secrets_delete over the managed credential store.
void bind_secrets(Dispatcher& d);
}  // namespace quelvo::app::commands
