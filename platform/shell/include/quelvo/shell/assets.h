#pragma once
// The embedded front end: a table of brotli-compressed files made at build
// time from the front-end build folder, with the content-security hash
// sources of every script file and of each page's inline scripts, and how a
// request of the embedded origin is answered from it.

#include <quelvo/shell/shell.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::shell {

struct AssetRecord {
  std::string_view key;  // "/" and the file's path in the build folder
  const std::uint8_t* data;
  std::size_t size;  // of the brotli stream
};

struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> sources;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct AssetTable {
  std::span<const AssetRecord> records;           // sorted by key
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every script file
  std::span<const PageHashes> page_hashes;        // sorted by key

  const AssetRecord* find(std::string_view key) const;
  // The decompressed bytes of `key`, or nothing (also for a broken stream).
  std::optional<Bytes> lookup(std::string_view key) const;
  // Every script source, then the page's own.
  std::vector<std::string> hash_sources(std::string_view key) const;
};

// "%2E" and friends decoded; a malformed escape is kept as it stands.
std::string percent_decode(std::string_view text);
std::string mime_for(std::string_view key);
std::string csp_header(const std::vector<CspDirective>& policy, const std::vector<std::string>& script_hashes);

// Answers one request path: the record itself, else the path with ".html",
// then with "/index.html", then "index.html" itself (each fall-back logged at
// debug level). Pages carry the policy, with their hash sources added to
// "script-src", as a Content-Security-Policy header.
Result<SchemeResponse, std::string> serve_asset(const AssetTable& table, std::string_view request_path,
                                                const std::vector<CspDirective>* policy);

}  // namespace quelvo::shell
