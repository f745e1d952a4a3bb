#pragma once
// The one HTTP client of the program: blocking requests over libcurl.
//
// A Client is a cheap shared handle; any number of threads may use one at the
// same time. Each request runs on its own curl handle taken from the client's
// small pool, so connections stay open between requests of one client. Headers
// go out exactly as listed, in that order: the client adds only Host,
// Content-Length or Transfer-Encoding, and the user agent when one is set.
// Redirects are handed back as answers unless following is asked for.
// Requests to a loopback host never go through a proxy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quelvo/base/result.h"

namespace quelvo::http {

struct Header {
  std::string name{};
  std::string value{};

  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The value of the first header called `name` (compared without case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// "Range: bytes=<first>-" and "Range: bytes=<first>-<last>".
Header range_from(std::uint64_t first);
Header range(std::uint64_t first, std::uint64_t last);

enum class ErrorKind {
  connect,    // no connection could be made (refused, unreachable, connect time-out)
  dns,        // the host name did not resolve
  timeout,    // the request or the wait for bytes ran out of time
  tls,        // handshake or certificate failure
  too_large,  // the answer's body is longer than the request allows
  too_slow,   // fewer bytes moved over the rate floor's window than its floor
  aborted,    // a body source, a body sink or the cancel test stopped the transfer
  other,      // anything else: broken or cut transfers, bad URLs, protocol errors
};

std::string_view to_string(ErrorKind kind);

// A floor under a transfer's rate: it fails (kind too_slow) once fewer than
// `bytes_per_second` have moved on average over the last `window`. A slow
// but steady link stays above it; a host that sends a byte every few seconds
// falls below it within the window, whatever length it announces.
struct RateFloor {
  std::uint64_t bytes_per_second = 0;
  std::chrono::seconds window{0};  // 0: no floor

  bool active() const { return bytes_per_second > 0 && window.count() > 0; }
  // What one window at the floor moves. A retry loop whose attempt ended
  // below the floor after bringing less does not count it as progress, or a
  // host that trickles would be retried for ever.
  std::uint64_t window_bytes() const { return active() ? bytes_per_second * static_cast<std::uint64_t>(window.count()) : 0; }
  friend bool operator==(const RateFloor&, const RateFloor&) = default;
};

// The floor every download of the program is held to.
inline constexpr RateFloor kDownloadRateFloor{1024, std::chrono::seconds(60)};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message{};  // curl's own description, or ours for the limits this client enforces
  int status = 0;       // the answer's status when its head had arrived before the failure, else 0
};

// Fills `buffer` with the next bytes of a request body and answers how many;
// 0 means the body is complete. An error text stops the transfer (kind aborted).
using BodySource = std::function<Result<std::size_t, std::string>(std::span<char> buffer)>;

struct StreamBody {
  BodySource read{};
  // Sent as Content-Length when known; without it the body goes chunked.
  std::optional<std::uint64_t> length{};
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  // No body, a body in memory (sent with its Content-Length), or a streamed one.
  std::variant<std::monostate, std::string, StreamBody> body{};

  // Overrides of the client's defaults for this request only.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::chrono::milliseconds> idle_timeout{};
  std::optional<RateFloor> rate_floor{};
  std::optional<bool> follow_redirects{};

  // Longest answer body accepted; a longer one (announced or received) stops
  // the transfer with kind too_large.
  std::optional<std::uint64_t> max_body_bytes{};
  // Polled while the request waits (at least every 100 ms); true stops it with kind aborted.
  std::function<bool()> cancelled{};
};

struct ResponseHead {
  int status = 0;
  std::string reason{};  // as the server wrote it; may be empty
  Headers headers{};     // of the final answer, in the order received, names as written
  std::string url{};     // the URL that answered: differs from the request's after followed redirects

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct Response : ResponseHead {
  std::string body{};
};

namespace detail {
struct Transfer;
struct Pool;
}  // namespace detail

// An answer whose body is read as it arrives. Dropping it before the end stops
// the transfer and closes its connection. Used by one thread at a time.
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  const ResponseHead& head() const;

  // Copies the next body bytes into `buffer`; 0 once the body is complete.
  // Bytes that arrived before a failure are handed out before the failure.
  Result<std::size_t, Error> read(std::span<char> buffer);
  // Hands the rest of the body to `sink` piece by piece until it ends or the
  // sink answers false (kind aborted); answers the number of bytes handed over.
  Result<std::uint64_t, Error> copy_to(const std::function<bool(std::string_view)>& sink);

 private:
  friend class Client;
  explicit Stream(std::unique_ptr<detail::Transfer> transfer);
  std::unique_ptr<detail::Transfer> transfer_;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};  // 0: curl's own (300 s)
  std::chrono::milliseconds timeout{0};               // whole request; 0: none
  std::chrono::milliseconds idle_timeout{0};          // longest time, once connected, with no byte moving; 0: none
  RateFloor rate_floor{};                             // none; downloads take kDownloadRateFloor
  std::string user_agent{};                           // empty: no User-Agent header
  bool follow_redirects = false;
  int max_redirects = 10;
  std::chrono::seconds keep_idle{300};  // idle connections older than this are not reused
  std::chrono::seconds tcp_keepalive{0};  // TCP keep-alive probes this often on an idle connection; 0: off
  bool environment_proxy = true;        // use http_proxy and friends for non-loopback hosts
  std::size_t pool_size = 8;            // idle curl handles (and their connections) kept
  // A PEM file of the certificates trusted in place of the system's store
  // (a test stand-in's throwaway certificate); empty: the system's store.
  std::string ca_file{};
  // Host names whose connections go to 127.0.0.1 on the URL's own port, so a
  // loopback stand-in answers under a real name (TLS still checks that name).
  std::vector<std::string> loopback_hosts{};
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  const ClientOptions& options() const;

  // Sends the request and reads the whole answer. Any status is an answer;
  // only a request that did not complete is an Error.
  Result<Response, Error> send(Request request) const;
  // Sends the request and answers once the head of the final answer is in.
  Result<Stream, Error> open(Request request) const;

 private:
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace quelvo::http
