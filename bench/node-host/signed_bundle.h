#pragma once
// A signed one-file bundle in a temporary folder, as the installer leaves it,
// for the bundle-host benchmarks.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quelvo/base/json.h"
#include "quelvo/testing/envelope_signer.h"
#include "quelvo/testing/signed_bundle.h"

struct SignedBundle {
  std::filesystem::path root;  // holds bundle/ and data/
  quelvo::testing::EnvelopeSigner signer = quelvo::testing::EnvelopeSigner::throwaway();
  std::vector<std::string> env;  // the host's environment, HOST_DATA_DIR included

  // Writes `files` (name → text) into bundle/content; the entry is index.js.
  SignedBundle(std::string tag, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string tmpl = "/tmp/quelvo-bench-" + tag + "-XXXXXX";
    root = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root / "bundle" / "content");
    std::filesystem::create_directories(root / "data");
    quelvo::testing::BundleFiles spec;
    spec.bundle_id = "bench";
    for (const auto& [name, text] : files) spec.files.emplace_back(name, text + "\n");
    quelvo::testing::write_signed_bundle(root / "bundle", signer, spec);
    const char* home = std::getenv("HOME");
    env = {"PATH=/usr/bin:/bin", "HOME=" + std::string(home ? home : "/tmp"),
           "HOST_DATA_DIR=" + (root / "data").string()};
  }
  ~SignedBundle() { std::filesystem::remove_all(root); }
  SignedBundle(const SignedBundle&) = delete;
  SignedBundle& operator=(const SignedBundle&) = delete;

  // quelvo-bundle-host's command line for this bundle.
  std::vector<std::string> host_argv(const std::string& exe) const {
    return {exe, "--bundle", (root / "bundle").string(), "--pubkey-hex", signer.public_key_hex()};
  }
};
