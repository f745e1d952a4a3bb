#pragma once
// The credential store on Linux: the freedesktop Secret Service on the
// session bus (gnome-keyring, KeePassXC or any other provider), through
// libsecret. There is deliberately no file fallback: without a Secret Service
// every operation fails, so nothing secret ever lands in a plain file and a
// run without one can never mistake "unreachable" for "absent".

#include <memory>
#include <string>
#include <string_view>

#include "quelvo/platform/keystore/keystore.h"

namespace quelvo::platform::keystore {

// Items carry the attributes service = `service` and account = the entry's
// name, under the schema "com.quelvo.app.Credential", in the default
// collection. Reads never trigger an implicit "not found": a locked item is
// unlocked (which may prompt) and a refusal is access_denied.
class SecretServiceStore final : public CredentialStore {
 public:
  // Tests pass a service of their own so they never touch the real entries.
  explicit SecretServiceStore(std::string service = std::string(kServiceName));

  std::string_view backend_name() const override;
  Result<std::optional<std::string>, StoreFailure> read(std::string_view name) override;
  Result<void, StoreFailure> write(std::string_view name, std::string_view value) override;
  Result<void, StoreFailure> erase(std::string_view name) override;

 private:
  std::string service_;
};

// The backend name used in log lines.
inline constexpr std::string_view kSecretServiceName = "Secret Service";

}  // namespace quelvo::platform::keystore
