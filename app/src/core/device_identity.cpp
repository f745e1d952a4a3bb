/*
 * Finds or creates the device's id and signing seed and serves them from memory after the first
 * success. A load takes the first source that applies: a seed in the credential store, then the
 * legacy key file, then fresh random bytes. The service then decodes the seed, derives the public
 * key and fills the cache. The store decides what the identity is; device_id.txt only follows it,
 * and supplies the id when a legacy key moves over.
 */
#include "core/device_identity.h"

#include <fmt/format.h>

#include <system_error>

#include "quelvo/base/atomic_file.h"
#include "quelvo/base/base64.h"
#include "quelvo/base/beneath.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/log.h"

namespace quelvo::app::core {
namespace {

namespace ks = platform::keystore;

constexpr std::string_view kTarget = "quelvo_app_ui_lib::commands::device_identity";

// Answers a view into `s`, so the text must outlive the result; text of whitespace alone gives an
// empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Keeps three outcomes apart: a store failure is an error, an absent entry is empty text with
// `*present` false, and a stored entry sets it true even when its text is empty. `*present` is
// written only on success.
Result<std::string, std::string> get(ks::CredentialStore& store, std::string_view name, bool* present) {
  auto r = ks::keystore_get(store, name);
  if (!r) return fail(ks::secure_store_message(r.error()));
  *present = r->has_value();
  return r->value_or(std::string());
}

Result<void, std::string> set(ks::CredentialStore& store, std::string_view name, std::string_view value) {
  auto r = ks::keystore_set(store, name, value);
  if (!r) return fail(ks::secure_store_message(r.error()));
  return {};
}

Result<std::string, std::string> new_uuid() {
  auto id = crypto::random_uuid_v4();
  if (!id) return fail(id.error().message);
  return std::move(*id);
}

// The readable mirror of the id, replaced whole: the migration takes its id
// from it, so a crash must not leave it empty. A failure changes nothing.
void write_mirror(const std::filesystem::path& data_dir, const std::string& id) {
  // By names beneath the folder: a link left at the file's or its temporary's name is replaced, not followed.
  if (auto dir = fs::Dir::open(data_dir)) (void)dir->write_atomic(kDeviceIdFile, id);
}

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  auto text = fs::read_file(path, 1 << 16);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> mirror_id(const std::filesystem::path& data_dir) {
  auto dir = fs::Dir::open(data_dir);
  if (!dir) return std::nullopt;
  auto text = dir->read(kDeviceIdFile, 1 << 16);
  if (!text) return std::nullopt;
  auto uuid = parse_uuid(trim(*text));
  if (!uuid) return std::nullopt;
  // Formatted anew from the parsed value, so the id has the canonical spelling however the file
  // wrote it.
  return format_uuid(*uuid);
}

// Strict standard base64 of exactly 32 bytes; the error names the legacy
// file whatever the seed's source, as earlier builds did.
Result<std::array<std::uint8_t, 32>, std::string> decode_seed(std::string_view text) {
  auto bytes = base64::decode(text, base64::Alphabet::standard, base64::Padding::required);
  if (!bytes) return fail(fmt::format("device_signing.key corrupt base64: {}", bytes.error().text()));
  // The text's length alone does not settle this: 44 base64 characters carry 31, 32 or 33 bytes,
  // depending on the padding.
  if (bytes->size() != 32) return fail(fmt::format("device_signing.key must be 32 bytes, got {}", bytes->size()));
  std::array<std::uint8_t, 32> seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

}  // namespace

Result<StoredIdentity, std::string> device_identity_load_or_mint(ks::CredentialStore& store,
                                                                 const std::filesystem::path& data_dir) {
  const std::string_view store_name = store.backend_name();
  bool have_seed = false;
  bool have_id = false;
  // Both entries are read before anything is written. A failure on the id stops the load even if
  // the seed was found.
  const std::string seed_entry = QUELVO_TRY(get(store, kSeedEntry, &have_seed));
  const std::string id_entry = QUELVO_TRY(get(store, kDeviceIdEntry, &have_id));

  if (have_seed) {
    std::string id;
    if (!have_id || trim(id_entry).empty()) {
      // The key, not the label, is the identity: keep the seed, give it a label.
      id = QUELVO_TRY(new_uuid());
      QUELVO_TRY_VOID(set(store, kDeviceIdEntry, id));
      log::warn(kTarget,
                "device-identity: keystore held a seed but no device_id — minted label {} (identity itself is "
                "unchanged)",
                id);
    } else {
      // An id that is present but malformed is an error and is not replaced; only a missing or
      // blank one gets a new label.
      auto uuid = parse_uuid(trim(id_entry));
      if (!uuid) return fail(fmt::format("keystore device.id corrupt: {}", uuid.error()));
      id = format_uuid(*uuid);
    }
    log::info(kTarget, "device-identity: loaded from {} (device_id={})", store_name, id);
    write_mirror(data_dir, id);
    return StoredIdentity{id, std::string(trim(seed_entry))};
  }

  const std::filesystem::path legacy = data_dir / kLegacyKeyFile;
  const std::optional<std::string> legacy_text = read_file_text(legacy);
  const std::string_view legacy_seed = legacy_text ? trim(*legacy_text) : std::string_view();
  if (!legacy_seed.empty()) {
    const std::string seed(legacy_seed);  // stored verbatim, not re-encoded
    std::string id;
    // The device keeps the id it already had beside the legacy key; a new one is made only if the
    // mirror is missing or holds no UUID.
    if (auto mirrored = mirror_id(data_dir)) {
      id = std::move(*mirrored);
    } else {
      id = QUELVO_TRY(new_uuid());
    }
    QUELVO_TRY_VOID(set(store, kSeedEntry, seed));
    QUELVO_TRY_VOID(set(store, kDeviceIdEntry, id));
    bool read_back_present = false;
    // Asks the store again instead of relying on the successful write, since the key file is the
    // only other copy of the seed and is deleted next.
    const std::string read_back = QUELVO_TRY(get(store, kSeedEntry, &read_back_present));
    if (!read_back_present || trim(read_back) != seed) {
      return fail(fmt::format(
          "device-identity: migration verification failed — wrote the seed to {} but read back {}. Refusing to "
          "delete the plaintext key file; the identity is intact on disk. Resolve the keystore problem and retry.",
          store_name, read_back_present ? "a different value" : "nothing"));
    }
    std::error_code ignored;
    std::filesystem::remove(legacy, ignored);
    log::info(kTarget, "device-identity: migrated legacy plain-file seed into {} (device_id={}); plaintext key file "
                       "removed",
              store_name, id);
    write_mirror(data_dir, id);
    return StoredIdentity{id, seed};
  }

  const std::string id = QUELVO_TRY(new_uuid());
  auto bytes = crypto::random_bytes(32);
  if (!bytes) return fail(bytes.error().message);
  const std::string seed = base64::encode(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
  // Seed first: a seed stored without its id is completed on the next load.
  QUELVO_TRY_VOID(set(store, kSeedEntry, seed));
  QUELVO_TRY_VOID(set(store, kDeviceIdEntry, id));
  log::info(kTarget, "device-identity: minted new identity device_id={} in {}", id, store_name);
  write_mirror(data_dir, id);
  return StoredIdentity{id, seed};
}

// The store is held by reference and must outlive the service.
DeviceIdentityService::DeviceIdentityService(ks::CredentialStore& store, DataDirResolver data_dir)
    : store_(store), data_dir_(std::move(data_dir)) {}

std::optional<DeviceIdentity> DeviceIdentityService::cached() const {
  std::lock_guard lock(cache_mu_);
  return cache_;
}

Result<DeviceIdentity, std::string> DeviceIdentityService::device_signing_key_load() {
  // Once loaded, callers take this path and never wait on load_mu_.
  if (auto hit = cached()) return std::move(*hit);
  std::lock_guard load(load_mu_);
  // Asked again under load_mu_: a caller that waited here finds what the one before it loaded.
  // After a failed load the cache is still empty, so the next caller tries afresh.
  if (auto hit = cached()) return std::move(*hit);

  const std::filesystem::path dir = QUELVO_TRY(data_dir_());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());

  StoredIdentity stored = QUELVO_TRY(device_identity_load_or_mint(store_, dir));
  // Decoding and key derivation come before the cache is filled, so a seed that fails either is
  // never served from memory.
  const auto seed = QUELVO_TRY(decode_seed(stored.seed_text));
  auto pair = crypto::ed25519_key_pair(seed);
  if (!pair) return fail(pair.error().message);
  DeviceIdentity identity{std::move(stored.device_id), std::move(stored.seed_text),
                          base64::encode(std::span<const std::uint8_t>(pair->public_key))};
  // Taken while load_mu_ is still held, the order every load follows; held only for the copy, so
  // cached() waits briefly at most.
  std::lock_guard lock(cache_mu_);
  cache_ = identity;
  return identity;
}

// Takes no load_mu_, so it does not wait for a load in progress. An id read from the mirror is not
// put in the cache.
std::optional<std::string> DeviceIdentityService::cached_device_id() const {
  if (auto hit = cached()) return hit->device_id;
  auto dir = data_dir_();
  if (!dir) return std::nullopt;
  return mirror_id(*dir);
}

Result<std::array<std::uint8_t, 32>, std::string> DeviceIdentityService::device_signing_seed() {
  auto identity = device_signing_key_load();
  if (!identity) return fail(fmt::format("device identity: {}", trim(identity.error())));
  auto seed = decode_seed(trim(identity->signing_seed));
  // Replaces decode_seed's detailed message with a fixed text.
  if (!seed) return fail(std::string("the device key is unreadable"));
  return *seed;
}

}  // namespace quelvo::app::core
