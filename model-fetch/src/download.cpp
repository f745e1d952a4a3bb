// One manifest entry brought to its place: resolved anew on every attempt,
// streamed into a partial file that survives failures and restarts, checked
// by length and SHA-256, then renamed into the layout the sidecar reads.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/disk_space.h"
#include "quelvo/base/hashed_writer.h"
#include "quelvo/base/utf8.h"
#include "quelvo/model_fetch/model_fetch.h"

namespace quelvo::model_fetch {

namespace stdfs = std::filesystem;

namespace {

// Large reads: a model is gigabytes, and each call has its cost.
constexpr std::size_t kChunk = fs::HashedWriter::kBuffer;

// The caller hands over errno as a value because formatting may change it. The text matters beyond
// display: download_retry_step reads it to tell a full disk from other I/O failures.
std::string os_text(const std::string& what, const stdfs::path& p, int err) {
  return fs::with_disk_full(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)), err);
}

// A file that cannot fit is refused before a byte is asked for; free space
// that cannot be read lets the download go on (its writes still tell).
Result<void, ModelFetchError> check_room(const ModelEntry& e, const stdfs::path& partial, std::uint64_t present) {
  // A complete partial needs no room and an overlong one is emptied later. Returning here also
  // keeps the unsigned subtraction below from wrapping. With 300000 bytes wanted and 120000
  // present, 180000 must be free.
  if (present >= e.size_bytes) return {};
  auto free = fs::free_bytes_of(partial.parent_path());
  const std::uint64_t need = e.size_bytes - present;
  if (!free || *free >= need) return {};
  // No system call has failed here; ENOSPC is passed so that this refusal is worded as a full
  // disk, like a write that ran out of room.
  return fail(ModelFetchError::io(fs::with_disk_full(
      fmt::format("{}@{}/{} needs {} more bytes, {} are free in {}; free some space and start the download again",
                  e.repo, e.revision, e.filename, need, *free, partial.parent_path().string()),
      ENOSPC)));
}

// A file descriptor closed with its owner.
struct Fd {
  // A negative value means nothing is open, so the result of a failed open can be stored first and
  // tested afterwards.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A file that cannot be examined counts as length 0, which makes a download not yet begun the same
// case as an empty partial.
std::uint64_t file_length(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Creates the file if it is missing. The running hash is untouched, so callers must also start a
// new Sha256 and set their hashed count to 0.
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
    // The last read is cut to what remains, so bytes beyond `length` never enter the hash.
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

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A wait as long as the clock's duration type holds.
Clock::Duration clamp_wait(std::chrono::milliseconds d) {
  using Rep = Clock::Duration::rep;
  // A millisecond is a million nanoseconds: for a 64-bit nanosecond count the limit is about
  // 9.2e12 ms, some 292 years. Converting anything larger would overflow.
  constexpr Rep kMaxMs = std::numeric_limits<Rep>::max() / 1'000'000;
  if (d.count() >= kMaxMs) return Clock::Duration::max();
  return std::chrono::duration_cast<Clock::Duration>(d);
}

// Clamps before multiplying. The largest 64-bit number of seconds becomes 9223372036854775, and a
// thousand times that still fits a signed 64-bit count.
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

// Partials live under the same root as installed files because rename cannot move a file between
// file systems.
stdfs::path model_partial_path(const stdfs::path& models_dir, const ModelEntry& e) {
  return models_dir / ".incoming" / e.model_id / e.revision / (e.filename + ".part");
}

// Reads no content. A regular file of exactly the manifest's length counts as installed; a missing
// or shorter one leads to a download.
bool model_file_installed(const stdfs::path& models_dir, const ModelEntry& e) {
  struct stat st {};
  if (::stat(model_path(models_dir, e).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == e.size_bytes;
}

// Expects a partial whose digest the caller has already checked. Old revisions are removed only
// after the rename, so a failure up to that point leaves the earlier model usable.
Result<stdfs::path, ModelFetchError> install_partial(const stdfs::path& models_dir, const ModelEntry& e) {
  const stdfs::path dest = model_path(models_dir, e);
  const stdfs::path partial = model_partial_path(models_dir, e);
  if (!dest.has_parent_path()) return fail(ModelFetchError::manifest("model path has no parent"));
  std::error_code ec;
  stdfs::create_directories(dest.parent_path(), ec);
  if (ec)
    return fail(ModelFetchError::io(
        fs::with_disk_full(fmt::format("create {}: {}", dest.parent_path().string(), ec.message()), ec.value())));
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
    // Flushes the directory entry, so that the rename itself outlasts a power loss. The result is
    // not checked, as the file already has its final name.
    Fd dir(::open(dest.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
  }
  const stdfs::path model_dir = models_dir / e.model_id;
  stdfs::directory_iterator it(model_dir, ec);
  // A folder that cannot be listed skips the cleanup without failing the install.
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

// Success means "try again now", with any wait already served; an error is final. The attempt
// count and backoff belong to the caller's loop, which resets them when bytes arrive.
Result<void, ModelFetchError> download_retry_step(const ModelDownloader& d, ModelFetchError failure,
                                                  std::uint32_t& attempt, std::chrono::milliseconds& backoff,
                                                  const CancelTest& cancelled) {
  using K = ModelFetchError::Kind;
  // Asking again would not change these answers, so they return without touching the counter.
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
  // Waiting does not make room on a disk: the download stops until it is started again.
  if (failure.kind == K::io && fs::names_disk_full(failure.text_a)) return fail(std::move(failure));
  // Counted before the comparison: with a limit of 8, the eighth failure in a row returns at once
  // and at most seven waits come before it.
  attempt += 1;
  if (attempt >= d.max_attempts) return fail(std::move(failure));
  std::chrono::milliseconds wait{0};
  // The next attempt resolves a new address, so waiting gains nothing; the attempt still counts,
  // which bounds the loop.
  if (failure.kind == K::signature_expired) {
    wait = std::chrono::milliseconds(0);
  } else if (failure.kind == K::rate_limited) {
    wait = secs_to_ms(failure.number);
  } else {
    // The present value is used and then doubled up to the cap. Starting at 2 s with a cap of 60 s
    // this gives 2, 4, 8, 16, 32, 60, 60. A rate limit leaves the sequence where it was.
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
        // Measured from the start of the wait, so repeated raises do not lengthen it: a 60 s wait
        // raised after 20 s goes on for 40.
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
  if (ec)
    return fail(ModelFetchError::io(
        fs::with_disk_full(fmt::format("create {}: {}", partial.parent_path().string(), ec.message()), ec.value())));

  QUELVO_TRY_VOID(check_room(entry, partial, file_length(partial)));

  std::uint32_t attempt = 0;
  std::chrono::milliseconds backoff = d.initial_backoff;
  auto hash = std::make_unique<crypto::Sha256>();
  std::uint64_t hashed = 0;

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
        const std::uint64_t started_at = present;
        const std::uint64_t floor_bytes = d.client.agent.options().rate_floor.window_bytes();
        if (out.fd < 0 || ::lseek(out.fd, static_cast<off_t>(present), SEEK_SET) < 0) {
          failure = ModelFetchError::io(os_text("open", partial, errno));
        }
        // Leaving this block waits for the hash of every byte written.
        fs::HashedWriter writer(out.fd, present, *hash);
        while (!failure) {
          if (cancelled()) {
            failure = ModelFetchError::cancelled();
            break;
          }
          auto n = stream->read(writer.buffer());
          if (!n) {
            // What arrived stays; the next attempt resumes after it. A host that
            // only trickled brought no progress: that attempt counts as failed.
            const bool trickled = n.error().kind == http::ErrorKind::too_slow && present - started_at < floor_bytes;
            if (wrote && !trickled) break;
            failure = ModelFetchError::transient(fmt::format("read: {}", n.error().message));
            break;
          }
          if (*n == 0) break;
          if (present + *n > size) {
            failure = ModelFetchError::oversized(size);
            break;
          }
          if (auto w = writer.commit(*n); !w) {
            failure = ModelFetchError::io(os_text("write", partial, w.error()));
            break;
          }
          present += *n;
          hashed += *n;
          wrote = true;
          progress(present, size);
        }
        // What arrived before a failure is kept too: the next attempt resumes after it.
        if (auto w = writer.finish(); !w && !failure) {
          failure = ModelFetchError::io(os_text("write", partial, w.error()));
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
