#pragma once
// Named secrets in the operating system's credential store: service = the
// application identifier, account = the entry's name, value = text.
//
// A refused or failed read is never "absent": only an entry that the store
// itself reports as missing answers no value. The device identity relies on
// this, or a locked keyring would make it mint a second identity.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/result.h"

namespace quelvo::platform::keystore {

// Every entry of the application lives under this service.
inline constexpr std::string_view kServiceName = "com.quelvo.app";

// Limits checked before every operation, whatever the backend, so an entry
// written here can be carried to any store the application supports.
inline constexpr std::size_t kMaxNameBytes = 513;            // UTF-8 bytes of the name
inline constexpr std::size_t kMaxTargetBytes = 32767;        // name "." service
inline constexpr std::size_t kMaxValueUtf16Units = 1280;     // the value as UTF-16

// The classified failure of an entry operation.
struct KeystoreError {
  enum class Kind { unsupported, access_denied, failed };
  Kind kind = Kind::failed;
  // unsupported: the operating system's name; otherwise the labelled text,
  // e.g. "get: platform failure: <description>".
  std::string text;
  friend bool operator==(const KeystoreError&, const KeystoreError&) = default;
};

// The text that callers and commands hand on; always begins "secure-store: ".
std::string secure_store_message(const KeystoreError& error);

// What a backend reports; keystore_error_text() turns it into the labelled
// KeystoreError.
struct StoreFailure {
  enum class Kind {
    unsupported,    // no backend here; description = the operating system's name
    access_denied,  // locked collection, dismissed prompt, refused by policy
    platform,       // the store failed (no service on the bus, I/O error)
    vanished,       // no entry where one was expected
    not_text,       // the stored value does not decode as text
    client,         // over a limit, an invalid item, several matching entries
  };
  Kind kind = Kind::platform;
  std::string description;
};

// `label` is the operation: "open" (the entry handle for a name), "get",
// "set" or "delete".
KeystoreError keystore_error_text(const StoreFailure& failure, std::string_view label);

// One backend of the store. The operations block on the operating system;
// they are called only through keystore_get/set/delete below, which check
// the limits first.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  CredentialStore() = default;
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  // Shown in log lines ("secrets: stored 'x' in {}").
  virtual std::string_view backend_name() const = 0;

  // The stored bytes, or no value when the store reports no such entry.
  virtual Result<std::optional<std::string>, StoreFailure> read(std::string_view name) = 0;
  // Creates the entry or replaces its value.
  virtual Result<void, StoreFailure> write(std::string_view name, std::string_view value) = 0;
  // Succeeds also when there was no entry.
  virtual Result<void, StoreFailure> erase(std::string_view name) = 0;
};

// The value text, or no value when the entry does not exist. Names and values
// are used exactly as given: no trimming, empty text allowed.
Result<std::optional<std::string>, KeystoreError> keystore_get(CredentialStore& store, std::string_view name);
Result<void, KeystoreError> keystore_set(CredentialStore& store, std::string_view name, std::string_view value);
// Success also when the entry did not exist.
Result<void, KeystoreError> keystore_delete(CredentialStore& store, std::string_view name);

}  // namespace quelvo::platform::keystore
