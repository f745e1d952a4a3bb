#include "updater/plugin.h"

#include <quelvo/base/http.h>
#include <quelvo/base/json.h>
#include <quelvo/base/url.h>
#include <quelvo/shell/plugins.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <system_error>
#include <tuple>

#include "context/config.h"
#include "updater/minisign.h"

#ifndef QUELVO_UPDATER_MAX_DOWNLOAD_BYTES
// The default cap is 2 GiB (2 * 1024 * 1024 * 1024 bytes). A build that defines the macro itself
// replaces it.
#define QUELVO_UPDATER_MAX_DOWNLOAD_BYTES 2147483648ULL
#endif

namespace quelvo::app::updater {

namespace fs = std::filesystem;

std::uint64_t built_in_max_download_bytes() { return QUELVO_UPDATER_MAX_DOWNLOAD_BYTES; }

namespace {

// Counts requests, not hops followed: a redirect in answer to the fifth request ends the download.
constexpr int kMaxRedirects = 5;

// The search resumes behind the inserted text, so a value that itself contains the placeholder is
// not expanded again and the loop ends. `from` must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// check() has made sure the document is an object before it calls this. A missing member and one
// of another type give the same error.
Result<std::string, std::string> member_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || !v->is_string()) return fail("the update answer has no text `" + std::string(key) + "`");
  return v->as_string();
}

// Compares major first, then minor, then patch, as numbers: 2.10.0 is above 2.9.5. Equal versions
// are not above each other, so the running version is never offered again.
bool above(const config::SemVer& a, const config::SemVer& b) {
  return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The first MAJOR.MINOR.PATCH in a file name ("quelvo-2.2.0.zip",
// "2.2.0.zip"), standing on its own: not inside a longer run of digits
// and dots. None when the name holds no such token; an error when the token
// is not a plain release version: it does not read ("02.2.0"), or a
// pre-release or build part follows it ("2.2.0-rc1", "2.2.0+7").
Result<std::optional<config::SemVer>, std::string> version_in_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!digit(name[i]) || (i > 0 && (digit(name[i - 1]) || name[i - 1] == '.'))) continue;
    std::size_t end = i;
    int dots = 0;
    auto dot_then_digit = [&](std::size_t at) { return name[at] == '.' && at + 1 < name.size() && digit(name[at + 1]); };
    while (end < name.size() && (digit(name[end]) || dot_then_digit(end))) {
      dots += name[end] == '.';
      ++end;
    }
    if (dots != 2) {
      i = end;
      continue;
    }
    const std::string_view token = name.substr(i, end - i);
    if (end < name.size() && (name[end] == '-' || name[end] == '+'))
      return fail("names " + std::string(token) + " with a pre-release or build part");
    auto v = config::parse_version(token);
    if (!v) return fail("names a version that does not read: " + std::string(token));
    return std::optional<config::SemVer>(*v);
  }
  return std::optional<config::SemVer>();
}

// The signed trusted comment binds the artifact to its release where it
// names one: `version:` outright, or a version in `file:`'s name (what
// minisign writes by default). A comment naming none binds nothing.
Result<void, std::string> comment_agrees(std::string_view comment, const config::SemVer& offered,
                                         std::string_view offered_text) {
  while (!comment.empty()) {
    const auto tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    comment = tab == std::string_view::npos ? std::string_view() : comment.substr(tab + 1);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = field.substr(0, colon), value = field.substr(colon + 1);
    std::optional<config::SemVer> named;
    if (key == "version") {
      auto v = config::parse_version(value);
      if (!v) return fail("the trusted comment's version does not read: " + std::string(value));
      named = *v;
    } else if (key == "file") {
      const auto slash = value.find_last_of('/');
      auto in_name = version_in_name(slash == std::string_view::npos ? value : value.substr(slash + 1));
      // Not a release version, so not the offered one.
      if (!in_name) {
        return fail("the signature's trusted comment names " + std::string(field) + " (" + in_name.error() +
                    "), not the offered version " + std::string(offered_text));
      }
      named = *in_name;
    }
    if (named && !(*named == offered)) {
      return fail("the signature's trusted comment names " + std::string(field) + ", not the offered version " +
                  std::string(offered_text));
    }
  }
  return {};
}

class ReleaseUpdater final : public UpdatePlugin {
 public:
  ReleaseUpdater(UpdaterSettings s, MinisignKey key, config::SemVer running)
      : s_(std::move(s)), key_(key), running_(running) {}

  Result<std::optional<AvailableUpdate>, std::string> check() override {
    http::Request req;
    req.url = fill_endpoint(s_);
    req.headers = {{"Accept", "application/json"}};
    req.timeout = s_.check_timeout;
    // The answer is a small JSON object, so its body is limited to 1 MiB.
    req.max_body_bytes = 1 << 20;
    auto answer = client_.send(std::move(req));
    if (!answer) return fail(std::string(http::to_string(answer.error().kind)) + ": " + answer.error().message);
    if (answer->status == 204) return std::optional<AvailableUpdate>();
    if (answer->status != 200) return fail("the releases host answered " + std::to_string(answer->status));
    auto doc = json::parse(answer->body);
    if (!doc) return fail("the update answer does not read: " + doc.error().text());
    if (!doc->is_object()) return fail(std::string("the update answer is not an object"));
    AvailableUpdate u;
    u.version = QUELVO_TRY(member_text(*doc, "version"));
    u.url = QUELVO_TRY(member_text(*doc, "url"));
    u.signature = QUELVO_TRY(member_text(*doc, "signature"));
    auto offered = config::parse_version(u.version);
    if (!offered) return fail("the update names no version: " + offered.error());
    // Compared here, whatever the host claims: an older or equal version comes back as no update,
    // which keeps the host from moving the program backwards.
    if (!above(*offered, running_)) return std::optional<AvailableUpdate>();
    return std::optional<AvailableUpdate>(std::move(u));
  }

  Result<VerifiedArtifact, DownloadError> download(const AvailableUpdate& update) override {
    auto rejected = [](std::string m) { return fail(DownloadError{true, std::move(m)}); };
    auto failed = [](std::string m) { return fail(DownloadError{false, std::move(m)}); };
    auto sig = parse_minisign_signature(update.signature);
    if (!sig) return rejected("the signature does not read: " + sig.error());
    auto offered = config::parse_version(update.version);
    if (!offered) return rejected("the update names no version: " + offered.error());
    // Checked before the download: a comment that disagrees is rejected
    // whether or not it turns out to be signed.
    if (auto ok = comment_agrees(sig->trusted_comment, *offered, update.version); !ok) return rejected(ok.error());
    MinisignVerifier verifier(key_, std::move(*sig));

    auto file = open_download_file();
    if (!file) return failed(file.error());

    std::uint64_t announced = 0, received = 0;
    std::string at = update.url;
    std::optional<http::Stream> stream;
    for (int hop = 0;; ++hop) {
      if (auto ok = allowed_address(at); !ok) return failed(ok.error());
      http::Request req;
      req.url = at;
      req.follow_redirects = false;
      req.idle_timeout = s_.download_idle_timeout;
      req.rate_floor = s_.download_rate_floor;
      auto opened = client_.open(std::move(req));
      if (!opened) return failed(std::string(http::to_string(opened.error().kind)) + ": " + opened.error().message);
      const int status = opened->head().status;
      if (status >= 300 && status < 400 && status != 304) {
        auto location = opened->head().header("Location");
        if (!location || hop + 1 >= kMaxRedirects) return failed("too many or empty redirects from " + at);
        // A relative Location is resolved against the address that sent it.
        auto base = url::parse(at);
        auto next = base ? url::parse(*location, *base) : base;
        if (!next) return failed("the redirect from " + at + " does not read: " + next.error().message);
        at = next->href();
        continue;
      }
      if (status != 200) return failed("the releases host answered " + std::to_string(status) + " for the artifact");
      if (auto length = opened->head().header("Content-Length")) {
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
        // A length too large to read is over any cap.
        if (ec == std::errc::result_out_of_range ||
            (ec == std::errc() && end == length->data() + length->size() && announced > s_.max_download_bytes))
          return failed("the artifact is announced as " + std::string(*length) + " bytes, over the download cap of " +
                        std::to_string(s_.max_download_bytes) + " bytes");
        if (ec != std::errc() || end != length->data() + length->size()) announced = 0;
      }
      stream.emplace(std::move(*opened));
      break;
    }
    std::string write_error;
    const int fd = file->get();
    auto copied = stream->copy_to([&](std::string_view chunk) {
      received += chunk.size();
      if (received > s_.max_download_bytes) {
        write_error = "the artifact passed the download cap of " + std::to_string(s_.max_download_bytes) + " bytes";
        return false;
      }
      const char* p = chunk.data();
      std::size_t left = chunk.size();
      while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          write_error = std::strerror(errno);
          return false;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
      verifier.update(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
      return true;
    });
    if (received > s_.max_download_bytes) return failed(write_error);
    if (!write_error.empty()) return failed("writing the artifact: " + write_error);
    if (!copied) return failed(std::string(http::to_string(copied.error().kind)) + ": " + copied.error().message);
    if (auto ok = verifier.finish(); !ok) return rejected(ok.error());
    return VerifiedArtifact{update.version, std::move(*file)};
  }

  Result<Installed, std::string> install(VerifiedArtifact& artifact) override {
    fs::path root;
    // A configured root wins; otherwise the root is derived from the running program's own path,
    // so the new version lands beside the one that fetched it.
    if (s_.install_root) {
      root = *s_.install_root;
    } else {
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return fail("cannot name the running program: " + ec.message());
      root = QUELVO_TRY(install_root_of(exe));
    }
    return install_version(root, artifact.version, artifact.file.get(), s_.program);
  }

 private:
  Result<void, std::string> allowed_address(const std::string& address) const {
    auto u = url::parse(address);
    if (!u) return fail("the artifact's address does not read: " + u.error().message);
    if (u->scheme == "https") return {};
    if (u->scheme == "http" && s_.allow_loopback_http && url::is_loopback_host(*u)) return {};
    return fail("the artifact's address is not https: " + address);
  }

  // A fresh file in the 0700 download folder, unlinked at once: what is
  // rejected leaves nothing behind, and the install reads this same file.
  Result<platform::process::UniqueFd, std::string> open_download_file() const {
    std::error_code ec;
    fs::create_directories(s_.download_dir, ec);
    if (ec) return fail("create " + s_.download_dir.string() + ": " + ec.message());
    // create_directories() leaves an existing folder's mode alone, so the mode is set on every
    // download, not just when the folder is new.
    fs::permissions(s_.download_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return fail("restrict " + s_.download_dir.string() + ": " + ec.message());
    const std::string templ = (s_.download_dir / "artifact-XXXXXX").string();
    // mkostemp() writes the chosen name into its argument, so it needs a writable, null-terminated
    // copy. O_CLOEXEC keeps the descriptor from programs this process starts.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail("create the download file: " + std::string(std::strerror(errno)));
    ::unlink(name.data());
    return platform::process::UniqueFd(fd);
  }

  UpdaterSettings s_;
  MinisignKey key_;
  config::SemVer running_;
  http::Client client_;
};

}  // namespace

// Chosen when the program is built, not from the machine: an i686 build on an x86_64 system goes
// on asking for i686 artifacts.
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#else
  return "unknown";
#endif
}

std::string fill_endpoint(const UpdaterSettings& s) {
  std::string out = s.endpoint;
  replace_all(out, "{{target}}", s.target);
  replace_all(out, "{{arch}}", s.arch.empty() ? build_arch() : std::string_view(s.arch));
  replace_all(out, "{{current_version}}", s.running_version);
  return out;
}

Result<std::unique_ptr<UpdatePlugin>, std::string> build_release_updater(UpdaterSettings s) {
  if (s.public_key.empty()) return fail(std::string("no updater public key is configured in this build"));
  auto key = parse_minisign_key(s.public_key);
  if (!key) return fail("the updater public key does not read: " + key.error());
  auto running = config::parse_version(s.running_version);
  if (!running) return fail("the running version does not read: " + running.error());
  // Parses the filled template, as that is the address check() will use; check() does not test the
  // scheme again.
  auto endpoint = url::parse(fill_endpoint(s));
  if (!endpoint) return fail("the update endpoint does not read: " + endpoint.error().message);
  const bool loopback_http = endpoint->scheme == "http" && s.allow_loopback_http && url::is_loopback_host(*endpoint);
  if (endpoint->scheme != "https" && !loopback_http) return fail("the update endpoint is not https: " + s.endpoint);
  if (s.download_dir.empty()) return fail(std::string("no download folder"));
  return std::unique_ptr<UpdatePlugin>(new ReleaseUpdater(std::move(s), *key, *running));
}

std::unique_ptr<shell::Plugin> make_updater_plugin() {
  return std::make_unique<shell::TablePlugin>("updater", std::map<std::string, shell::TablePlugin::Command, std::less<>>{});
}

}  // namespace quelvo::app::updater
