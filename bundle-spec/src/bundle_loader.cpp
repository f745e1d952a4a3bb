/*
 * Turns a bundle folder into a LoadedBundle, or into a BundleLoadError that says which stage
 * refused it. load_bundle reads the envelope, parses it, verifies it against the key and the
 * replay log, and only then interprets the capabilities it carries. The entry name from those
 * capabilities goes through resolve_entry, which keeps the script inside the content folder. The
 * stages stop at the first failure, so an error's kind also tells how far the load got.
 */
#include "quelvo/bundle_spec/bundle_loader.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include "quelvo/base/utf8.h"
#include "quelvo/bundle_spec/boot_source.h"
#include "quelvo/bundle_spec/layout.h"
#include "quelvo/base/fd_lines.h"
#include "quelvo/signed_payload/verify.h"
#include "quelvo/records/envelope.h"

namespace quelvo::bundle_spec {

namespace fs = std::filesystem;

namespace {
BundleLoadError not_runnable(std::string reason) { return {BundleLoadError::Kind::not_runnable, std::move(reason)}; }

std::string quoted_entry(const std::string& entry) {
  std::string out = "\"";
  for (char c : entry) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// `path` begins with `prefix`, component by component.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  // Whole components are compared, so a folder named content-old does not count as lying under
  // content, as it would in a plain string comparison.
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator of the prefix
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

std::string BundleLoadError::text() const {
  switch (kind) {
    case Kind::read:
      return "reading the bundle failed: " + cause;
    case Kind::malformed:
      return "envelope.json is malformed: " + cause;
    case Kind::rejected:
      return "envelope rejected: " + cause;
    case Kind::not_runnable:
      return "bundle is not runnable: " + cause;
    case Kind::entry_not_found:
      break;
  }
  return "entry script not found: " + cause;
}

Result<fs::path, BundleLoadError> resolve_entry(const fs::path& content, const std::string& entry) {
  const fs::path joined = content / entry;  // an absolute entry replaces the folder
  // The walk covers the joined path, so a ".." in the content folder's own path is refused too,
  // and so is sub/../index.js, which would end up inside.
  for (const fs::path& part : joined) {
    if (part == "..") return fail(not_runnable("entry " + quoted_entry(entry) + " escapes the bundle's content directory"));
  }
  // This catches an absolute entry that points elsewhere; one that spells out a path under content
  // passes.
  if (!starts_with_components(joined, content)) {
    return fail(not_runnable("entry " + quoted_entry(entry) + " escapes the bundle's content directory"));
  }
  std::error_code ec_entry, ec_content;
  fs::path canonical_entry = fs::canonical(joined, ec_entry);
  fs::path canonical_content = fs::canonical(content, ec_content);
  fs::path candidate = joined;
  // The check above sees only names, so a link inside content could still lead out; comparing the
  // canonical paths catches that. canonical fails for a path that does not exist, and then the
  // joined path goes on to the file check below, which reports it as not found.
  if (!ec_entry && !ec_content) {
    if (!starts_with_components(canonical_entry, canonical_content)) {
      return fail(not_runnable("entry " + quoted_entry(entry) + " resolves outside the bundle's content directory"));
    }
    candidate = canonical_entry;
  }
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) {
    return fail(BundleLoadError{BundleLoadError::Kind::entry_not_found, candidate.string()});
  }
  return candidate;
}

Result<LoadedBundle, BundleLoadError> load_bundle(const fs::path& folder, std::span<const std::uint8_t> key,
                                                  signed_payload::ReplayLog& log) {
  const fs::path envelope_path = folder / kEnvelopeFile;
  std::ifstream in(envelope_path, std::ios::binary);
  if (!in) return fail(BundleLoadError{BundleLoadError::Kind::read, fdio::os_error(errno)});
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(BundleLoadError{BundleLoadError::Kind::read, fdio::os_error(errno)});

  auto envelope = records::read_signed_envelope(bytes);
  if (!envelope) return fail(BundleLoadError{BundleLoadError::Kind::malformed, envelope.error().text()});

  // The nonce is used up in this call, before the checks below, so a bundle refused further down
  // can't be loaded again with the same envelope and log.
  auto verified = signed_payload::verify_envelope(*envelope, key, log);
  if (!verified) return fail(BundleLoadError{BundleLoadError::Kind::rejected, verified.error().text()});

  auto caps = records::parse_asset_bundle_capabilities(verified->capabilities);
  if (!caps) return fail(not_runnable("capabilities are not bundle-shaped: " + caps.error().text()));
  if (utf8::is_blank(caps->bundle_id)) return fail(not_runnable("bundle_id is empty"));

  const fs::path content = folder / kContentDir;
  // Only an absent entry gets the default name. An entry given as an empty string is kept and
  // refused on the next line, since joining it would name the content folder itself.
  std::string entry_name = caps->entry.value_or(std::string(kDefaultEntry));
  if (entry_name.empty()) return fail(not_runnable("entry is empty"));
  auto entry = resolve_entry(content, entry_name);
  if (!entry) return fail(std::move(entry).error());

  LoadedBundle out;
  out.script_id = caps->bundle_id;
  out.entry = std::move(*entry);
  out.caps = runtime_caps_json(*caps);
  return out;
}

// A missing key or a value that is not a boolean counts as not privileged.
bool is_privileged(const LoadedBundle& bundle) {
  const json::Value* p = bundle.caps.find("privileged");
  return p != nullptr && p->is_bool() && p->as_bool();
}

}  // namespace quelvo::bundle_spec
