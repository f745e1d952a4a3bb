// The loopback store relay: one thread accepts one connection at a time,
// reads one request, answers it and closes. Every limit is enforced before
// the holder sees a byte; malformed requests are refused before the bearer is
// looked at, so a refusal never says whether a token was right.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "quelvo/base/http_request.h"
#include "quelvo/base/log.h"
#include "quelvo/base/threads.h"
#include "quelvo/store_holder/gateway.h"
#include "quelvo/store_holder/relay.h"

namespace quelvo::store_holder {

struct LoopbackRelay::State {
  std::shared_ptr<StoreRelayTarget> target;
  std::string token;
  LoopbackLimits limits;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  int conn_fd = -1;  // the connection being served, guarded by mu

  void run();
  void serve(int fd);
};

namespace {

constexpr std::string_view kTarget = "quelvo_store_holder::loopback";
using Steady = std::chrono::steady_clock;

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    default: return "Error";
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Compares every byte of both before deciding, so the time taken does not
// tell where a guess first went wrong.
bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return diff == 0;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of the last header called `name` (compared without case): when a
// header repeats, its last line counts, so a second Authorization decides.
std::optional<std::string_view> last_header(const http::Headers& headers, std::string_view name) {
  for (auto h = headers.rbegin(); h != headers.rend(); ++h) {
    if (std::ranges::equal(h->name, name, [](char a, char b) { return ascii_lower(a) == ascii_lower(b); })) {
      return std::string_view(h->value);
    }
  }
  return std::nullopt;
}

bool authorized(std::optional<std::string_view> header, std::string_view token) {
  if (!header || header->size() <= 6) return false;
  std::string_view v = *header;
  if (!v.starts_with("Bearer ") && !v.starts_with("bearer ")) return false;
  return same_token(trim(v.substr(7)), token);
}

// Reads from one connection within its per-read time-out and the request's
// deadline. Failures carry a short text for the debug line.
class Reader {
 public:
  Reader(int fd, const LoopbackLimits& limits) : fd_(fd), limits_(limits), deadline_(Steady::now() + limits.request_deadline) {}

  // Appends the next bytes to `buf`; 0 at the end of the stream.
  Result<std::size_t, std::string> fill(std::string& buf) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Steady::now());
    if (left.count() <= 0) return fail(std::string("request deadline passed"));
    const auto wait = std::min(left, limits_.read_timeout);
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(wait.count()));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(fmt::format("poll: {}", std::strerror(errno)));
    if (r == 0) return fail(std::string(left <= limits_.read_timeout ? "request deadline passed" : "read timed out"));
    char chunk[8192];
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(fmt::format("read: {}", std::strerror(errno)));
    buf.append(chunk, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
  const LoopbackLimits& limits_;
  Steady::time_point deadline_;
};

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> write_answer(int fd, const RelayAnswer& a) {
  const std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n",
      a.status, reason_phrase(a.status), a.body.size());
  if (!send_all(fd, head)) return fmt::format("write: {}", std::strerror(errno));
  if (!send_all(fd, a.body)) return fmt::format("write: {}", std::strerror(errno));
  return std::nullopt;
}

RelayAnswer refusal(std::uint16_t status, std::string_view code) { return {status, relay_error_body(code)}; }

bool set_timeout(int fd, int option, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Closing with unread bytes in the socket makes the kernel reset the
// connection, which can destroy an answer the client has not read yet (a 413
// sent while the body is still coming). So the sending side is closed first
// and what the client still sends is read and dropped, briefly; it is never
// taken as a request.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Steady::now() + std::chrono::seconds(2);
  std::size_t dropped = 0;
  char scratch[8192];
  while (dropped < (1u << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace

void LoopbackRelay::State::serve(int fd) {
  if (!set_timeout(fd, SO_RCVTIMEO, limits.read_timeout) || !set_timeout(fd, SO_SNDTIMEO, limits.write_timeout)) {
    log::debug(kTarget, "store loopback: connection ended: {}", std::strerror(errno));
    return;
  }
  Reader in(fd, limits);
  const http::ReadMore more = [&in](std::string& buf) { return in.fill(buf); };
  std::string buf;
  // The head must stay below the budget, its empty line included.
  auto head = http::read_request_head(buf, more, kRelayHeadBudget - 1);
  if (!head && head.error().fault == http::RequestFault::read_failed) {
    log::debug(kTarget, "store loopback: connection ended: {}", head.error().message);
    return;
  }

  RelayAnswer answer;
  if (!head) {
    answer = refusal(400, "request_malformed");
  } else if (!authorized(last_header(head->headers, "Authorization"), token)) {
    answer = refusal(401, "unauthorized");
  } else if (const std::string_view path = std::string_view(head->target).substr(0, head->target.find('?'));
             head->method == "GET") {
    answer = path == "/declaration" ? target->declaration() : refusal(404, "no_such_endpoint");
  } else if (head->method == "POST") {
    if (path != "/op") {
      answer = refusal(404, "no_such_endpoint");
    } else if (auto body = http::read_request_body(buf, more, *head, kRelayMaxBody); !body) {
      switch (body.error().fault) {
        case http::RequestFault::bad_length: answer = refusal(411, "length_required"); break;
        case http::RequestFault::body_too_large: answer = refusal(413, "body_too_large"); break;
        default: answer = refusal(400, "body_truncated"); break;
      }
    } else if (!*body) {
      answer = refusal(411, "length_required");
    } else {
      answer = target->op(**body);
    }
  } else {
    answer = refusal(405, "method_not_allowed");
  }
  if (auto failed = write_answer(fd, answer)) {
    log::debug(kTarget, "store loopback: connection ended: {}", *failed);
    return;
  }
  linger_close(fd);
}

void LoopbackRelay::State::run() {
  while (!stopping.load()) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping.load()) return;
      if (errno == EINTR) continue;
      log::warn(kTarget, "store loopback: accept failed: {}", std::strerror(errno));
      // Out of descriptors and the like do not clear at once: do not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    {
      std::lock_guard lock(mu);
      conn_fd = fd;
    }
    // A connection whose serving throws is closed; the relay serves on.
    try {
      if (!stopping.load()) serve(fd);
    } catch (const std::exception& e) {
      log::error(kTarget, "store loopback: a connection failed: {}", e.what());
    }
    {
      std::lock_guard lock(mu);
      conn_fd = -1;
    }
    ::close(fd);
  }
}

LoopbackRelay::LoopbackRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}

LoopbackRelay::~LoopbackRelay() {
  State& s = *state_;
  s.stopping.store(true);
  ::shutdown(s.listen_fd, SHUT_RDWR);
  {
    std::lock_guard lock(s.mu);
    if (s.conn_fd >= 0) ::shutdown(s.conn_fd, SHUT_RDWR);
  }
  if (s.thread.joinable()) s.thread.join();
  ::close(s.listen_fd);
}

std::uint16_t LoopbackRelay::port() const { return state_->port; }
const std::string& LoopbackRelay::token() const { return state_->token; }

Result<std::unique_ptr<LoopbackRelay>, std::string> store_loopback_listen(std::shared_ptr<StoreRelayTarget> target,
                                                                          std::string token, LoopbackLimits limits) {
  auto state = std::make_shared<LoopbackRelay::State>();
  state->target = std::move(target);
  state->token = std::move(token);
  state->limits = limits;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string why = fmt::format("bind 127.0.0.1: {}", std::strerror(errno));
    ::close(fd);
    return fail(why);
  }
  state->listen_fd = fd;
  state->port = ntohs(addr.sin_port);
  LoopbackRelay::State* s = state.get();
  auto started = threads::start_thread("quelvo-store-loopback", [s] { s->run(); });
  if (!started) {
    ::close(fd);
    return fail(fmt::format("thread: {}", started.error()));
  }
  state->thread = std::move(*started);
  return std::unique_ptr<LoopbackRelay>(new LoopbackRelay(std::move(state)));
}

}  // namespace quelvo::store_holder
