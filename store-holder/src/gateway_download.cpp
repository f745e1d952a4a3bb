// The ranged, verified download of one unit. The part file is the only state
// between passes and between calls: the verifier is rebuilt from it whenever
// the two disagree, so a resumed download proves every byte it commits.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gateway_attempts.h"
#include "quelvo/base/disk_space.h"
#include "quelvo/base/threads.h"
#include "quelvo/store_holder/gateway.h"

namespace quelvo::store_holder {
namespace {

namespace fsys = std::filesystem;
using detail::Attempts;

constexpr std::size_t kPiece = 65536;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Hashes on its own thread what the download hands it, so proving the bytes
// overlaps with receiving and writing them. At most a few pieces wait in
// between, so memory stays bounded; without a thread it hashes inline.
class BackgroundVerifier {
 public:
  explicit BackgroundVerifier(const Cid& cid) : verifier_(cid, kChunkSize) {
    // No thread: feed() hashes on the caller's thread.
    if (auto started = threads::start_thread("unit-verifier", [this] { run(); })) worker_ = std::move(*started);
  }
  BackgroundVerifier(const BackgroundVerifier&) = delete;
  BackgroundVerifier& operator=(const BackgroundVerifier&) = delete;
  ~BackgroundVerifier() { stop(); }

  void feed(std::span<const std::uint8_t> bytes) {
    if (!worker_.joinable()) {
      verifier_.feed(bytes);
      return;
    }
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return queue_.size() < kDepth || failed_; });
    if (failed_) return;  // the download goes on to its end, and finish says why
    std::vector<std::uint8_t> piece;
    if (!spare_.empty()) {
      piece = std::move(spare_.back());
      spare_.pop_back();
    }
    piece.assign(bytes.begin(), bytes.end());
    queue_.push_back(std::move(piece));
    ready_.notify_one();
  }

  Result<UnitVerifier::Outcome, std::string> finish() {
    stop();
    if (failed_) return fail("the verification failed: " + *failed_);
    return std::move(verifier_).finish();
  }

 private:
  static constexpr std::size_t kDepth = 16;

  // A throw ends the hashing, never with a feed left waiting for room.
  void run() {
    try {
      hash_pieces();
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      failed_ = e.what();
      queue_.clear();
    }
    space_.notify_all();
  }
  void hash_pieces() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return !queue_.empty() || done_; });
      if (queue_.empty()) return;
      std::vector<std::uint8_t> piece = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      space_.notify_one();
      verifier_.feed(piece);
      lock.lock();
      spare_.push_back(std::move(piece));
    }
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    ready_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  UnitVerifier verifier_;  // fed only by the worker while it runs
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::vector<std::uint8_t>> queue_;  // guarded by mu_
  std::vector<std::vector<std::uint8_t>> spare_;  // guarded by mu_
  bool done_ = false;                             // guarded by mu_
  std::optional<std::string> failed_;             // guarded by mu_; read by finish once the worker ended
  std::thread worker_;
};

TransferError io_error(const IoError& e) {
  return {TransferErrorKind::io_error, std::string(e.kind_words()), quelvo::fs::is_disk_full(e.os_error)};
}
TransferError plain(TransferErrorKind kind) { return {kind, {}, false}; }

Result<std::uint64_t, IoError> present_length(const fsys::path& part) {
  struct stat st{};
  if (::stat(part.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return fail(IoError::from_errno(errno, "stat"));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void, IoError> empty_part(const fsys::path& part) {
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(IoError::from_errno(errno, "open"));
  ::close(fd);
  return {};
}

void remove_part(const fsys::path& part) { ::unlink(part.c_str()); }

std::span<const std::uint8_t> as_bytes(const char* data, std::size_t n) {
  return {reinterpret_cast<const std::uint8_t*>(data), n};
}

// Feeds the first `length` bytes of the part file to a fresh verifier.
Result<void, IoError> rehash(const fsys::path& part, std::uint64_t length, BackgroundVerifier& verifier,
                             std::vector<char>& buffer) {
  Fd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(IoError::from_errno(errno, "open"));
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(IoError::from_errno(errno, "read"));
    if (n == 0) return fail(IoError::from_errno(EIO, "read"));  // shrank under us
    verifier.feed(as_bytes(buffer.data(), static_cast<std::size_t>(n)));
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void, IoError> write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(IoError::from_errno(errno, "write"));
    if (w == 0) return fail(IoError::own("failed to write whole buffer"));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::string> expected_digest(const http::ResponseHead& head) {
  auto value = head.header("x-quelvo-digest");
  if (!value) return std::nullopt;
  std::string_view v = trim(*value);
  if (v.size() < 7 || !v.starts_with("sha256=")) return std::nullopt;
  std::string digest(trim(v.substr(7)));
  for (char& c : digest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return digest;
}

bool etag_names(std::string_view etag, std::string_view cid_text) {
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return etag == cid_text;
}

}  // namespace

Result<std::uint64_t, TransferError> gateway_download(const TransferSettings& settings, const DownloadRequest& request,
                                                      const std::filesystem::path& unit_path,
                                                      const std::filesystem::path& tmp_dir, Pacer& pacer,
                                                      const CancelFn& cancelled, HolderLogSink& log) {
  const std::string cid_text = cid_format(request.cid);
  const std::string url = unit_url(request.url, "/i/units", cid_text);
  const fsys::path part = tmp_dir / (cid_text + ".part");
  if (auto made = create_folders(tmp_dir); !made) return fail(io_error(made.error()));

  const std::uint64_t limit = request.size ? std::min(request.limit, *request.size) : request.limit;
  const auto is_cancelled = [&] { return cancelled && cancelled(); };

  std::optional<BackgroundVerifier> verifier;
  verifier.emplace(request.cid);
  std::uint64_t hashed = 0;
  std::optional<std::string> digest;
  std::vector<char> buffer(kPiece);
  Attempts attempts(settings);

  for (;;) {
    if (is_cancelled()) return fail(plain(TransferErrorKind::cancelled));

    auto length = present_length(part);
    if (!length) return fail(io_error(length.error()));
    std::uint64_t present = *length;
    if (present > limit) {
      if (auto emptied = empty_part(part); !emptied) return fail(io_error(emptied.error()));
      present = 0;
    }
    if (hashed != present) {
      verifier.emplace(request.cid);
      if (auto r = rehash(part, present, *verifier, buffer); !r) return fail(io_error(r.error()));
      hashed = present;
    }
    if (present > 0 && request.size && present == *request.size) break;

    http::Request get;
    get.method = "GET";
    get.url = url;
    get.headers.push_back({"Authorization", "Bearer " + request.token});
    if (present > 0) get.headers.push_back(http::range_from(present));
    get.follow_redirects = false;
    get.cancelled = cancelled;
    const http::RateFloor floor = pacer.floor_under(settings.client.options().rate_floor);
    get.rate_floor = floor;

    auto opened = settings.client.open(std::move(get));
    if (!opened) {
      if (is_cancelled()) return fail(plain(TransferErrorKind::cancelled));
      if (auto e = attempts.failed({TransferErrorKind::transient, "transport: " + opened.error().message})) {
        return fail(*e);
      }
      continue;
    }
    http::Stream stream = std::move(*opened);
    const http::ResponseHead& head = stream.head();
    const int status = head.status;
    if (status == 401 || status == 403) return fail(plain(TransferErrorKind::unauthorized));
    if (status == 404 || status == 410) return fail(plain(TransferErrorKind::source_not_found));
    // A redirect is a failed attempt like any refusal: it is never followed
    // (the bearer stays with the checked gateway) and its body is not the unit.
    if (status < 200 || status >= 300) {
      if (auto e = attempts.failed({TransferErrorKind::transient, fmt::format("status {}", status)})) return fail(*e);
      continue;
    }
    if (present > 0 && status != 206) {
      if (auto emptied = empty_part(part); !emptied) return fail(io_error(emptied.error()));
      verifier.emplace(request.cid);
      hashed = 0;
      log.warn("download: brama zignorowała Range, zaczynam od zera");
      if (attempts.count()) return fail(plain(TransferErrorKind::range_ignored));
      continue;
    }
    if (auto etag = head.header("etag"); etag && !etag_names(*etag, cid_text)) {
      remove_part(part);
      return fail(plain(TransferErrorKind::cid_mismatch));
    }
    digest = expected_digest(head);
    if (auto declared = head.header("content-length")) {
      if (auto n = parse_header_u64(*declared)) {
        const std::uint64_t end = *n > UINT64_MAX - present ? UINT64_MAX : present + *n;
        if (end > limit) {
          remove_part(part);
          return fail(plain(TransferErrorKind::oversized));
        }
      }
    }

    Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (out.get() < 0 || ::lseek(out.get(), static_cast<off_t>(present), SEEK_SET) < 0) {
      const IoError opened_error = IoError::from_errno(errno, "open");
      // No wait or new request makes room on a full disk: answer at once.
      if (quelvo::fs::is_disk_full(opened_error.os_error)) return fail(io_error(opened_error));
      if (auto e = attempts.failed(io_error(opened_error))) return fail(*e);
      continue;
    }
    std::uint64_t got = 0;
    bool completed = false;
    std::optional<TransferError> read_failure;
    std::optional<TransferError> write_failure;
    bool too_slow = false;
    for (;;) {
      if (is_cancelled()) return fail(plain(TransferErrorKind::cancelled));
      auto n = stream.read(std::span(buffer));
      if (!n) {
        if (is_cancelled()) return fail(plain(TransferErrorKind::cancelled));
        read_failure = TransferError{TransferErrorKind::transient, "read: " + n.error().message};
        too_slow = n.error().kind == http::ErrorKind::too_slow;
        break;
      }
      if (*n == 0) {
        completed = true;
        break;
      }
      if (present + got + *n > limit) {
        remove_part(part);
        return fail(plain(TransferErrorKind::oversized));
      }
      // A write that fails part-way leaves the file longer than the verifier
      // has seen; the next pass notices and re-reads it.
      if (auto w = write_all(out.get(), buffer.data(), *n); !w) {
        if (quelvo::fs::is_disk_full(w.error().os_error)) {
          // The part would only hold the space others need; nothing half-written stays.
          remove_part(part);
          return fail(io_error(w.error()));
        }
        write_failure = io_error(w.error());
        break;
      }
      verifier->feed(as_bytes(buffer.data(), *n));
      got += *n;
      hashed += *n;
      pacer.pace(*n);
    }
    // A gateway that only trickled brought no progress: what it sent stays,
    // but the attempt counts as failed, or it would be asked again for ever.
    const bool trickled = too_slow && got < floor.window_bytes();
    if (got > 0 && !trickled) attempts.progress();
    if (write_failure || (read_failure && (got == 0 || trickled))) {
      if (auto e = attempts.failed(write_failure ? *write_failure : *read_failure)) return fail(*e);
      continue;
    }
    if (request.size ? present + got >= *request.size : completed) break;
    if (got == 0) {
      if (auto e = attempts.failed({TransferErrorKind::transient, "brama przyjęła zakres i nie przysłała bajtów"})) {
        return fail(*e);
      }
    }
  }

  auto outcome = verifier->finish();
  if (!outcome) return fail(TransferError{TransferErrorKind::io_error, outcome.error()});
  if (!outcome->matches) {
    remove_part(part);
    log.warn(fmt::format("download: niezgodny CID (zamówiono {}, policzono {})", cid_text, cid_format(outcome->root)));
    return fail(plain(TransferErrorKind::cid_mismatch));
  }
  if (digest && *digest != outcome->sha256_hex) {
    remove_part(part);
    return fail(plain(TransferErrorKind::digest_mismatch));
  }
  if (auto moved = durable_rename(part, unit_path); !moved) return fail(io_error(moved.error()));
  return hashed;
}

}  // namespace quelvo::store_holder
