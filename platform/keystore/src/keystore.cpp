/*
 * Puts the shared rules between callers and whichever CredentialStore they pass in. The get, set
 * and delete functions first check the name, so a bad one fails under the label "open" without the
 * store being called. Failures from the store and from the checks here both go through one
 * function, which picks the error kind and builds the labelled text. A second function turns that
 * error into the full message for people. Nothing is kept between calls.
 */
#include "quelvo/platform/keystore/keystore.h"

#include <fmt/format.h>

#include <cstdint>

namespace quelvo::platform::keystore {
namespace {

// UTF-16 code units of well-formed UTF-8, or no value when it is not.
std::optional<std::size_t> utf16_units(std::string_view s) {
  // Zero is a valid count, so callers must test whether there is a value, not whether the number
  // is non-zero.
  std::size_t units = 0;
  // No step in the loop header: i moves by the length of the decoded character at the end of the
  // body.
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      // The lead byte gives the length and the top bits. For C3 A9, 0xC3 & 0x1F is 3, and the next
      // byte makes it (3 << 6) | 0x29 = 0xE9, one unit.
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      // A continuation byte with no lead byte (0x80 to 0xBF) and 0xF8 to 0xFF end up here.
      return std::nullopt;
    }
    // Must come before the inner loop, which reads up to s[i + len - 1]. A lone C3 at the end of
    // the string stops here.
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<std::uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length: C0 80 decodes to 0, below the two-byte minimum of 0x80, so it is
    // refused as overlong.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    // Characters past the BMP take a surrogate pair in UTF-16, so U+1F600 adds 2.
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

// The checks of creating an entry handle for `name` (label "open").
Result<void, KeystoreError> check_name(std::string_view name) {
  // Every name error is built here, so they all get Kind::failed and the prefix "open: ".
  auto client = [](std::string description) {
    return fail(keystore_error_text({StoreFailure::Kind::client, std::move(description)}, "open"));
  };
  if (name.size() > kMaxNameBytes) {
    return client(fmt::format("name is {} bytes, longer than the limit of {}", name.size(), kMaxNameBytes));
  }
  // One byte is added for a separator. With the service name "com.quelvo.app" (14 bytes), a
  // 513-byte name gives 513 + 1 + 14 = 528.
  const std::size_t target = name.size() + 1 + kServiceName.size();
  if (target > kMaxTargetBytes) {
    return client(fmt::format("target name is {} bytes, longer than the limit of {}", target, kMaxTargetBytes));
  }
  // The store's attributes are C strings of UTF-8: a NUL would cut the name
  // short and address another entry.
  if (name.find('\0') != std::string_view::npos) return client("name contains a NUL character");
  // An empty name passes, because zero units is still a value.
  if (!utf16_units(name)) return client("name is not valid UTF-8");
  return {};
}

}  // namespace

// For an unsupported backend the text is placed inside target_os="...", so it has to be the bare
// name without a label.
std::string secure_store_message(const KeystoreError& error) {
  switch (error.kind) {
    case KeystoreError::Kind::unsupported:
      return fmt::format(
          "secure-store: no OS keystore backend is compiled in for target_os=\"{}\". ADR-0008 supports macOS "
          "(Keychain), Windows (Credential Manager) and Linux (Secret Service); credentials that must survive "
          "reinstallation cannot be stored here.",
          error.text);
    case KeystoreError::Kind::access_denied:
      return fmt::format(
          "secure-store: the OS keystore refused access ({}). The item may exist but is unreadable — this is NOT "
          "treated as 'absent', because minting a fresh device identity here would create a duplicate worker row "
          "for a machine that already has one. Unlock the login keyring, or grant this app access to the \"{}\" "
          "item in the Secret Service, then retry.",
          error.text, kServiceName);
    case KeystoreError::Kind::failed:
      break;
  }
  return fmt::format("secure-store: keystore operation failed: {}", error.text);
}

// Keeps access_denied and unsupported as kinds of their own; the other failures become
// Kind::failed and differ only in their text.
KeystoreError keystore_error_text(const StoreFailure& failure, std::string_view label) {
  using K = StoreFailure::Kind;
  switch (failure.kind) {
    case K::unsupported:
      return {KeystoreError::Kind::unsupported, failure.description};
    case K::access_denied:
      return {KeystoreError::Kind::access_denied, fmt::format("{}: {}", label, failure.description)};
    case K::platform:
      return {KeystoreError::Kind::failed, fmt::format("{}: platform failure: {}", label, failure.description)};
    // The description is dropped for this kind and the next; the fixed text says it all.
    case K::vanished:
      return {KeystoreError::Kind::failed, fmt::format("{}: entry vanished mid-operation", label)};
    case K::not_text:
      return {KeystoreError::Kind::failed, fmt::format("{}: stored value is not valid UTF-8 (item corrupt)", label)};
    case K::client:
      break;
  }
  return {KeystoreError::Kind::failed, fmt::format("{}: {}", label, failure.description)};
}

Result<std::optional<std::string>, KeystoreError> keystore_get(CredentialStore& store, std::string_view name) {
  QUELVO_TRY_VOID(check_name(name));
  auto r = store.read(name);
  if (!r) return fail(keystore_error_text(r.error(), "get"));
  // Only a value that was found is checked. An absent entry goes through as no value, and a stored
  // empty string stays a present, empty value.
  if (*r && !utf16_units(**r)) return fail(keystore_error_text({StoreFailure::Kind::not_text, {}}, "get"));
  return std::move(*r);
}

Result<void, KeystoreError> keystore_set(CredentialStore& store, std::string_view name, std::string_view value) {
  QUELVO_TRY_VOID(check_name(name));
  // The limit counts UTF-16 units, not bytes: 640 copies of U+1F600 are 2560 bytes but 1280 units.
  const auto units = utf16_units(value);
  if (!units) return fail(keystore_error_text({StoreFailure::Kind::client, "value is not valid UTF-8"}, "set"));
  if (*units > kMaxValueUtf16Units) {
    return fail(keystore_error_text(
        {StoreFailure::Kind::client,
         fmt::format("secret is {} UTF-16 code units, longer than the limit of {}", *units, kMaxValueUtf16Units)},
        "set"));
  }
  auto r = store.write(name, value);
  if (!r) return fail(keystore_error_text(r.error(), "set"));
  return {};
}

Result<void, KeystoreError> keystore_delete(CredentialStore& store, std::string_view name) {
  QUELVO_TRY_VOID(check_name(name));
  // Whether a missing entry counts as success is the store's decision; nothing here looks first.
  auto r = store.erase(name);
  if (!r) return fail(keystore_error_text(r.error(), "delete"));
  return {};
}

}  // namespace quelvo::platform::keystore
