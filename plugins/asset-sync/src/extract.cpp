// Unpacking a downloaded bundle archive held in memory.

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/base/disk_space.h"
#include "quelvo/base/log.h"
#include "quelvo/bundle_spec/layout.h"

namespace quelvo::asset_sync {
namespace {

namespace stdfs = std::filesystem;

// The installed folder's own name for the bundle's files.
constexpr std::string_view kPrefix = bundle_spec::kContentDir;

std::uint64_t rd(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// The names as the central directory itself holds them, in its order.
// libzip hands names out as C strings and turns a NUL inside a name into a
// blank, so a name "a\0b" would pass as "a b". Empty when the directory
// cannot be walked.
std::vector<std::string> raw_names(std::string_view b) {
  std::vector<std::string> out;
  if (b.size() < 22) return out;
  std::size_t eocd = std::string_view::npos;
  const std::size_t lowest = b.size() > 22 + 0xFFFF ? b.size() - 22 - 0xFFFF : 0;
  for (std::size_t at = b.size() - 22 + 1; at-- > lowest;) {
    if (rd(b, at, 4) == 0x06054b50) {
      eocd = at;
      break;
    }
  }
  if (eocd == std::string_view::npos) return out;
  std::uint64_t count = rd(b, eocd + 10, 2);
  std::uint64_t offset = rd(b, eocd + 16, 4);
  if ((count == 0xFFFF || offset == 0xFFFFFFFF) && eocd >= 20 && rd(b, eocd - 20, 4) == 0x07064b50) {
    const std::uint64_t record = rd(b, eocd - 20 + 8, 8);
    if (record + 56 > b.size() || rd(b, static_cast<std::size_t>(record), 4) != 0x06064b50) return out;
    count = rd(b, static_cast<std::size_t>(record) + 32, 8);
    offset = rd(b, static_cast<std::size_t>(record) + 48, 8);
  }
  std::size_t at = static_cast<std::size_t>(offset);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > b.size() || rd(b, at, 4) != 0x02014b50) return {};
    const std::size_t name = rd(b, at + 28, 2), extra = rd(b, at + 30, 2), comment = rd(b, at + 32, 2);
    if (at + 46 + name > b.size()) return {};
    out.emplace_back(b.substr(at + 46, name));
    at += 46 + name + extra + comment;
  }
  return out;
}

bool is_dir_name(std::string_view name) { return name.ends_with('/') || name.ends_with('\\'); }

// The entry's name as components, or nothing when it is not a safe relative
// name: a NUL, a root or drive prefix, or ".." above the archive root.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.find('\0') != name.npos) return std::nullopt;
  if (name.starts_with('/') || name.starts_with('\\')) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
  std::vector<std::string> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
    const std::string_view c = name.substr(start, i - start);
    start = i + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (--depth < 0) return std::nullopt;
    } else {
      ++depth;
    }
    parts.emplace_back(c);
  }
  return parts;
}

std::string zip_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }
// The cause of a failed write, with the words a full disk calls for.
std::string write_failure(std::string what, int err) {
  return quelvo::fs::with_disk_full(std::move(what) + ": " + std::strerror(err), err);
}

struct Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

struct Entry {
  std::string name;
  bool dir = false;
  std::uint64_t declared = 0;  // the header's unpacked size, 0 when unknown
};

// Step "read entry i": its name, and for a file whether it can be opened
// (encryption and unsupported methods are refused here, as a reader would).
Result<Entry, std::string> read_entry(zip_t* za, zip_uint64_t i, const std::vector<std::string>& raw) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
    return fail("zip entry: " + zip_text(za));
  Entry e{st.name, false, (st.valid & ZIP_STAT_SIZE) ? st.size : 0};
  if (i < raw.size()) e.name = raw[i];
  e.dir = is_dir_name(e.name);
  if (!e.dir) {
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (!f) return fail("zip entry: " + zip_text(za));
    zip_fclose(f);
  }
  return e;
}

}  // namespace

Result<void, std::string> extract_bundle_zip(std::string_view archive, const stdfs::path& dest) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  Archive a;
  if (src) a.za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!a.za) {
    std::string text = "open zip: " + std::string(zip_error_strerror(&err));
    if (src) zip_source_free(src);
    zip_error_fini(&err);
    return fail(std::move(text));
  }
  zip_error_fini(&err);

  const zip_int64_t count = zip_get_num_entries(a.za, 0);
  if (count > static_cast<zip_int64_t>(kMaxZipEntries))
    return fail("zip has more than " + std::to_string(kMaxZipEntries) + " entries");
  std::vector<std::string> raw = raw_names(archive);
  if (raw.size() != static_cast<std::size_t>(count)) raw.clear();

  // First pass: strip "content/" only when every file entry lies under it.
  bool seen = false, strip = true;
  for (zip_int64_t i = 0; i < count && strip; ++i) {
    Entry e = QUELVO_TRY(read_entry(a.za, static_cast<zip_uint64_t>(i), raw));
    if (e.dir) continue;
    auto parts = safe_components(e.name);
    if (!parts) return fail("zip entry " + std::to_string(i) + ": rejected name");
    if (!parts->empty() && (*parts)[0] == kPrefix) {
      seen = true;
    } else {
      strip = false;
    }
  }
  strip = strip && seen;
  if (strip) log::info("asset_sync", "asset-sync extract: stripping redundant '{}/' prefix", kPrefix);

  std::uint64_t written = 0;
  std::vector<char> buf(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    Entry e = QUELVO_TRY(read_entry(a.za, index, raw));
    auto parts = safe_components(e.name);
    if (!parts) return fail("zip entry " + std::to_string(i) + ": rejected name");
    std::size_t first = strip && !parts->empty() && (*parts)[0] == kPrefix ? 1 : 0;
    if (first == parts->size()) continue;
    // Resolve "." and ".." by position; the target must stay inside.
    std::vector<std::string_view> resolved;
    bool escapes = false;
    for (std::size_t k = first; k < parts->size(); ++k) {
      if ((*parts)[k] == "..") {
        if (resolved.empty()) {
          escapes = true;
          break;
        }
        resolved.pop_back();
      } else {
        resolved.push_back((*parts)[k]);
      }
    }
    if (escapes) return fail("zip entry " + std::to_string(i) + ": path traversal");
    stdfs::path target = dest;
    for (std::string_view c : resolved) target /= std::string(c);

    std::error_code ec;
    if (e.dir) {
      stdfs::create_directories(target, ec);
      if (ec) return fail(quelvo::fs::with_disk_full("mkdir " + target.native() + ": " + ec.message(), ec.value()));
      continue;
    }
    // An honest header past the cap is refused before a byte lands on disk;
    // the count while streaming below catches headers that lie.
    if (e.declared > kMaxUnpackedBytes - std::min(written, kMaxUnpackedBytes))
      return fail("zip entry " + std::to_string(i) + ": unpacked size exceeds the device cap of " +
                  std::to_string(kMaxUnpackedBytes) + " bytes");
    stdfs::create_directories(target.parent_path(), ec);
    if (ec)
      return fail(quelvo::fs::with_disk_full("mkdir " + target.parent_path().native() + ": " + ec.message(), ec.value()));
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(write_failure("create " + target.native(), errno));
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
      if (*p >= 0) ::close(*p);
      delete p;
    });
    zip_file_t* zf = zip_fopen_index(a.za, index, 0);
    if (!zf) return fail("read zip entry " + std::to_string(i) + ": " + zip_text(a.za));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> zf_closer(zf, zip_fclose);
    // Streamed in bounded chunks: an entry may unpack to far more than memory.
    for (;;) {
      const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
      if (n < 0) return fail("read zip entry " + std::to_string(i) + ": " + zip_file_strerror(zf));
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      if (written > kMaxUnpackedBytes)
        return fail("zip entry " + std::to_string(i) + ": unpacked size exceeds the device cap of " +
                    std::to_string(kMaxUnpackedBytes) + " bytes");
      for (zip_int64_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(write_failure("write " + target.native(), errno));
        }
        done += w;
      }
    }
    // A failed close may have lost what was written.
    const int rc = ::close(*closer), close_errno = errno;
    *closer = -1;
    if (rc != 0) return fail(write_failure("close " + target.native(), close_errno));
  }
  return {};
}

}  // namespace quelvo::asset_sync
