// One install run: the driver check, the root check, the manifest, then up to
// `attempts` downloads into a staging folder that is renamed into place only
// when every file has its length, its digest and the licence is there.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/hashed_writer.h"
#include "quelvo/base/json.h"
#include "quelvo/cuda_payload/install.h"

#ifndef QUELVO_CUDA_PAYLOAD_DIGESTS_TEXT
#define QUELVO_CUDA_PAYLOAD_DIGESTS_TEXT ""
#endif

namespace quelvo::cuda_payload {

namespace fs = std::filesystem;

namespace {

// Size of the buffer the manifest is read through. The read is also capped by what is left of
// `kMaxManifestBytes`.
constexpr std::size_t kPiece = 65'536;

// Folds only A to F, which is enough for hex digests. Pins, manifest digests and computed digests
// can then be compared as plain strings.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Both cases of hex digit pass, so a caller has to run the text through `lower` before comparing
// it.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The names that pass are joined to the root and to the staging folder, and the version also names
// a folder that is removed recursively. A version of `..` would turn `root / version` into the
// parent of the root, so separators, colons and the two dot names are refused.
bool bare_name(std::string_view n) {
  return !n.empty() && n.find_first_of("/\\:") == std::string_view::npos && n != "." && n != "..";
}

// Returns a view into the caller's text, so the text must outlive the result. The cast matters
// because `isspace` is undefined for a negative `char`, which bytes above 0x7f can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The suffix is cut off first and at least one digit must remain: `12` passes with an empty
// suffix, while an empty rest, `1a` and `12.4` fail.
bool digits_then(std::string_view rest, std::string_view suffix) {
  if (!rest.ends_with(suffix)) return false;
  rest.remove_suffix(suffix.size());
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `err` is a parameter so that callers hand over `errno` straight after the failing call, before
// other work can overwrite it.
std::string io_error(const fs::path& p, int err) { return fmt::format("io error at {}: {}", p.string(), std::strerror(err)); }

// Uses the overload that reports through `ec` instead of throwing. A path that does not exist is
// no error, so callers need not check first.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The body of one answer.
class HttpBody final : public ByteStream {
 public:
  // Takes over the open stream, so the answer can be read for as long as this object lives.
  explicit HttpBody(http::Stream s) : stream_(std::move(s)) {}
  Result<std::size_t, std::string> read(std::span<char> buffer) override {
    // The count passes through unchanged, and the loops in this file take a count of 0 as the end
    // of the body. Only the message of a stream error is kept.
    auto n = stream_.read(buffer);
    if (!n) return fail(n.error().message);
    return *n;
  }

 private:
  http::Stream stream_;
};

// A missing field fails the whole manifest here, before any check on the values. Length, digest
// form and url are judged later by `validate_payload_manifest`.
Result<PayloadFile, json::Error> read_file_entry(const json::Value& v, const json::Context& cx) {
  PayloadFile f;
  QUELVO_TRY_VOID(json::Record("PayloadFile", cx)
                      .required("name", f.name)
                      .required("url", f.url)
                      .required("sha256", f.sha256)
                      .required("size", f.size)
                      .read(v));
  return f;
}

Result<PayloadManifest, json::Error> read_manifest(const json::Value& v, const json::Context& cx) {
  PayloadManifest m;
  QUELVO_TRY_VOID(json::Record("PayloadManifest", cx)
                      .required("payload_version", m.payload_version)
                      .required("cuda_version", m.cuda_version)
                      .required("min_app_version", m.min_app_version)
                      .required("files", m.files, json::array_of(read_file_entry))
                      .read(v));
  return m;
}

void append_escaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

// Works for folders as well as files, since `fsync` on a folder's descriptor writes out its
// entries. The descriptor is closed whether or not the flush worked.
bool flush_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// ----------------------------------------------------------------- records

std::string_view kind_name(PayloadError::Kind kind) {
  switch (kind) {
    case PayloadError::Kind::Manifest: return "Manifest";
    case PayloadError::Kind::Rejected: return "Rejected";
    case PayloadError::Kind::Store: return "Store";
    case PayloadError::Kind::Download: return "Download";
  }
  return "Manifest";
}

// Gives the kind with the quoted message, for example `Store("no \"x\"")` for the message `no
// "x"`. Escaping keeps a message with line breaks on one line.
std::string PayloadError::diagnostic() const {
  std::string out(kind_name(kind));
  out += "(\"";
  append_escaped(out, message);
  out += "\")";
  return out;
}

// Parsed once, on the first call, and shared by reference afterwards. The text is a list of
// `name=digest` items split by semicolons; `a=AB; a=CD` gives `a` the two digests `ab` and `cd`,
// so one build can accept several builds of a library.
const PinnedDigests& built_in_pinned_digests() {
  static const PinnedDigests pinned = [] {
    PinnedDigests out;
    std::string_view text = QUELVO_CUDA_PAYLOAD_DIGESTS_TEXT;
    while (!text.empty()) {
      auto semi = text.find(';');
      std::string_view item = trim(text.substr(0, semi));
      // Without a further semicolon the rest becomes empty, which ends the loop after this item.
      text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
      auto eq = item.find('=');
      // Blank items, such as the one after a trailing semicolon, have no equals sign and are
      // passed over.
      if (eq == std::string_view::npos) continue;
      out[std::string(trim(item.substr(0, eq)))].push_back(lower(trim(item.substr(eq + 1))));
    }
    return out;
  }();
  return pinned;
}

// --------------------------------------------------------- the interfaces

bool DriverProbe::cuda_driver_present() const {
  struct stat st {};
  // `stat` follows symbolic links, so the usual link to a versioned library counts as present,
  // while a folder of that name or a dangling link does not.
  return ::stat((system_dir / "libcuda.so.1").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
std::string DriverProbe::describe() const {
  std::string out = "DriverProbe { system_dir: \"";
  append_escaped(out, system_dir.string());
  return out + "\" }";
}

Result<std::unique_ptr<ByteStream>, FetchError> HttpFetcher::fetch(const std::string& url) const {
  return http_fetch(agent, url);
}
std::string HttpFetcher::describe() const {
  const auto& o = agent.options();
  return fmt::format("HttpFetcher {{ agent: Agent {{ connect_timeout: {}ms, max_redirects: {}, idle_timeout: {}ms }} }}",
                     o.connect_timeout.count(), o.follow_redirects ? o.max_redirects : 0, o.idle_timeout.count());
}

void RealClock::sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
std::string RealClock::describe() const { return "RealClock"; }

// The environment variable replaces the default folder whenever it is set. The copy into a
// `std::string` gives `getenv` a terminated C string.
DriverProbe driver_probe_system() {
  const char* dir = std::getenv(std::string(kSystemLibDirVar).c_str());
  return DriverProbe(dir != nullptr ? fs::path(dir) : fs::path(std::string(kDefaultSystemLibDir)));
}

http::ClientOptions cuda_http_options() {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(20);
  o.timeout = std::chrono::milliseconds(0);
  // A stalled host must not hold the run for ever, nor one that trickles.
  o.idle_timeout = std::chrono::seconds(60);
  o.rate_floor = http::kDownloadRateFloor;
  o.follow_redirects = true;
  o.max_redirects = 5;
  return o;
}

http::Client cuda_http_agent() { return http::Client(cuda_http_options()); }

// Returns once the answer has been opened; the body is pulled later through `HttpBody`, so a
// transfer can still fail while it is read. Messages name the url that was asked for, even when
// the failure came after a redirect.
Result<std::unique_ptr<ByteStream>, FetchError> http_fetch(const http::Client& agent, const std::string& url) {
  http::Request req;
  req.url = url;
  auto opened = agent.open(std::move(req));
  if (!opened) return fail(FetchError{fmt::format("transport error for {}: {}", url, opened.error().message)});
  if (opened->head().status >= 400) return fail(FetchError{fmt::format("http {} for {}", opened->head().status, url)});
  return std::unique_ptr<ByteStream>(std::make_unique<HttpBody>(std::move(*opened)));
}

// --------------------------------------------------------------- manifest

bool is_payload_file_name(std::string_view n) {
  if (n == "libggml-cuda.so" || n == "LICENSE") return true;
  for (std::string_view prefix : {"libcudart.so.", "libcublas.so.", "libcublasLt.so."}) {
    if (n.starts_with(prefix) && digits_then(n.substr(prefix.size()), "")) return true;
  }
  return false;
}

// Checks run from the outside in: the text fields, then each entry in list order, then the
// licence, then the pins. The first failure decides the message, so moving a check changes what is
// reported for a manifest with several faults.
Result<void, std::string> validate_payload_manifest(const PayloadManifest& m, const PinnedDigests& pinned) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"payload_version", &m.payload_version}, {"cuda_version", &m.cuda_version}, {"min_app_version", &m.min_app_version}};
  for (const auto& [name, value] : fields) {
    if (trim(*value).empty()) return fail(fmt::format("manifest has an empty `{}`", name));
  }
  if (!bare_name(m.payload_version)) {
    return fail(fmt::format("manifest `payload_version` `{}` is not a bare folder name", m.payload_version));
  }
  // Holds views into the names in `m.files`, which stay put because the manifest is const for the
  // whole call.
  std::set<std::string_view> seen;
  for (const PayloadFile& f : m.files) {
    if (!bare_name(f.name)) return fail(fmt::format("manifest entry `{}` is not a bare file name", f.name));
    if (!seen.insert(f.name).second) return fail(fmt::format("manifest lists `{}` twice", f.name));
    if (!is_payload_file_name(f.name)) {
      return fail(fmt::format("manifest lists `{}`, which is not one of the three redistributable libraries or "
                              "`LICENSE`; the payload file set is closed on purpose",
                              f.name));
    }
    if (!is_hex64(f.sha256)) return fail(fmt::format("manifest entry `{}` has a malformed sha256", f.name));
    if (f.url.size() < 8 || !f.url.starts_with("https://")) {
      return fail(fmt::format("manifest entry `{}` has a non-HTTPS url", f.name));
    }
  }
  if (!seen.contains("LICENSE")) {
    return fail(std::string(
        "manifest has no `LICENSE` entry; NVIDIA's licence text must ship beside the libraries (Attachment B items "
        "6-10 and 18 are binary-form notice clauses that reach end users)"));
  }
  // The manifest is unsigned: code reaches the sidecar only with a digest this build pins.
  for (const PayloadFile& f : m.files) {
    // The licence is text and not code, so it needs no pin; its bytes are still checked against
    // the manifest's own digest while staging.
    if (f.name == "LICENSE") continue;
    auto it = pinned.find(f.name);
    const std::string digest = lower(f.sha256);
    // A name without pins is refused just like a name whose pins do not include this digest.
    if (it == pinned.end() || std::find(it->second.begin(), it->second.end(), digest) == it->second.end()) {
      return fail(fmt::format("manifest entry `{}` has a sha256 ({}) that this build does not pin", f.name, digest));
    }
  }
  return {};
}

Result<PayloadManifest, std::string> parse_payload_manifest(std::string_view bytes, const PinnedDigests& pinned) {
  auto m = json::read_text(bytes, read_manifest);
  if (!m) return fail(fmt::format("manifest is not valid JSON: {}", m.error().text()));
  QUELVO_TRY_VOID(validate_payload_manifest(*m, pinned));
  return std::move(*m);
}

// ----------------------------------------------------------------- staging

Result<InstalledPayload, std::string> stage_cuda_files(const fs::path& root, const PayloadManifest& m,
                                                       const PayloadFetcher& fetcher) {
  // Staging lies below the same root as the final folder because `rename` cannot move a folder
  // across file systems.
  const fs::path staging = root / ".incoming" / m.payload_version;
  // Clears what an interrupted run left behind, so that every file in the folder comes from this
  // call.
  remove_quietly(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail(fmt::format("io error at {}: {}", staging.string(), ec.message()));
  // The way out for failures while files are fetched and checked. It removes the whole folder, so
  // a retry fetches all files again, including those that had already passed.
  auto abandon = [&](std::string message) -> Result<InstalledPayload, std::string> {
    remove_quietly(staging);
    return fail(std::move(message));
  };

  for (const PayloadFile& f : m.files) {
    const fs::path target = staging / f.name;
    auto body = fetcher.fetch(f.url);
    if (!body) return abandon(body.error().message);
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return abandon(io_error(target, errno));
    crypto::Sha256 hash;
    std::uint64_t count = 0;
    std::optional<std::string> failure;
    {
      // Hashed while the next bytes arrive; leaving the block waits for the hash.
      quelvo::fs::HashedWriter writer(fd, 0, hash);
      // Stops on the first failure or at a read of 0 bytes. `failure` keeps the first cause: an
      // error from `finish` is recorded only when nothing failed before it.
      while (!failure) {
        auto n = (*body)->read(writer.buffer());
        if (!n) {
          failure = fmt::format("io error at {}: {}", target.string(), n.error());
          break;
        }
        if (*n == 0) break;
        if (auto w = writer.commit(*n); !w) failure = io_error(target, w.error());
        count += *n;
      }
      if (auto w = writer.finish(); !w && !failure) failure = io_error(target, w.error());
    }
    // Completeness is later judged by LICENSE alone: each file is on disk before the rename.
    if (!failure && ::fsync(fd) != 0) failure = io_error(target, errno);
    ::close(fd);
    // Tested after the `close`, so no path leaks the descriptor.
    if (failure) return abandon(*failure);
    // The length is compared before the digest, so a truncated download is reported as a byte
    // count and not as a digest mismatch.
    if (count != f.size) return abandon(fmt::format("{}: expected {} bytes, got {}", f.name, f.size, count));
    const std::string digest = hex::encode(hash.finish());
    // The manifest may spell its digest in capitals, hence the folding here; the message shows it
    // as the manifest wrote it.
    if (digest != lower(f.sha256)) {
      return abandon(fmt::format("{}: sha256 mismatch (expected {}, got {})", f.name, f.sha256, digest));
    }
  }
  struct stat st {};
  // A manifest may list the licence with size 0 and the digest of no bytes, and such an entry
  // passes both checks above. This is the step that refuses it.
  if (::stat((staging / "LICENSE").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    return abandon(
        "LICENSE is missing or empty after download; refusing to install NVIDIA libraries without the licence text "
        "that must ship beside them");
  }
  // Writes out the folder's entries before the rename, so that the new names and not just the file
  // contents have reached the disk.
  flush_path(staging, O_RDONLY | O_DIRECTORY);
  const fs::path dest = root / m.payload_version;
  // `rename` fails on a target folder that is not empty, so an earlier folder of this version has
  // to go first.
  remove_quietly(dest);
  if (::rename(staging.c_str(), dest.c_str()) != 0) return fail(io_error(dest, errno));
  // The rename changes the entries of the root, so the root is flushed as well.
  flush_path(root, O_RDONLY | O_DIRECTORY);
  return InstalledPayload{dest, m.payload_version};
}

// --------------------------------------------------------------------- run

PayloadOutcome install_cuda_payload(const PayloadPolicy& policy, const fs::path& root, const DriverCheck& driver,
                                    const PayloadFetcher& fetcher, PayloadClock& clock) {
  using O = PayloadOutcome::Kind;
  using E = PayloadError::Kind;
  auto failed = [](E kind, std::string message) {
    return PayloadOutcome{O::Failed, std::nullopt, PayloadError{kind, std::move(message)}};
  };
  // The cheap local answers come first: a run that is disabled, has no driver or has an unusable
  // root ends without a single request.
  if (!policy.enabled) return PayloadOutcome{O::Disabled, std::nullopt, std::nullopt};
  if (!driver.cuda_driver_present()) return PayloadOutcome{O::NoDriver, std::nullopt, std::nullopt};
  if (auto ok = check_payload_root(root); !ok) return failed(E::Store, ok.error());

  auto body = fetcher.fetch(policy.manifest_url);
  if (!body) return failed(E::Manifest, body.error().message);
  std::string text;
  std::vector<char> buf(kPiece);
  // Asks for at most one byte beyond the limit. A body of exactly the limit ends with a read of 0,
  // while a longer one stops at limit + 1 and is refused below, without being read to its end.
  while (text.size() <= kMaxManifestBytes) {
    auto n = (*body)->read(std::span<char>(buf.data(), std::min(buf.size(), kMaxManifestBytes + 1 - text.size())));
    if (!n) return failed(E::Manifest, n.error());
    if (*n == 0) break;
    text.append(buf.data(), *n);
  }
  if (text.size() > kMaxManifestBytes) {
    return failed(E::Manifest, fmt::format("manifest is {} bytes, which is not a manifest", text.size()));
  }
  auto manifest = parse_payload_manifest(text, policy.pinned);
  if (!manifest) return failed(E::Rejected, manifest.error());
  // Can only be asked now, because the version to look for comes from the manifest. A finished
  // install therefore still costs one request per run.
  if (auto done = has_licence_file(root, manifest->payload_version)) {
    return PayloadOutcome{O::AlreadyInstalled, std::move(*done), std::nullopt};
  }
  // Zero attempts counts as one, so the loop below runs at least once and `last` is filled when it
  // ends.
  const std::uint32_t attempts = policy.attempts == 0 ? 1 : policy.attempts;
  auto wait = policy.initial_backoff;
  std::string last;
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      clock.sleep(wait);
      // The wait doubles up to the cap: with 2 s and a cap of 30 s, six attempts wait 2, 4, 8, 16
      // and 30 s. There is no wait before the first attempt or after the last.
      wait = std::min(wait * 2, policy.max_backoff);
    }
    auto staged = stage_cuda_files(root, *manifest, fetcher);
    if (staged) return PayloadOutcome{O::Installed, std::move(*staged), std::nullopt};
    // Later attempts overwrite earlier messages, so the outcome reports the last failure only.
    last = std::move(staged).error();
  }
  return failed(E::Download, last);
}

}  // namespace quelvo::cuda_payload
