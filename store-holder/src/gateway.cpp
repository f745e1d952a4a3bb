// The pieces both transfer directions share: settings, error codes, URLs of
// units, the gateway origin check, the pacer and the upload body reader.

#include "quelvo/store_holder/gateway.h"

#include "quelvo/base/http_request.h"
#include "quelvo/base/utf8.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quelvo::store_holder {

TransferSettings transfer_settings_from(const Config& config) {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.connect_timeout);
  options.timeout = std::chrono::milliseconds(0);
  options.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.read_timeout);
  options.rate_floor = http::kDownloadRateFloor;
  options.follow_redirects = false;
  options.user_agent.clear();
  TransferSettings settings{
      .client = http::Client(options),
      .sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      .initial_backoff = config.initial_backoff,
      .max_backoff = config.max_backoff,
      .max_attempts = config.max_attempts,
  };
  return settings;
}

std::string_view TransferError::code() const {
  switch (kind) {
    case TransferErrorKind::transient: return "transient";
    case TransferErrorKind::unauthorized: return "unauthorized";
    case TransferErrorKind::source_not_found: return "source_not_found";
    case TransferErrorKind::range_ignored: return "range_ignored";
    case TransferErrorKind::oversized: return "oversized";
    case TransferErrorKind::cid_mismatch: return "cid_mismatch";
    case TransferErrorKind::digest_mismatch: return "digest_mismatch";
    case TransferErrorKind::gateway_not_allowed: return "gateway_not_allowed";
    case TransferErrorKind::cancelled: return "cancelled";
    case TransferErrorKind::io_error: return "io_error";
    case TransferErrorKind::protocol_error: return "protocol_error";
  }
  return "transient";
}

// --- unit URLs and origins ---

namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool is_loopback_authority(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return close != std::string_view::npos && authority.substr(1, close - 1) == "::1";
  }
  return authority.substr(0, authority.find(':')) == "127.0.0.1";
}

}  // namespace

std::string unit_url(std::string_view url, std::string_view default_path, std::string_view cid_text) {
  if (url.find("{cid}") != std::string_view::npos) {
    std::string out;
    std::size_t at = 0;
    for (auto hit = url.find("{cid}"); hit != std::string_view::npos; hit = url.find("{cid}", at)) {
      out.append(url.substr(at, hit - at));
      out.append(cid_text);
      at = hit + 5;
    }
    out.append(url.substr(at));
    return out;
  }
  const auto q = url.find('?');
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : url.substr(q);
  const std::string_view base = strip_trailing_slashes(url.substr(0, q));
  const std::string_view path = strip_trailing_slashes(default_path);

  if (auto last = base.rfind('/'); last != std::string_view::npos && base.substr(0, last).ends_with(path)) {
    return std::string(url);
  }
  std::string out(base);
  if (!base.ends_with(path)) out.append(path);
  out.push_back('/');
  out.append(cid_text);
  out.append(query);
  return out;
}

std::optional<std::string> gateway_origin(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  std::string authority(rest.substr(0, rest.find_first_of("/?#")));
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  for (char& c : authority) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  std::string_view default_port;
  if (scheme == "https") {
    default_port = ":443";
  } else if (scheme == "http" && is_loopback_authority(authority)) {
    default_port = ":80";
  } else {
    return std::nullopt;
  }
  if (authority.size() > default_port.size() && authority.ends_with(default_port)) {
    std::string_view before = std::string_view(authority).substr(0, authority.size() - default_port.size());
    if (before.back() == ']' || before.find(':') == std::string_view::npos) authority.resize(before.size());
  }
  return std::string(scheme) + "://" + authority;
}

bool gateway_allowed(std::string_view url, std::span<const std::string> allowed) {
  const auto origin = gateway_origin(url);
  if (!origin) return false;
  for (const auto& entry : allowed) {
    if (auto o = gateway_origin(entry); o && *o == *origin) return true;
  }
  return false;
}

std::optional<std::uint64_t> parse_header_u64(std::string_view value) { return http::header_number(value); }

// --- Pacer ---

Pacer::Pacer(std::optional<std::uint64_t> bytes_per_second, SleepFn sleep, const Clock& clock)
    : bytes_per_second_(bytes_per_second), sleep_(std::move(sleep)), clock_(clock), started_(clock.monotonic()) {}

void Pacer::pace(std::uint64_t n) {
  if (!bytes_per_second_ || *bytes_per_second_ == 0) return;
  std::optional<Clock::Duration> elapsed;
  {
    std::lock_guard lock(mu_);
    sent_ = n > UINT64_MAX - sent_ ? UINT64_MAX : sent_ + n;
    if (sent_ >= *bytes_per_second_) {
      const auto now = clock_.monotonic();
      elapsed = now - started_;
      started_ = now;
      sent_ = 0;
    }
  }
  const auto second = std::chrono::nanoseconds(std::chrono::seconds(1));
  if (elapsed && *elapsed < second && sleep_) sleep_(second - *elapsed);
}

http::RateFloor Pacer::floor_under(http::RateFloor floor) const {
  if (bytes_per_second_ && *bytes_per_second_ > 0)
    floor.bytes_per_second = std::min(floor.bytes_per_second, std::max<std::uint64_t>(1, *bytes_per_second_ / 2));
  return floor;
}

// --- TransferReader ---

TransferReader::TransferReader(int fd, std::uint64_t remaining, std::atomic<std::uint64_t>& progress, Pacer& pacer,
                               CancelFn cancelled)
    : fd_(fd), remaining_(remaining), progress_(&progress), pacer_(&pacer), cancelled_(std::move(cancelled)) {}

TransferReader::TransferReader(TransferReader&& other) noexcept
    : fd_(other.fd_),
      remaining_(other.remaining_),
      progress_(other.progress_),
      pacer_(other.pacer_),
      cancelled_(std::move(other.cancelled_)) {
  other.fd_ = -1;
}

TransferReader::~TransferReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t, IoError> TransferReader::read(std::span<char> buffer) {
  if (cancelled_ && cancelled_()) return fail(IoError::own("anulowano"));
  if (remaining_ == 0 || buffer.empty()) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer.size()));
  ssize_t n;
  do {
    n = ::read(fd_, buffer.data(), want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(IoError::from_errno(errno, "read"));
  const auto got = static_cast<std::size_t>(n);
  remaining_ -= got;
  if (got > 0) {
    progress_->fetch_add(got);
    pacer_->pace(got);
  }
  return got;
}

Result<void, IoError> TransferReader::read_exact(std::span<char> buffer) {
  while (!buffer.empty()) {
    std::size_t n = QUELVO_TRY(read(buffer));
    if (n == 0) return fail(IoError::own("failed to fill whole buffer"));
    buffer = buffer.subspan(n);
  }
  return {};
}

Result<std::size_t, IoError> TransferReader::read_to_end(std::string& out) {
  std::size_t total = 0;
  char piece[65536];
  for (;;) {
    std::size_t n = QUELVO_TRY(read(std::span(piece)));
    if (n == 0) return total;
    out.append(piece, n);
    total += n;
  }
}

Result<std::size_t, IoError> TransferReader::read_to_string(std::string& out) {
  const std::size_t start = out.size();
  std::string tail;
  std::size_t n = QUELVO_TRY(read_to_end(tail));
  if (!utf8::is_valid(tail)) return fail(IoError::own("stream did not contain valid UTF-8"));
  out.resize(start);
  out += tail;
  return n;
}

Result<std::size_t, IoError> TransferReader::read_vectored(std::span<const std::span<char>> buffers) {
  for (const auto& b : buffers) {
    if (!b.empty()) return read(b);
  }
  return read(std::span<char>{});
}

}  // namespace quelvo::store_holder
