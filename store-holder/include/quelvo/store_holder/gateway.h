#pragma once
// How unit bytes move between the holder and the storage gateway: a download
// is resumed by byte range and committed only once its bytes prove to be the
// requested unit; an upload is resumed after the gateway says how much it
// holds. Both run on the calling op's thread, poll the op's cancel test, back
// off between failed attempts and never follow a redirect, so the bearer only
// ever goes to the gateway that was checked.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/clock.h"
#include "quelvo/base/http.h"
#include "quelvo/base/result.h"
#include "quelvo/store_holder/cid.h"
#include "quelvo/store_holder/config.h"
#include "quelvo/store_holder/files.h"

namespace quelvo::store_holder {

using SleepFn = std::function<void(std::chrono::nanoseconds)>;
using CancelFn = std::function<bool()>;

// One per holder; read only once built.
struct TransferSettings {
  http::Client client;
  SleepFn sleep;
  std::chrono::nanoseconds initial_backoff{std::chrono::seconds(2)};
  std::chrono::nanoseconds max_backoff{std::chrono::seconds(60)};
  std::uint32_t max_attempts = 8;
};

// The client the holder uses for every gateway request: connect time-out and
// read (idle) time-out from the config, no overall time-out but the download
// rate floor, no redirects, no user agent; waits sleep the calling thread.
TransferSettings transfer_settings_from(const Config& config);

enum class TransferErrorKind {
  transient,
  unauthorized,
  source_not_found,
  range_ignored,
  oversized,
  cid_mismatch,
  digest_mismatch,
  gateway_not_allowed,
  cancelled,
  io_error,
  protocol_error,
};

struct TransferError {
  TransferErrorKind kind = TransferErrorKind::transient;
  std::string text{};  // for transient and io_error only
  bool disk_full = false;  // io_error only: the write met a full disk or a spent quota

  // The `reason` the ops report, as in "source_not_found".
  std::string_view code() const;
  friend bool operator==(const TransferError&, const TransferError&) = default;
};

struct DownloadRequest {
  std::optional<std::uint64_t> size{};
  std::string url{};
  std::string token{};
  std::uint64_t limit = 0;
  Cid cid{};
};

struct UploadTarget {
  std::string url{};
  std::string token{};
  Cid cid{};
};

// Keeps the transfers of one op under a per-second byte budget. Shared by all
// transfers of the op; the window lock is never held across a sleep.
class Pacer {
 public:
  // Pacing is active when the rate is present and above 0.
  Pacer(std::optional<std::uint64_t> bytes_per_second, SleepFn sleep, const Clock& clock = system_clock());

  // Counts `n` bytes that just moved; once the window's budget is spent, a
  // new window starts and the caller sleeps for what is left of the second.
  void pace(std::uint64_t n);
  // The floor a transfer paced here is held to: `floor`, but never above
  // half the pace, so the holder's own pacing is never taken for a slow link.
  http::RateFloor floor_under(http::RateFloor floor) const;

 private:
  std::optional<std::uint64_t> bytes_per_second_;
  SleepFn sleep_;
  const Clock& clock_;
  std::mutex mu_;
  std::uint64_t sent_ = 0;        // guarded by mu_
  Clock::MonoTime started_;       // guarded by mu_
};

// The body of an upload's data request: at most `remaining` bytes of an open
// file, counted into the turn's progress and paced; a raised cancel test fails
// every read with "anulowano", which read loops do not retry.
class TransferReader {
 public:
  // Takes ownership of `fd`, already positioned at the upload's offset.
  TransferReader(int fd, std::uint64_t remaining, std::atomic<std::uint64_t>& progress, Pacer& pacer,
                 CancelFn cancelled);
  TransferReader(TransferReader&& other) noexcept;
  TransferReader& operator=(TransferReader&&) = delete;
  ~TransferReader();

  // 0 at the end of the data.
  Result<std::size_t, IoError> read(std::span<char> buffer);
  // Fills the whole buffer or fails ("failed to fill whole buffer" when the data ends first).
  Result<void, IoError> read_exact(std::span<char> buffer);
  // Appends everything left; answers the count appended.
  Result<std::size_t, IoError> read_to_end(std::string& out);
  // As read_to_end, and what was appended must be valid UTF-8.
  Result<std::size_t, IoError> read_to_string(std::string& out);
  // Reads into the first non-empty buffer.
  Result<std::size_t, IoError> read_vectored(std::span<const std::span<char>> buffers);

  std::uint64_t remaining() const { return remaining_; }

 private:
  int fd_ = -1;
  std::uint64_t remaining_ = 0;
  std::atomic<std::uint64_t>* progress_;
  Pacer* pacer_;
  CancelFn cancelled_;
};

// The URL of one unit: "{cid}" replaced, or the default path and the CID text
// appended unless the URL already names a unit.
std::string unit_url(std::string_view url, std::string_view default_path, std::string_view cid_text);

// "https://host[:port]" (default port dropped, host lower-cased), or
// "http://" for a loopback host only; nothing for anything else.
std::optional<std::string> gateway_origin(std::string_view url);
bool gateway_allowed(std::string_view url, std::span<const std::string> allowed);

// A header's unsigned decimal value: trimmed, an optional leading "+".
std::optional<std::uint64_t> parse_header_u64(std::string_view value);

// Fetches one unit into "<tmp_dir>/<cid>.part" and moves it to `unit_path`
// once proven; answers the unit's byte count. A cancelled or abandoned
// download keeps its part file so the next one resumes from it.
Result<std::uint64_t, TransferError> gateway_download(const TransferSettings& settings, const DownloadRequest& request,
                                                      const std::filesystem::path& unit_path,
                                                      const std::filesystem::path& tmp_dir, Pacer& pacer,
                                                      const CancelFn& cancelled, HolderLogSink& log);

// Pushes one stored unit to a sink; answers the unit file's size.
Result<std::uint64_t, TransferError> gateway_upload(const TransferSettings& settings, const UploadTarget& target,
                                                    const std::filesystem::path& unit_path, Pacer& pacer,
                                                    const CancelFn& cancelled, HolderLogSink& log);

}  // namespace quelvo::store_holder
