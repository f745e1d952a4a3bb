// One manifest entry brought to its place: resolved anew on every attempt,
// streamed into a partial file that survives failures and restarts, checked
// by length and SHA-256, then renamed into the layout the sidecar reads.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <limits>
#include <system_error>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/utf8.h"
#include "quelvo/model_fetch/model_fetch.h"

namespace quelvo::model_fetch {

namespace stdfs = std::filesystem;

namespace {

// Large reads and writes: a model is gigabytes, and each call has its cost.
constexpr std::size_t kChunk = 1024 * 1024;
// Written bytes are handed to the disk in steps of this size while the rest
// arrives, so the flush before the rename finds little left to write.
constexpr std::uint64_t kWritebackStep = 8u << 20;

std::string os_text(const std::string& what, const stdfs::path& p, int err) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
}

// A file descriptor closed with its owner.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint64_t file_length(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void, ModelFetchError> truncate_partial(const stdfs::path& p) {
  Fd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (f.fd < 0) return fail(ModelFetchError::io(os_text("truncate", p, errno)));
  return {};
}

// Feeds the first `length` bytes of `p` (or fewer, if it is shorter) into `hash`.
Result<void, ModelFetchError> rehash(const stdfs::path& p, std::uint64_t length, crypto::Sha256& hash) {
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return fail(ModelFetchError::io(os_text("open", p, errno)));
  std::vector<char> buf(kChunk);
  std::uint64_t done = 0;
  while (done < length) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - done));
    ssize_t n = ::read(f.fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ModelFetchError::io(os_text("read", p, errno)));
    }
    if (n == 0) break;
    hash.update({reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n)});
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Hashes the bytes handed to it on a thread of its own while the caller
// receives and writes the next ones, so a download costs its transfer rather
// than its transfer and its hash. One piece at a time, in order; without a
// thread (none could be started) it hashes at once.
class HashBehind {
 public:
  explicit HashBehind(crypto::Sha256& hash) : hash_(hash) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Hashed inline below.
    }
  }
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;
  // Waits until every byte handed over is hashed.
  ~HashBehind() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  // Waits for the piece handed over before, then hands over this one, whose
  // bytes must stay as they are until the next call or the end.
  void add(const char* data, std::size_t size) {
    if (!worker_.joinable()) {
      hash_.update({reinterpret_cast<const std::uint8_t*>(data), size});
      return;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return piece_ == nullptr; });
    piece_ = data;
    piece_size_ = size;
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return piece_ != nullptr || stop_; });
      if (piece_ == nullptr) return;  // stopped, nothing left
      const char* data = piece_;
      const std::size_t size = piece_size_;
      lock.unlock();
      hash_.update({reinterpret_cast<const std::uint8_t*>(data), size});
      lock.lock();
      piece_ = nullptr;
      cv_.notify_all();
    }
  }

  crypto::Sha256& hash_;
  std::mutex mu_;
  std::condition_variable cv_;
  const char* piece_ = nullptr;  // guarded by mu_
  std::size_t piece_size_ = 0;   // guarded by mu_
  bool stop_ = false;            // guarded by mu_
  std::thread worker_;
};

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A wait as long as the clock's duration type holds.
Clock::Duration clamp_wait(std::chrono::milliseconds d) {
  using Rep = Clock::Duration::rep;
  constexpr Rep kMaxMs = std::numeric_limits<Rep>::max() / 1'000'000;
  if (d.count() >= kMaxMs) return Clock::Duration::max();
  return std::chrono::duration_cast<Clock::Duration>(d);
}

std::chrono::milliseconds secs_to_ms(std::uint64_t secs) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(secs, kMax) * 1000));
}

}  // namespace

ModelDownloader model_downloader_new(ModelHubClient client, stdfs::path models_dir) {
  ModelDownloader d;
  d.client = std::move(client);
  d.models_dir = std::move(models_dir);
  return d;
}

stdfs::path model_path(const stdfs::path& models_dir, const ModelEntry& e) {
  return models_dir / e.model_id / e.revision / e.filename;
}

stdfs::path model_partial_path(const stdfs::path& models_dir, const ModelEntry& e) {
  return models_dir / ".incoming" / e.model_id / e.revision / (e.filename + ".part");
}

bool model_file_installed(const stdfs::path& models_dir, const ModelEntry& e) {
  struct stat st {};
  if (::stat(model_path(models_dir, e).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == e.size_bytes;
}

Result<stdfs::path, ModelFetchError> install_partial(const stdfs::path& models_dir, const ModelEntry& e) {
  const stdfs::path dest = model_path(models_dir, e);
  const stdfs::path partial = model_partial_path(models_dir, e);
  if (!dest.has_parent_path()) return fail(ModelFetchError::manifest("model path has no parent"));
  std::error_code ec;
  stdfs::create_directories(dest.parent_path(), ec);
  if (ec) return fail(ModelFetchError::io(fmt::format("create {}: {}", dest.parent_path().string(), ec.message())));
  {
    // Presence is later judged by length alone, so the bytes must be on disk
    // before the name is.
    Fd f(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0 || ::fsync(f.fd) != 0) return fail(ModelFetchError::io(os_text("flush", partial, errno)));
  }
  if (::rename(partial.c_str(), dest.c_str()) != 0) {
    return fail(ModelFetchError::io(os_text("rename to", dest, errno)));
  }
  {
    Fd dir(::open(dest.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
  }
  const stdfs::path model_dir = models_dir / e.model_id;
  stdfs::directory_iterator it(model_dir, ec);
  if (!ec) {
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      if (utf8::lossy(entry.path().filename().string()) == e.revision) continue;
      std::error_code sec;
      // A link is judged as itself: a link to a folder elsewhere is not ours to empty.
      auto st = entry.symlink_status(sec);
      if (sec || !stdfs::is_directory(st)) continue;
      stdfs::remove_all(entry.path(), sec);
      if (sec) return fail(ModelFetchError::io(fmt::format("remove {}: {}", entry.path().string(), sec.message())));
    }
  }
  stdfs::remove_all(models_dir / ".incoming" / e.model_id, ec);
  return dest;
}

Result<void, ModelFetchError> download_retry_step(const ModelDownloader& d, ModelFetchError failure,
                                                  std::uint32_t& attempt, std::chrono::milliseconds& backoff,
                                                  const CancelTest& cancelled) {
  using K = ModelFetchError::Kind;
  switch (failure.kind) {
    case K::repository_gone:
    case K::repository_gated:
    case K::file_not_found:
    case K::manifest:
    case K::cancelled:
      return fail(std::move(failure));
    default:
      break;
  }
  attempt += 1;
  if (attempt >= d.max_attempts) return fail(std::move(failure));
  std::chrono::milliseconds wait{0};
  if (failure.kind == K::signature_expired) {
    wait = std::chrono::milliseconds(0);
  } else if (failure.kind == K::rate_limited) {
    wait = secs_to_ms(failure.number);
  } else {
    wait = backoff;
    backoff = std::min(backoff * 2, d.backoff_cap);
  }
  if (wait.count() > 0) {
    Clock& clock = *d.clock;
    if (d.wake) {
      // A raise without a cancel (one left from an earlier run) only resumes the wait.
      const auto started = clock.monotonic();
      Clock::Duration left = clamp_wait(wait);
      while (left > Clock::Duration::zero()) {
        if (!clock.wait(*d.wake, left)) break;
        if (cancelled && cancelled()) return fail(ModelFetchError::cancelled());
        auto spent = clock.monotonic() - started;
        left = clamp_wait(wait) - std::chrono::duration_cast<Clock::Duration>(spent);
      }
    } else {
      clock.sleep_for(clamp_wait(wait));
    }
  }
  return {};
}

Result<stdfs::path, ModelFetchError> model_download(const ModelDownloader& d, const ModelEntry& entry,
                                                    const Progress& progress_cb, const CancelTest& cancel_cb) {
  auto progress = [&](std::uint64_t a, std::uint64_t b) {
    if (progress_cb) progress_cb(a, b);
  };
  auto cancelled = [&] { return cancel_cb && cancel_cb(); };
  const std::uint64_t size = entry.size_bytes;
  if (model_file_installed(d.models_dir, entry)) {
    progress(size, size);
    return model_path(d.models_dir, entry);
  }
  const stdfs::path partial = model_partial_path(d.models_dir, entry);
  std::error_code ec;
  stdfs::create_directories(partial.parent_path(), ec);
  if (ec) return fail(ModelFetchError::io(fmt::format("create {}: {}", partial.parent_path().string(), ec.message())));

  std::uint32_t attempt = 0;
  std::chrono::milliseconds backoff = d.initial_backoff;
  auto hash = std::make_unique<crypto::Sha256>();
  std::uint64_t hashed = 0;
  // One buffer is hashed while the next is received into the other.
  std::array<std::vector<char>, 2> bufs{std::vector<char>(kChunk), std::vector<char>(kChunk)};
  int next_buf = 0;

  while (true) {
    if (cancelled()) return fail(ModelFetchError::cancelled());
    std::uint64_t present = file_length(partial);
    if (present > size) {
      QUELVO_TRY_VOID(truncate_partial(partial));
      hash = std::make_unique<crypto::Sha256>();
      hashed = 0;
      present = 0;
    }
    if (hashed != present) {
      hash = std::make_unique<crypto::Sha256>();
      if (present > 0) QUELVO_TRY_VOID(rehash(partial, present, *hash));
      hashed = present;
    }
    if (present == size) break;
    progress(present, size);

    std::optional<ModelFetchError> failure;
    auto resolved = hub_resolve(d.client, entry.repo, entry.revision, entry.filename);
    if (!resolved) {
      failure = std::move(resolved).error();
    } else if (resolved->upstream_size && *resolved->upstream_size != size) {
      return fail(ModelFetchError::manifest(fmt::format("{}@{}/{} is {} bytes upstream but the signed manifest says {}",
                                                        entry.repo, entry.revision, entry.filename,
                                                        *resolved->upstream_size, size)));
    } else {
      auto stream = hub_fetch_range(d.client, resolved->url, present);
      if (!stream && stream.error().kind == ModelFetchError::Kind::range_ignored) {
        QUELVO_TRY_VOID(truncate_partial(partial));
        hash = std::make_unique<crypto::Sha256>();
        hashed = 0;
        attempt += 1;
        if (attempt >= d.max_attempts) return fail(ModelFetchError::range_ignored());
        continue;
      }
      if (!stream) {
        failure = std::move(stream).error();
      } else {
        Fd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        bool wrote = false;
        std::uint64_t written_back = present;  // where the next writeback step starts
        // Leaving this block waits for the hash of every byte written.
        HashBehind behind(*hash);
        if (out.fd < 0 || ::lseek(out.fd, static_cast<off_t>(present), SEEK_SET) < 0) {
          failure = ModelFetchError::io(os_text("open", partial, errno));
        }
        while (!failure) {
          if (cancelled()) {
            failure = ModelFetchError::cancelled();
            break;
          }
          std::vector<char>& buf = bufs[next_buf];
          auto n = stream->read(buf);
          if (!n) {
            if (wrote) break;  // what arrived stays; the next attempt resumes after it
            failure = ModelFetchError::transient(fmt::format("read: {}", n.error().message));
            break;
          }
          if (*n == 0) break;
          if (present + *n > size) {
            failure = ModelFetchError::oversized(size);
            break;
          }
          std::size_t off = 0;
          while (off < *n) {
            ssize_t w = ::write(out.fd, buf.data() + off, *n - off);
            if (w < 0) {
              if (errno == EINTR) continue;
              failure = ModelFetchError::io(os_text("write", partial, errno));
              break;
            }
            off += static_cast<std::size_t>(w);
          }
          if (failure) break;
          behind.add(buf.data(), *n);
          next_buf ^= 1;
          present += *n;
          hashed += *n;
          wrote = true;
          if (present - written_back >= kWritebackStep) {
            // Only a start: the data reach the disk at the flush before the rename.
            (void)::sync_file_range(out.fd, static_cast<off_t>(written_back), static_cast<off_t>(present - written_back),
                                    SYNC_FILE_RANGE_WRITE);
            written_back = present;
          }
          progress(present, size);
        }
        if (!failure) {
          if (wrote) {
            attempt = 0;
            backoff = d.initial_backoff;
          } else {
            attempt += 1;
            if (attempt >= d.max_attempts) {
              return fail(ModelFetchError::transient("server accepted the range but sent no bytes"));
            }
          }
          continue;
        }
      }
    }
    QUELVO_TRY_VOID(download_retry_step(d, std::move(*failure), attempt, backoff, cancel_cb));
  }

  const std::string actual = hex::encode(hash->finish());
  const std::string expected = lower(entry.sha256);
  if (actual != expected) {
    ::unlink(partial.c_str());
    return fail(ModelFetchError::hash_mismatch(expected, actual));
  }
  auto installed = QUELVO_TRY(install_partial(d.models_dir, entry));
  progress(size, size);
  return installed;
}

}  // namespace quelvo::model_fetch
