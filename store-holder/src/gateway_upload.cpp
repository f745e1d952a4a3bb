// The resumable upload of one stored unit. Only a 2xx answer means the
// gateway holds the unit; a 308 means it holds a prefix, which a probe asks
// for before the rest is sent.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "gateway_attempts.h"
#include "quelvo/store_holder/gateway.h"

namespace quelvo::store_holder {
namespace {

using detail::Attempts;

TransferError io_error(const IoError& e) { return {TransferErrorKind::io_error, std::string(e.kind_words())}; }
TransferError plain(TransferErrorKind kind) { return {kind, {}}; }

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// The offset after the last byte a 308's "range: bytes=0-N" confirms.
std::optional<std::uint64_t> confirmed_offset(const http::ResponseHead& head) {
  // Only the number after the first dash is used: `bytes=0-49` leaves "49" and gives 50. A header
  // that is missing or malformed gives nullopt, which the caller takes as nothing confirmed.
  auto range = head.header("range");
  if (!range || range->size() < 6 || !range->starts_with("bytes=")) return std::nullopt;
  std::string_view rest = *range;
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(dash + 1);
  rest = rest.substr(0, rest.find('-'));
  // One plus is dropped here and a digit must follow, which refuses the leading spaces and second
  // sign that are to be kept away from `parse_header_u64`.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return std::nullopt;
  auto last = parse_header_u64(rest);
  // Adding 1 to UINT64_MAX would wrap to offset 0.
  if (!last || *last == UINT64_MAX) return std::nullopt;
  return *last + 1;
}

enum class ProbeResult { holds_all, offset, undetermined, unauthorized };

}  // namespace

Result<std::uint64_t, TransferError> gateway_upload(const TransferSettings& settings, const UploadTarget& target,
                                                    const std::filesystem::path& unit_path, Pacer& pacer,
                                                    const CancelFn& cancelled, HolderLogSink& log) {
  const std::string cid_text = cid_format(target.cid);
  const std::string url = unit_url(target.url, "/i/sink", cid_text);
  struct stat st{};
  if (::stat(unit_path.c_str(), &st) != 0) return fail(io_error(IoError::from_errno(errno, "stat")));
  const auto total = static_cast<std::uint64_t>(st.st_size);
  const std::string bearer = "Bearer " + target.token;
  const auto is_cancelled = [&] { return cancelled && cancelled(); };

  std::uint64_t offset = 0;
  std::uint64_t best = 0;
  bool probe = false;
  // Set when the last attempt ended below the rate floor: a gateway that
  // only takes a trickle confirms a little each time, which is no progress.
  std::optional<TransferError> too_slow;
  const http::RateFloor floor = pacer.floor_under(settings.client.options().rate_floor);
  Attempts attempts(settings);

  for (;;) {
    if (is_cancelled()) return fail(plain(TransferErrorKind::cancelled));

    if (probe) {
      http::Request put;
      put.method = "PUT";
      put.url = url;
      put.headers = {{"Authorization", bearer}, {"Content-Range", fmt::format("bytes */{}", total)}};
      put.body = std::string();
      put.follow_redirects = false;
      put.cancelled = cancelled;
      auto answer = settings.client.send(std::move(put));
      std::optional<std::uint64_t> next;
      if (answer) {
        if (is_2xx(answer->status)) return total;
        if (answer->status == 401 || answer->status == 403) return fail(plain(TransferErrorKind::unauthorized));
        if (answer->status == 308) next = confirmed_offset(*answer);
      }
      if (next && *next >= total) return total;
      offset = next.value_or(0);
      const bool trickled = too_slow && (!next || *next - std::min(*next, best) < floor.window_bytes());
      if (next && *next > best && !trickled) {
        best = *next;
        attempts.progress();
      } else if (trickled) {
        best = std::max(best, next.value_or(0));
        if (auto e = attempts.failed(*too_slow)) return fail(*e);
      } else if (attempts.count()) {
        return fail(TransferError{TransferErrorKind::transient, "brama nie potwierdza postępu wysyłki"});
      } else {
        attempts.wait();
      }
    }

    int fd = ::open(unit_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(io_error(IoError::from_errno(errno, "open")));
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      IoError e = IoError::from_errno(errno, "lseek");
      ::close(fd);
      return fail(io_error(e));
    }
    const std::uint64_t remaining = offset < total ? total - offset : 0;
    std::atomic<std::uint64_t> sent{0};
    auto reader = std::make_shared<TransferReader>(fd, remaining, sent, pacer, cancelled);

    http::Request put;
    put.method = "PUT";
    put.url = url;
    put.headers = {{"Authorization", bearer}, {"Content-Type", "application/octet-stream"}};
    if (offset > 0) put.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", offset, total - 1, total)});
    put.body = http::StreamBody{
        .read = [reader](std::span<char> buffer) -> Result<std::size_t, std::string> {
          auto n = reader->read(buffer);
          if (!n) return fail(n.error().message);
          return *n;
        },
        .length = remaining,
    };
    put.follow_redirects = false;
    put.cancelled = cancelled;
    put.rate_floor = floor;
    auto answer = settings.client.send(std::move(put));

    std::string failure;
    too_slow.reset();
    if (answer) {
      const int status = answer->status;
      if (is_2xx(status)) return total;
      if (status == 401 || status == 403) return fail(plain(TransferErrorKind::unauthorized));
      if (status == 404) return fail(plain(TransferErrorKind::source_not_found));
      if (status == 409 || status == 422) return fail(plain(TransferErrorKind::cid_mismatch));
      if (status == 413) return fail(plain(TransferErrorKind::oversized));
      // The gateway holds a prefix: ask how much, then send the rest.
      if (status == 308) {
        probe = true;
        continue;
      }
      failure = fmt::format("status {}", status);
      if (status < 400) {  // an unfollowed redirect: the unit did not arrive
        if (auto e = attempts.failed({TransferErrorKind::transient, failure})) return fail(*e);
        probe = offset > 0;
        continue;
      }
    } else {
      failure = answer.error().message;
      if (answer.error().kind == http::ErrorKind::too_slow) too_slow = TransferError{TransferErrorKind::transient, failure};
    }

    if (is_cancelled()) return fail(plain(TransferErrorKind::cancelled));
    if (const std::uint64_t moved = sent.load(); moved > 0) {
      log.warn(fmt::format("upload: zerwane po {} B, wznawiam {}", moved, cid_text));
      probe = true;
      continue;
    }
    if (auto e = attempts.failed({TransferErrorKind::transient, failure})) return fail(*e);
    probe = offset > 0;
  }
}

}  // namespace quelvo::store_holder
