// One call: the request line out, answer lines in to the terminal frame, over
// a fresh loopback connection or over the bridge's locked pipe pair.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "quelvo/base/fd_lines.h"
#include "quelvo/base/utf8.h"
#include "quelvo/llm_bridge/llm_bridge.h"

namespace quelvo::llm_bridge {

namespace {

// Limits for a TCP call, in whole seconds; call_channel applies none of them. A read limit bounds
// one wait for bytes and not the whole answer, so a generate call may run past 600 seconds while
// deltas keep arriving.
constexpr int kConnectSeconds = 30;
constexpr int kGenerateReadSeconds = 600;
constexpr int kReadSeconds = 30;
constexpr int kWriteSeconds = 30;

LlmBridgeError error(LlmBridgeError::Kind kind, std::string message) { return {kind, std::move(message)}; }

// Sole owner of a descriptor: every return from call_tcp, and an exception out of on_delta, closes
// the socket. Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

struct BridgeTransport {
  struct Channel {
    Channel(int r, int w) : read_fd(r), write_fd(w), reader(r, fdio::LastLine::keep) {}
    ~Channel() {
      ::close(read_fd);
      // One descriptor may serve both directions. Closing it twice could hit an unrelated file
      // that was given the same number in between.
      if (write_fd != read_fd) ::close(write_fd);
    }
    // Held from the request's first byte to the end of its answer: frames have no request id
    // field, so order alone ties an answer to its call.
    std::mutex lock;
    bool poisoned = false;  // set for good when a call was left by an exception
    int read_fd;
    int write_fd;
    fdio::LineReader reader;  // persists, so bytes past one answer wait for the next call
  };

  // The function that makes the bridge sets one of the two. llm_bridge_call tests `tcp` and
  // otherwise dereferences `channel`.
  std::optional<SocketAddress> tcp;
  std::unique_ptr<Channel> channel;
};

namespace {

// Reads lines until a result or error frame; deltas go to `on_delta`.
// `*left_unread` is set when the failure leaves the rest of the answer in the
// stream (a held channel must not hand it to the next call).
Result<Frame, LlmBridgeError> read_answer(fdio::LineReader& reader,
                                          const std::function<void(std::string_view)>& on_delta,
                                          bool* left_unread = nullptr) {
  auto unread = [&] {
    if (left_unread) *left_unread = true;
  };
  std::string line;
  for (;;) {
    switch (reader.read_line(line)) {
      case fdio::ReadStatus::failed:
        unread();
        return fail(error(LlmBridgeError::Kind::connection_failed, fdio::os_error(errno)));
      // The stream has ended, so nothing of this answer can reach a later call and the flag stays
      // unset.
      case fdio::ReadStatus::end:
        return fail(error(LlmBridgeError::Kind::protocol,
                          "the sidecar closed the connection without a terminal frame"));
      case fdio::ReadStatus::line:
        break;
    }
    // Strips "\n" or "\r\n". A last line that came without its line feed passes untouched, even if
    // it ends in "\r".
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    if (!utf8::is_valid(line)) {
      unread();
      return fail(error(LlmBridgeError::Kind::connection_failed, "stream did not contain valid UTF-8"));
    }
    if (utf8::is_blank(line)) continue;
    auto frame = frame_from_json(line);
    if (!frame) {
      unread();
      return fail(error(LlmBridgeError::Kind::protocol, frame.error().text()));
    }
    if (auto* d = std::get_if<DeltaFrame>(&*frame)) {
      // The text is a view into `frame`, which dies with this turn of the loop, so a callback that
      // needs it later must copy it.
      if (on_delta) on_delta(d->text);
      continue;
    }
    return std::move(*frame);
  }
}

// Connects with a limit of `seconds`; errno describes a failure.
bool connect_within(int fd, const SocketAddress& a, int seconds) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (a.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, a.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    std::memcpy(&s4->sin_addr, a.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, seconds * 1000);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    // poll reports a timeout by returning 0 without setting errno, so it is set here for the
    // caller's message.
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    // Writable only means that the attempt is over. SO_ERROR holds how it went, such as
    // ECONNREFUSED, and goes into errno like a direct failure.
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return false;
    if (so_error != 0) {
      errno = so_error;
      return false;
    }
  }
  // Back to the earlier flags: left non-blocking, the later reads and writes would fail with
  // EAGAIN at once instead of waiting out their own limits.
  return fcntl(fd, F_SETFL, flags) == 0;
}

bool set_timeout(int fd, int option, int seconds) {
  timeval tv{seconds, 0};
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Here a failure up to the connect is unreachable and a later one is not, so that kind tells that
// no request was sent. Each errno is read before `sock` is destroyed, as its close could change
// it.
Result<Frame, LlmBridgeError> call_tcp(const SocketAddress& address, const std::string& line, bool generate,
                                       const std::function<void(std::string_view)>& on_delta) {
  Fd sock(::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail(error(LlmBridgeError::Kind::unreachable, fdio::os_error(errno)));
  if (!connect_within(sock.get(), address, kConnectSeconds)) {
    return fail(error(LlmBridgeError::Kind::unreachable, fdio::os_error(errno)));
  }
  if (!set_timeout(sock.get(), SO_RCVTIMEO, generate ? kGenerateReadSeconds : kReadSeconds) ||
      !set_timeout(sock.get(), SO_SNDTIMEO, kWriteSeconds)) {
    return fail(error(LlmBridgeError::Kind::connection_failed, fdio::os_error(errno)));
  }
  if (!fdio::write_all(sock.get(), line)) {
    return fail(error(LlmBridgeError::Kind::connection_failed, fdio::os_error(errno)));
  }
  fdio::LineReader reader(sock.get(), fdio::LastLine::keep);
  return read_answer(reader, on_delta);
}

Result<Frame, LlmBridgeError> call_channel(BridgeTransport::Channel& ch, const std::string& line,
                                           const std::function<void(std::string_view)>& on_delta) {
  // on_delta runs under this lock, so it must not call a bridge that shares this channel.
  std::lock_guard hold(ch.lock);
  // Checked before the write, so a poisoned channel sends no request whose answer nobody would
  // read.
  if (ch.poisoned) return fail(error(LlmBridgeError::Kind::connection_failed, "the channel is poisoned"));
  if (!fdio::write_all(ch.write_fd, line)) {
    return fail(error(LlmBridgeError::Kind::unreachable, fdio::os_error(errno)));
  }
  try {
    bool left_unread = false;
    auto answer = read_answer(ch.reader, on_delta, &left_unread);
    if (left_unread) ch.poisoned = true;
    return answer;
  } catch (...) {
    // The answer was left half read: no later call could tell where it ends.
    ch.poisoned = true;
    throw;
  }
}

}  // namespace

LlmBridge llm_bridge_new(SocketAddress address, std::string token) {
  auto t = std::make_shared<BridgeTransport>();
  t->tcp = address;
  return LlmBridge(std::move(token), std::move(t));
}

LlmBridge llm_bridge_from_channel(int read_fd, int write_fd, std::string token) {
  auto t = std::make_shared<BridgeTransport>();
  t->channel = std::make_unique<BridgeTransport::Channel>(read_fd, write_fd);
  return LlmBridge(std::move(token), std::move(t));
}

Result<Frame, LlmBridgeError> llm_bridge_call(const LlmBridge& bridge, const Op& op,
                                              const std::function<void(std::string_view)>& on_delta) {
  const std::string line = request_line(bridge.token_, op);
  if (bridge.transport_->tcp) {
    // The operation's type only picks the read limit: 600 seconds for generate, 30 for the others.
    return call_tcp(*bridge.transport_->tcp, line, std::holds_alternative<GenerateRequest>(op), on_delta);
  }
  return call_channel(*bridge.transport_->channel, line, on_delta);
}

}  // namespace quelvo::llm_bridge
