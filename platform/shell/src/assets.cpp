/*
 * Answers a request path from a table of Brotli-compressed records. serve_asset turns the path
 * into candidate keys, takes the first one the table holds, decompresses it and names its type.
 * For an HTML record it can add a Content-Security-Policy header that joins the policy with the
 * table's script hashes. Nothing is cached, so a repeated request decompresses again.
 */
#include "quelvo/shell/assets.h"

#include <quelvo/base/log.h>

#include <brotli/decode.h>

#include <algorithm>

namespace quelvo::shell {

namespace {

constexpr std::string_view kTarget = "quelvo::shell::assets";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Output is collected in 64 KiB pieces, so the decompressed size need not be known beforehand. The
// whole input is offered at once: a decoder asking for more means a record cut short, which ends
// the loop and gives nullopt, as corrupt data does.
std::optional<Bytes> decompress(const AssetRecord& r) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return std::nullopt;
  Bytes out;
  std::size_t avail_in = r.size;
  const std::uint8_t* next_in = r.data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buf[65536];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    result = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf, next_out);
  }
  BrotliDecoderDestroyInstance(s);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

const AssetRecord* AssetTable::find(std::string_view key) const {
  // The records must be sorted by key in byte order, or the search misses keys that are there.
  // lower_bound gives the first key not less than the wanted one, hence the equality test.
  auto it = std::lower_bound(records.begin(), records.end(), key,
                             [](const AssetRecord& r, std::string_view k) { return r.key < k; });
  return it != records.end() && it->key == key ? &*it : nullptr;
}

std::optional<Bytes> AssetTable::lookup(std::string_view key) const {
  const AssetRecord* r = find(key);
  if (r == nullptr) return std::nullopt;
  return decompress(*r);
}

std::vector<std::string> AssetTable::hash_sources(std::string_view key) const {
  std::vector<std::string> out(script_hashes.begin(), script_hashes.end());
  for (const auto& p : page_hashes)
    if (p.key == key) out.insert(out.end(), p.sources.begin(), p.sources.end());
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A broken or cut escape is copied as it stands: "%2F" gives 2 * 16 + 15 = 47, a slash, while
    // "%2" stays "%2".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string mime_for(std::string_view key) {
  // The text after the last dot, matched case-sensitively: "/a.min.js" gives "js", "/a.PNG" falls
  // through to the default.
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  struct M {
    std::string_view ext, type;
  };
  static constexpr M table[] = {
      {"html", "text/html"},          {"js", "text/javascript"},      {"mjs", "text/javascript"},
      {"css", "text/css"},            {"json", "application/json"},   {"ico", "image/vnd.microsoft.icon"},
      {"png", "image/png"},           {"svg", "image/svg+xml"},       {"woff2", "font/woff2"},
      {"woff", "font/woff"},          {"wav", "audio/wav"},           {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain"},          {"jpg", "image/jpeg"},          {"webp", "image/webp"},
  };
  for (const auto& m : table)
    if (m.ext == ext) return std::string(m.type);
  return "application/octet-stream";
}

std::string csp_header(const std::vector<CspDirective>& policy, const std::vector<std::string>& script_hashes) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
    // The hashes join script-src alone; a policy without that directive leaves them out.
    if (d.name == "script-src")
      for (const auto& h : script_hashes) out += " " + h;
  }
  return out;
}

Result<SchemeResponse, std::string> serve_asset(const AssetTable& table, std::string_view request_path,
                                                const std::vector<CspDirective>* policy) {
  std::string_view p = request_path;
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // "/docs/" arrives here as "docs" and tries "/docs", "/docs.html", "/docs/index.html", then
  // "/index.html". The last lets a client-side route load the front page, so an unknown path fails
  // only when the table has no index page.
  std::vector<std::string> tries = {path, path + ".html", path + "/index.html", "index.html"};
  const AssetRecord* record = nullptr;
  for (std::size_t i = 0; i < tries.size(); ++i) {
    record = table.find("/" + tries[i]);
    if (record) break;
    if (i + 1 < tries.size()) log::debug(kTarget, "asset {} not found; trying {}", tries[i], tries[i + 1]);
  }
  if (record == nullptr) return fail("asset not found: " + path);
  auto bytes = decompress(*record);
  if (!bytes) return fail("asset " + std::string(record->key) + " does not decompress");
  SchemeResponse r;
  r.body = std::move(*bytes);
  r.mime = mime_for(record->key);
  // Type and hashes follow the record found, not the path asked for, so a fallback carries the
  // index page's own header.
  if (record->key.ends_with(".html") && policy) {
    r.headers.emplace_back("Content-Security-Policy", csp_header(*policy, table.hash_sources(record->key)));
  }
  return r;
}

}  // namespace quelvo::shell
