#pragma once
// The one websocket client of the program (RFC 6455 over TCP, or TLS for
// wss://). A Connection is used by one thread at a time.
//
// Reads wait at most the limit they are given and never break the stream:
// one read stays outstanding across calls, so a limit that passes loses
// nothing. Pings are answered and the close handshake is completed by the
// client itself; both are still reported, so a reader can tell the line is
// alive. Plain ws:// is taken only for loopback hosts (every redirect hop
// included), since the upgrade's headers would otherwise cross the network
// in the clear. Nothing here logs.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "quelvo/base/http.h"
#include "quelvo/base/result.h"

namespace quelvo::websocket {

enum class ErrorKind {
  bad_url,   // not a ws:// or wss:// URL with a host
  insecure,  // ws:// to a host that is not this machine
  connect,   // DNS, TCP, TLS, a refused upgrade or a redirect that could not be followed
  timeout,   // a read's limit passed (the connection is still usable)
  closed,    // the peer closed the connection
  io,        // any other read or write failure
};

struct Error {
  ErrorKind kind = ErrorKind::io;
  // For a refused upgrade: "HTTP error: 401 Unauthorized".
  std::string message;
  int status = 0;  // the refused upgrade's HTTP status, else 0
};

inline constexpr std::string_view kInsecureWsText = "insecure ws url: plain ws:// is only used with a loopback host";

struct ConnectOptions {
  // Sent with the upgrade request, in order. Dropped on a redirect to another
  // scheme, host or port.
  http::Headers headers;
  int max_redirects = 3;
  // A PEM file trusted in place of the system's store; empty: the system's.
  std::string ca_file;
};

enum class MessageKind { text, binary, ping, pong, close };

struct Message {
  MessageKind kind = MessageKind::text;
  std::string payload;
};

// Whether `url` may be dialled at all: ws:// or wss:// with a host, and ws://
// only to a loopback host. The error is bad_url or insecure.
Result<void, Error> check_url(std::string_view url);

class Connection {
 public:
  // TCP (every socket close-on-exec), TLS with SNI and the chain and host
  // name checked, then the upgrade, following up to max_redirects answers
  // 301, 302, 303, 307 and 308. wss:// is never followed to ws://.
  static Result<std::unique_ptr<Connection>, Error> connect(std::string_view url, const ConnectOptions& options);

  virtual ~Connection() = default;
  // The next message, waiting at most `limit`; ErrorKind::timeout when none
  // came in time. After `close` the next read answers ErrorKind::closed.
  virtual Result<Message, Error> read(std::chrono::milliseconds limit) = 0;
  virtual Result<void, Error> send_text(std::string_view text) = 0;
  // A close frame without code or reason; waits at most `limit` for it to go out.
  virtual Result<void, Error> close(std::chrono::milliseconds limit) = 0;
};

}  // namespace quelvo::websocket
