#pragma once
// An installed bundle folder as the installer leaves it: `envelope.json`
// signed by a test signer and the files under `content`.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "quelvo/base/json.h"
#include "quelvo/testing/envelope_signer.h"

namespace quelvo::testing {

struct BundleFiles {
  std::string bundle_id = "fixture.bundle";
  // Paths below `content` and their texts; the default entry is index.js.
  std::vector<std::pair<std::string, std::string>> files;
  // Members set on the capabilities besides the four required ones
  // (entry, privileged, script, ...).
  json::Value extra_caps = json::Value::object();
  // Empty: a nonce of its own for every folder written.
  std::string nonce;
};

// The capabilities the envelope carries.
json::Value bundle_capabilities(const BundleFiles& spec);

// Writes the folder (created with its parents) and answers the envelope
// object it signed, valid from a minute ago for an hour.
json::Value write_signed_bundle(const std::filesystem::path& folder, const EnvelopeSigner& signer,
                                const BundleFiles& spec);

}  // namespace quelvo::testing
