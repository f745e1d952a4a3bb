/*
 * Builds io errors for the installer, words each kind of failure and decides which ones deserve
 * another attempt. The OS error number travels beside the text so that is_transient can tell a
 * full disk from other io failures.
 */
#include <cerrno>

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/base/disk_space.h"

namespace quelvo::asset_sync {

InstallError InstallError::io(const std::filesystem::path& path, std::string_view what, const std::error_code& ec) {
  std::string text(what);
  text += ' ';
  text += path.native();
  text += ": ";
  text += ec.message();
  // Only these two categories carry errno values on Linux; a number from another category would be
  // misread as one.
  const int os_error =
      ec.category() == std::generic_category() || ec.category() == std::system_category() ? ec.value() : 0;
  return io(std::move(text), os_error);
}

std::string InstallError::text() const {
  switch (kind) {
    case Kind::io: return "io error: " + detail;
    case Kind::layout: return "malformed bundle layout: " + detail;
    case Kind::json: return "malformed JSON: " + detail;
    case Kind::signature: return "signature verification failed: " + detail;
    case Kind::payload_hash_mismatch: return "payload-hash mismatch: envelope says " + detail + ", actual " + actual;
    case Kind::unsupported_kind:
      return "unsupported envelope kind for install: " + std::string(records::display_name(bundle_kind));
    // For this kind `actual` holds the parser's message, not a hash.
    case Kind::bad_capabilities: return "malformed capabilities for " + detail + ": " + actual;
    case Kind::store: return "manifest store error: " + detail;
    case Kind::path_traversal: return "path traversal blocked for " + detail;
    case Kind::already_installed: return "bundle already installed: " + detail;
  }
  return detail;
}

// A hash mismatch or bad signature, for example, falls to the default and is final.
bool is_transient(const InstallError& e) {
  switch (e.kind) {
    case InstallError::Kind::layout:
    case InstallError::Kind::store: return true;
    case InstallError::Kind::io: return !quelvo::fs::is_disk_full(e.os_error);
    default: return false;
  }
}

}  // namespace quelvo::asset_sync
