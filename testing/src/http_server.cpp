/*
 * Runs an HTTP/1.1 server, plain or over TLS, whose replies a test decides. ConnectionServer hands
 * each connection to State::serve, which reads a request, logs it, picks a reply and sends it, and
 * repeats until the reply, the client or an error ends the connection. Queued replies are used up
 * first, one queue for all connections; after that the handler answers, and without a handler the
 * reply is a 404. The handler, queue and log are shared with the test's own thread under one
 * mutex.
 */
#include "quelvo/testing/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "connection_server.h"
#include "throwaway_tls.h"
#include "quelvo/base/http_request.h"

namespace quelvo::testing {
namespace {

// One MiB. It limits a request's head, and also how much read_line buffers while it looks for the
// end of a line.
constexpr std::size_t kMaxHead = 1u << 20;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view reason_for(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Codes not listed still get a phrase, so a test may send any number; a reply's own reason
    // takes the place of this table.
    default: return "Status";
  }
}

// One connection's bytes, in the clear or through TLS.
class Io {
 public:
  // Borrows both handles: serve frees the SSL object after the last use. A null ssl means the
  // bytes go over the plain socket.
  Io(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        // SSL_write takes its length as an int, so larger data goes out in steps of at most 1 <<
        // 30 bytes.
        int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // end the process. A short write is normal, and the loop sends the rest.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Appends whatever the peer sends next; 0 at the end or on an error, which
  // end the connection the same way.
  Result<std::size_t, std::string> read_more(std::string& buf) {
    char chunk[16384];
    for (;;) {
      if (ssl_ != nullptr) {
        int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) return std::size_t{0};
        buf.append(chunk, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::size_t{0};
      buf.append(chunk, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  SSL* ssl_;
};

// One CRLF-ended line off the front of `buf`, the CRLF dropped.
std::optional<std::string> read_line(std::string& buf, const http::ReadMore& more) {
  for (;;) {
    if (auto end = buf.find("\r\n"); end != std::string::npos) {
      std::string line = buf.substr(0, end);
      buf.erase(0, end + 2);
      return line;
    }
    // Tested only when no CRLF is in the buffer, so body bytes already read behind a complete line
    // do not count against the limit.
    if (buf.size() > kMaxHead) return std::nullopt;
    auto n = more(buf);
    if (!n || *n == 0) return std::nullopt;
  }
}

// The whole string must be hex digits: "1a" gives 26, while "", "0x1a", "1a " and a value above 64
// bits give nothing.
std::optional<std::uint64_t> parse_hex(std::string_view s) {
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The chunks of a chunked body, joined; trailers are read and dropped.
bool read_chunked(std::string& buf, const http::ReadMore& more, std::string& body) {
  for (;;) {
    auto size_line = read_line(buf, more);
    if (!size_line) return false;
    // Cuts off a chunk extension: "1a;name=x" leaves "1a". With no semicolon, find gives npos and
    // the whole line is kept.
    std::string_view digits = trim(std::string_view(*size_line).substr(0, size_line->find(';')));
    auto size = parse_hex(digits);
    // The 2 keeps n + 2 below, the chunk and its CRLF, from wrapping around to a small number.
    if (!size || *size > std::numeric_limits<std::size_t>::max() - 2) return false;
    if (*size == 0) {
      for (;;) {  // trailers, up to the empty line
        auto trailer = read_line(buf, more);
        if (!trailer) return false;
        if (trailer->empty()) return true;
      }
    }
    const auto n = static_cast<std::size_t>(*size);
    if (!http::fill_to(buf, more, n + 2)) return false;
    body.append(buf, 0, n);
    buf.erase(0, n + 2);  // the chunk and its CRLF
  }
}

// A request is recorded as it came; anything it cannot be read as ends the connection.
std::optional<RecordedRequest> read_request(std::string& buf, const http::ReadMore& more) {
  auto head = http::read_request_head(buf, more, kMaxHead);
  if (!head) return std::nullopt;
  RecordedRequest req;
  // Chunked wins over a Content-Length, which this branch does not look at. The search ignores
  // case and also finds the word in a list such as "gzip, Chunked".
  if (auto te = head->header("Transfer-Encoding"); te && lowered(*te).find("chunked") != std::string::npos) {
    req.chunked = true;
    if (!read_chunked(buf, more, req.body)) return std::nullopt;
  } else {
    auto body = http::read_request_body(buf, more, *head, std::numeric_limits<std::uint64_t>::max());
    if (!body) return std::nullopt;
    if (*body) req.body = std::move(**body);
  }
  // The head is taken apart only now because reading the body still needed its headers.
  req.method = std::move(head->method);
  req.target = std::move(head->target);
  req.version = std::move(head->version);
  req.headers = std::move(head->headers);
  return req;
}

}  // namespace

// What the connection threads work on. It lives on the heap so that the callbacks can hold a plain
// pointer to it while the owning pointer moves. The TLS members and the address are set before the
// server starts and not changed afterwards, so they are read without the lock.
struct HttpServer::State {
  mutable std::mutex mu;  // guards handler, script and log
  Handler handler;
  std::deque<Reply> script;
  std::vector<RecordedRequest> log;
  SslCtx tls;               // set for a TLS server
  std::string tls_pem;
  std::string tls_host;     // the name url() uses
  std::string address = "127.0.0.1";
  // Last: destroyed first, so no connection thread outlives the rest.
  std::unique_ptr<ConnectionServer> server;

  Reply next_reply(const RecordedRequest& req) {
    Handler h;
    {
      std::lock_guard lock(mu);
      // Logged before a reply is chosen, so a request shows up in requests() even if its reply is
      // a drop or its handler throws.
      log.push_back(req);
      if (!script.empty()) {
        Reply r = std::move(script.front());
        script.pop_front();
        return r;
      }
      // The handler is copied here and called after the lock is released. A slow one does not hold
      // up other connections, and one that calls enqueue, set_handler or requests does not
      // deadlock.
      h = handler;
    }
    if (!h) return Reply{.status = 404, .body = "no scripted reply"};
    try {
      // An exception becomes a 500 with its text as the body, so the cause is visible on the
      // client's side.
      return h(req);
    } catch (const std::exception& e) {
      return Reply{.status = 500, .body = e.what()};
    } catch (...) {
      return Reply{.status = 500, .body = "handler failed"};
    }
  }

  // Sends one reply; answers whether the connection stays open for another request.
  bool answer(const ConnectionServer& on, Io& io, const RecordedRequest& req, const Reply& reply) {
    // The delay comes first even for a drop, so a test can have the server wait and then hang up
    // without sending a byte. A false from pause ends the connection here and in the later steps.
    if (!on.pause(reply.delay_before_head) || reply.drop) return false;

    // HTTP gives these replies no body, so sending one would be read as the start of the next
    // reply. A HEAD reply with status 200 still declares the length of the body it holds back.
    const bool bodiless = req.method == "HEAD" || reply.status < 200 || reply.status == 204 || reply.status == 304;
    // The header must be just "close", in any case, to count. A version other than HTTP/1.1 closes
    // after one reply, whatever its headers say.
    const bool client_closes = (req.header("Connection") && lowered(*req.header("Connection")) == "close") ||
                               req.version != "HTTP/1.1";
    const bool keep = !reply.close && !client_closes;

    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                   reply.reason.empty() ? reason_for(reply.status) : std::string_view(reply.reason));
    for (const auto& h : reply.headers) head += fmt::format("{}: {}\r\n", h.name, h.value);
    // Headers set by the test win over computed ones. A reply with a 5-byte body and its own
    // Content-Length of 100 goes out with the 100, which lets a test send a false length.
    const bool has_length = http::find_header(reply.headers, "Content-Length").has_value();
    const bool has_encoding = http::find_header(reply.headers, "Transfer-Encoding").has_value();
    if (reply.chunked && !has_encoding) head += "Transfer-Encoding: chunked\r\n";
    if (!reply.chunked && !has_length && reply.status >= 200 && reply.status != 204 && reply.status != 304) {
      head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    }
    if (!keep && !http::find_header(reply.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    if (!io.send_all(head)) return false;
    if (bodiless) return keep;

    if (!on.pause(reply.delay_before_body)) return false;
    std::string_view body(reply.body);
    bool cut = false;
    // The head is already out with the full length: a 10-byte body with cut_after 4 declares 10,
    // sends 4 and then ends the connection. A cut at or beyond the body's size changes nothing.
    if (reply.cut_after && *reply.cut_after < body.size()) {
      body = body.substr(0, *reply.cut_after);
      cut = true;
    }
    // Zero means the whole body in one piece. With a piece size of 4, a 10-byte body goes out as
    // 4, 4 and 2 bytes, with a pause before the second and the third.
    const std::size_t piece = reply.piece_size == 0 ? std::max<std::size_t>(body.size(), 1) : reply.piece_size;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      if (at > 0 && !on.pause(reply.delay_between_pieces)) return false;
      std::string_view part = body.substr(at, piece);
      // Each piece becomes a chunk of its own, its size in hex: 26 bytes are sent behind "1a".
      std::string out = reply.chunked ? fmt::format("{:x}\r\n{}\r\n", part.size(), part) : std::string(part);
      if (!io.send_all(out)) return false;
    }
    if (cut) return false;
    if (reply.more) {
      // Asked again and again until it gives no value, so a body can be produced while it is being
      // sent. It continues after the fixed body.
      for (auto part = reply.more(); part; part = reply.more()) {
        if (part->empty()) continue;  // an empty chunk would end the body
        std::string out = reply.chunked ? fmt::format("{:x}\r\n{}\r\n", part->size(), *part) : std::move(*part);
        if (!io.send_all(out)) return false;
      }
    }
    // The closing chunk is sent only when the body went out whole; a cut body has returned before
    // this, so the client can tell that it is incomplete.
    if (reply.chunked && !io.send_all("0\r\n\r\n")) return false;
    return keep;
  }

  // Handles one connection from the handshake to the last reply. It does not close fd, which stays
  // with the caller.
  void serve(const ConnectionServer& on, int fd, std::size_t index) {
    int one = 1;  // head and body go out in separate writes: do not let them wait for an ACK
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = nullptr;
    if (tls) {
      ssl = SSL_new(tls.get());
      // A failed handshake ends this connection with nothing logged. SSL_free accepts null, so the
      // three failures can share one way out.
      if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    Io io(fd, ssl);
    // Kept across requests: bytes read beyond the end of one request are the start of the next,
    // and a fresh buffer per request would lose them.
    std::string buf;
    const http::ReadMore more = [&io](std::string& b) { return io.read_more(b); };
    for (;;) {
      auto req = read_request(buf, more);
      if (!req) break;
      // Set before next_reply, which copies the request into the log.
      req->connection = index;
      Reply reply = next_reply(*req);
      if (!answer(on, io, *req, reply)) break;
    }
    if (ssl != nullptr) {
      // Sends the TLS closing alert once and does not wait for the peer's own.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }
};

Result<std::unique_ptr<HttpServer>, std::string> HttpServer::start(Handler handler) {
  // Port 0 lets the system choose a free port, so servers running side by side do not collide;
  // port() tells which one it was.
  return start_on(0, std::move(handler));
}

Result<std::unique_ptr<HttpServer>, std::string> HttpServer::start_on(std::uint16_t port, Handler handler) {
  return start_at("127.0.0.1", port, std::move(handler));
}

Result<std::unique_ptr<HttpServer>, std::string> HttpServer::start_at(const std::string& address, std::uint16_t port,
                                                                      Handler handler) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->address = address;
  State* s = state.get();
  auto server = ConnectionServer::start(
      [s](const ConnectionServer& on, int fd, std::size_t index) { s->serve(on, fd, index); }, port, address);
  if (!server) return fail(std::move(server).error());
  state->server = std::move(*server);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

Result<std::unique_ptr<HttpServer>, std::string> HttpServer::start_tls(std::vector<std::string> host_names,
                                                                       Handler handler) {
  // OpenSSL writes to the socket with write(2): a peer that hung up would
  // end the test process with SIGPIPE, as every program of ours ignores it.
  std::signal(SIGPIPE, SIG_IGN);
  auto tls = throwaway_tls(host_names);
  if (!tls) return fail(std::move(tls).error());
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->tls = std::move(tls->first);
  state->tls_pem = std::move(tls->second);
  // The first name goes into url(), so the list must not be empty.
  state->tls_host = host_names.front();
  State* s = state.get();
  auto server = ConnectionServer::start(
      [s](const ConnectionServer& on, int fd, std::size_t index) { s->serve(on, fd, index); });
  if (!server) return fail(std::move(server).error());
  state->server = std::move(*server);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() { state_->server.reset(); }

std::uint16_t HttpServer::port() const { return state_->server->port(); }

std::string HttpServer::url(std::string_view target) const {
  // A TLS URL carries the host name, not the address, because a client checks the certificate
  // against the name it connected to. The target is appended as it is and should bring its own
  // leading slash.
  if (state_->tls) return fmt::format("https://{}:{}{}", state_->tls_host, state_->server->port(), target);
  return fmt::format("http://{}:{}{}", state_->address, state_->server->port(), target);
}

const std::string& HttpServer::certificate_pem() const { return state_->tls_pem; }

void HttpServer::enqueue(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->script.push_back(std::move(reply));
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy, as connection threads may add to the log once the lock is released.
  return state_->log;
}

std::size_t HttpServer::connections() const { return state_->server->accepted(); }

}  // namespace quelvo::testing
