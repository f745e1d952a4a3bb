/*
 * Writes a signed bundle folder for tests: the files under content/ and the signed envelope beside
 * them as envelope.json. The capabilities come from the spec, and the envelope is also returned so
 * a test can compare or alter it.
 */
#include "quelvo/testing/signed_bundle.h"

#include <atomic>
#include <chrono>
#include <fstream>

#include <unistd.h>

namespace quelvo::testing {

namespace fs = std::filesystem;
using json::Value;

Value bundle_capabilities(const BundleFiles& spec) {
  Value caps = Value::object()
                   .set("bundle_id", Value::from_string(spec.bundle_id))
                   .set("destination", Value::from_string("scripts"))
                   .set("version", Value::from_string("1.0.0"))
                   .set("bundle_size_max", Value::from_u64(1 << 20));
  // Anything but an object is ignored; its members are set after the four fixed ones.
  if (spec.extra_caps.is_object())
    for (const auto& m : spec.extra_caps.members()) caps.set(m.key, m.value);
  return caps;
}

Value write_signed_bundle(const fs::path& folder, const EnvelopeSigner& signer, const BundleFiles& spec) {
  static std::atomic<unsigned> counter{0};
  fs::create_directories(folder / "content");
  for (const auto& [name, text] : spec.files) {
    fs::path file = folder / "content" / name;
    // A name may contain folders: lib/a.txt needs content/lib to exist before the file is opened.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  EnvelopeFields f;
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Dated a minute back, so the envelope is already valid when it is read at once.
  f.issued_at = now - std::chrono::minutes(1);
  f.expires_at = now + std::chrono::hours(1);
  // Without a given nonce, the process id separates test processes, the counter separates calls
  // within one, and the time separates runs that reuse an id.
  f.nonce = !spec.nonce.empty() ? spec.nonce
                                : "nonce-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                                      std::to_string(now.time_since_epoch().count());
  f.capabilities = bundle_capabilities(spec);
  Value envelope = signer.envelope(f);
  std::ofstream(folder / "envelope.json", std::ios::binary) << json::write(envelope);
  return envelope;
}

}  // namespace quelvo::testing
