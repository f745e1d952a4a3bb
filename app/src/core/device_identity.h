#pragma once
// The node's durable name and key: a random UUID and an Ed25519 key pair from
// a 32-byte seed, both kept in the credential store and loaded once per
// process. The public half goes to the web interface and the backend; the
// seed only to local signers.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/result.h"
#include "quelvo/base/uuid.h"
#include "quelvo/platform/keystore/keystore.h"

namespace quelvo::app::core {

// Credential-store entries and files of the data folder.
inline constexpr std::string_view kSeedEntry = "device.signingSeed";
inline constexpr std::string_view kDeviceIdEntry = "device.id";
inline constexpr std::string_view kLegacyKeyFile = "device_signing.key";
inline constexpr std::string_view kDeviceIdFile = "device_id.txt";

struct DeviceIdentity {
  std::string device_id;     // 36 lower-case hex characters, 8-4-4-4-12
  std::string signing_seed;  // the seed in standard base64, as stored (trimmed)
  std::string pubkey_b64;    // the Ed25519 public key in standard base64
};

// What the credential-store step answers: the id text and the seed text.
struct StoredIdentity {
  std::string device_id;
  std::string seed_text;
};

// Reads the identity from the store, migrating a legacy key file or minting
// a new identity when the store holds no seed, and rewrites device_id.txt.
// A store that fails or refuses access is answered as such and nothing is
// created: only an entry the store reports absent counts as absent. The
// legacy key file is removed only after the seed reads back equal.
Result<StoredIdentity, std::string> device_identity_load_or_mint(platform::keystore::CredentialStore& store,
                                                                 const std::filesystem::path& data_dir);

// Resolves the application data folder, or says why it cannot.
using DataDirResolver = std::function<Result<std::filesystem::path, std::string>()>;

// The process's identity: loaded on first use and then served from memory
// for the life of the object (one per application). Every call may block on
// the credential store and the data folder until the first load succeeded.
class DeviceIdentityService {
 public:
  DeviceIdentityService(platform::keystore::CredentialStore& store, DataDirResolver data_dir);

  // A copy of the identity, or an error text. Concurrent first calls load
  // once: the others wait and answer the cached copy.
  Result<DeviceIdentity, std::string> device_signing_key_load();

  // The device id without touching the store: the cached one, else the one
  // in device_id.txt; none when neither is there. Never fails.
  std::optional<std::string> cached_device_id() const;

  // The 32 seed bytes for a signer: "device identity: {}" when the load
  // fails, "the device key is unreadable" when the seed does not decode.
  Result<std::array<std::uint8_t, 32>, std::string> device_signing_seed();

 private:
  std::optional<DeviceIdentity> cached() const;

  platform::keystore::CredentialStore& store_;
  DataDirResolver data_dir_;
  std::mutex load_mu_;                   // serialises loads; taken before cache_mu_
  mutable std::mutex cache_mu_;
  std::optional<DeviceIdentity> cache_;  // guarded by cache_mu_
};

// The UUID text forms live in base.
using uuid::format_uuid;
using uuid::parse_uuid;

}  // namespace quelvo::app::core
