#include "quelvo/base/websocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <strings.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "quelvo/base/url.h"

namespace quelvo::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Target {
  bool secure = false;
  std::string host;       // as for DNS: IPv6 without brackets
  std::string host_text;  // as in the URL
  std::uint16_t port = 0;
  std::string resource;   // path and query
  url::Url parsed;
};

// The checks run in order: syntax, scheme, host, then security, where plain ws is accepted only
// for a loopback host. Redirect targets pass through here too, so they meet the same rules as the
// first URL.
Result<Target, Error> target_of(std::string_view text) {
  auto u = url::parse(text);
  if (!u) return fail(Error{ErrorKind::bad_url, u.error().message, 0});
  if (u->scheme != "ws" && u->scheme != "wss")
    return fail(Error{ErrorKind::bad_url, fmt::format("unsupported scheme \"{}\"", u->scheme), 0});
  if (!u->host || u->host->empty()) return fail(Error{ErrorKind::bad_url, "no host", 0});
  if (u->scheme == "ws" && !url::is_loopback_host(*u))
    return fail(Error{ErrorKind::insecure, std::string(kInsecureWsText), 0});
  Target t;
  t.secure = u->scheme == "wss";
  t.host_text = *u->host;
  t.host = t.host_text;
  // The resolver and the certificate check want a bare address: "[::1]" becomes "::1", while
  // host_text keeps the brackets for the Host header.
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = u->port ? *u->port : (t.secure ? 443 : 80);
  t.resource = u->pathname();
  // A request target cannot be empty, so a URL with only the query "a=1" asks for "/?a=1".
  if (t.resource.empty()) t.resource = "/";
  if (u->query) t.resource += "?" + *u->query;
  t.parsed = std::move(*u);
  return t;
}

bool same_origin(const Target& a, const Target& b) {
  // Default ports are filled in already, so wss on a host with no port and with port 443 is the
  // same origin.
  return a.secure == b.secure && a.host_text == b.host_text && a.port == b.port;
}

Error connect_error(std::string message, int status = 0) { return {ErrorKind::connect, std::move(message), status}; }

Result<void, Error> open_tcp(asio::io_context& ioc, tcp::socket& sock, const Target& t) {
  tcp::resolver resolver(ioc);
  error_code ec;
  auto endpoints = resolver.resolve(t.host, std::to_string(t.port), ec);
  if (ec) return fail(connect_error(fmt::format("resolve {}: {}", t.host_text, ec.message())));
  // Stays the reported error if the resolver yields no endpoint; otherwise the error of the last
  // attempt replaces it.
  error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    error_code e;
    // assign() fails on an open socket, so the one from a failed attempt is closed first.
    if (sock.is_open()) sock.close(e);
    // Made close-on-exec from the start, so no child spawned meanwhile inherits it.
    const auto protocol = entry.endpoint().protocol();
    int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
      last = error_code(errno, boost::system::system_category());
      continue;
    }
    sock.assign(protocol, fd, e);
    // The socket has not taken over the descriptor when assign() fails, so it must be closed by
    // hand.
    if (e) {
      ::close(fd);
      last = e;
      continue;
    }
    sock.connect(entry.endpoint(), e);
    if (!e) {
      // An error here is ignored: the connection works without the option, only with possible
      // delays for small writes.
      sock.set_option(tcp::no_delay(true), e);
      return {};
    }
    last = e;
  }
  return fail(connect_error(fmt::format("tcp connect: {}", last.message())));
}

template <class Stream>
class ConnectionImpl final : public Connection {
 public:
  template <class... Args>
  explicit ConnectionImpl(std::unique_ptr<asio::io_context> ioc, Args&&... args)
      : ioc_(std::move(ioc)), ws_(std::forward<Args>(args)...) {}

  bws::stream<Stream>& ws() { return ws_; }

  // After the upgrade: control frames are reported as messages.
  void arm() {
    // The callback captures this, so the object must not move once armed; the dial functions keep
    // it behind a unique_ptr. It runs inside a read operation, which is why events can appear
    // while the data message is still incomplete.
    ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) {
      MessageKind k = kind == bws::frame_type::ping   ? MessageKind::ping
                      : kind == bws::frame_type::pong ? MessageKind::pong
                                                      : MessageKind::close;
      events_.push_back(Message{k, std::string(payload)});
    });
  }

  Result<Message, Error> read(std::chrono::milliseconds limit) override {
    if (auto m = take()) return std::move(*m);
    // A stream allows one outstanding read. After a timeout the read goes on, reading_ stays true,
    // and the next call waits for that same read instead of starting a second, so no part of a
    // message is lost.
    if (!reading_ && !done_) start_read();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (events_.empty() && !result_) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // A context that ran out of work stays stopped, and its run functions return at once until
      // it is restarted.
      if (ioc_->stopped()) ioc_->restart();
      // Zero handlers may just mean that the time is up, which the deadline check settles. A
      // stopped context with no read pending can bring no more results, so waiting on would be a
      // busy loop.
      if (ioc_->run_one_for(deadline - now) == 0 && ioc_->stopped() && !reading_) break;
    }
    if (auto m = take()) return std::move(*m);
    // Queued control frames and a stored result are handed out before this, so what arrived ahead
    // of the close is still delivered.
    if (done_) return fail(Error{ErrorKind::closed, "connection closed", 0});
    return fail(Error{ErrorKind::timeout, "timed out", 0});
  }

  Result<void, Error> send_text(std::string_view text) override {
    ws_.text(true);
    // The text is not copied. That works because write() returns only after the operation has
    // ended, so the view has to stay valid just for this call.
    return write([&](auto handler) { ws_.async_write(asio::buffer(text.data(), text.size()), handler); },
                 std::chrono::milliseconds(0));
  }

  Result<void, Error> close(std::chrono::milliseconds limit) override {
    if (done_) return fail(Error{ErrorKind::closed, "connection closed", 0});
    return write([&](auto handler) { ws_.async_close(bws::close_reason{}, handler); }, limit);
  }

 private:
  std::optional<Message> take_event() {
    if (events_.empty()) return std::nullopt;
    Message m = std::move(events_.front());
    events_.pop_front();
    return m;
  }

  // Control frames come first: they arrived before the data message that
  // completed the read behind them.
  std::optional<Result<Message, Error>> take() {
    if (auto m = take_event()) return Result<Message, Error>(std::move(*m));
    if (!result_) return std::nullopt;
    auto r = std::move(*result_);
    // Clearing the slot lets the next read() start a new operation; a result left here would be
    // returned twice.
    result_.reset();
    return r;
  }

  void start_read() {
    reading_ = true;
    buffer_.clear();
    ws_.async_read(buffer_, [this](const error_code& ec, std::size_t) {
      reading_ = false;
      if (ec) {
        // After any read error no further read is started. The error itself is returned once, and
        // later calls get "connection closed".
        done_ = true;
        if (ec == bws::error::closed)
          result_ = Result<Message, Error>(fail(Error{ErrorKind::closed, "connection closed", 0}));
        else
          result_ = Result<Message, Error>(fail(Error{ErrorKind::io, ec.message(), 0}));
        return;
      }
      Message m{ws_.got_text() ? MessageKind::text : MessageKind::binary, beast::buffers_to_string(buffer_.data())};
      buffer_.clear();
      result_ = Result<Message, Error>(std::move(m));
    });
  }

  // Runs one write to its end (the outstanding read may make progress
  // meanwhile); a limit of 0 waits as long as it takes.
  template <class Start>
  Result<void, Error> write(Start start, std::chrono::milliseconds limit) {
    std::optional<error_code> outcome;
    // The handler writes to a local variable by reference, so write() must not return before it
    // has run.
    start([&outcome](const error_code& ec, std::size_t = 0) { outcome = ec; });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!outcome) {
      if (ioc_->stopped()) ioc_->restart();
      if (limit.count() > 0) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
          // Leaving a write half done would corrupt the stream: end it.
          beast::get_lowest_layer(ws_).close();
          ioc_->restart();
          // With the socket closed, the pending operations end with an error. Running the context
          // until it is out of work makes their handlers finish while outcome still exists, and a
          // pending read stores its error in result_ on the way.
          ioc_->run();
          done_ = true;
          return fail(Error{ErrorKind::io, "write timed out", 0});
        }
        ioc_->run_one_for(deadline - now);
      } else {
        ioc_->run_one();
      }
    }
    if (*outcome) {
      if (*outcome == bws::error::closed) {
        done_ = true;
        return fail(Error{ErrorKind::closed, "connection closed", 0});
      }
      return fail(Error{ErrorKind::io, outcome->message(), 0});
    }
    return {};
  }

  // Must stay declared before ws_: members are destroyed in reverse order, and the socket needs
  // its context until it is gone.
  std::unique_ptr<asio::io_context> ioc_;
  bws::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<Message> events_;
  std::optional<Result<Message, Error>> result_;
  bool reading_ = false;
  bool done_ = false;
};

using PlainImpl = ConnectionImpl<tcp::socket>;
using TlsImpl = ConnectionImpl<beast::ssl_stream<tcp::socket>>;

// The upgrade on an open stream; a 3xx answer gives its location.
struct Upgrade {
  // False means a redirect, with location as the server gave it, or empty if the answer had none.
  bool done = false;
  std::string location;
};

template <class Ws>
Result<Upgrade, Error> upgrade(asio::io_context& ioc, Ws& ws, const Target& t, const http::Headers& headers) {
  // Captures the headers by reference, so they have to outlive the handshake. set() replaces a
  // field of the same name instead of adding a second.
  ws.set_option(bws::stream_base::decorator([&headers](bws::request_type& req) {
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  std::string host = t.host_text;
  // The port is named only when it is not the default: wss on 8443 sends "host:8443", on 443 just
  // "host".
  if (t.port != (t.secure ? 443 : 80)) host += ":" + std::to_string(t.port);
  bws::response_type res;
  // The asynchronous form hands back the answer of a refused upgrade too.
  std::optional<error_code> outcome;
  ws.async_handshake(res, host, t.resource, [&outcome](const error_code& e) { outcome = e; });
  // Clears a stopped state, without which run_one() would return 0 at once and the handshake would
  // seem aborted.
  ioc.restart();
  while (!outcome && ioc.run_one() > 0) {
  }
  // Without an outcome the context ran out of work before the handler was called, which counts as
  // an aborted operation.
  error_code ec = outcome.value_or(asio::error::operation_aborted);
  if (!ec) return Upgrade{true, {}};
  int status = static_cast<int>(res.result_int());
  if (status == 0) return fail(connect_error(fmt::format("websocket upgrade: {}", ec.message())));
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    auto loc = res.find(bhttp::field::location);
    return Upgrade{false, loc == res.end() ? std::string() : std::string(loc->value())};
  }
  std::string reason(res.reason());
  if (reason.empty()) reason = std::string(bhttp::obsolete_reason(res.result()));
  return fail(connect_error(fmt::format("HTTP error: {} {}", status, reason), status));
}

}  // namespace

// Applies the checks connect() makes on its first URL, without touching the network.
Result<void, Error> check_url(std::string_view url) {
  auto t = target_of(url);
  if (!t) return fail(std::move(t).error());
  return {};
}

namespace {

// Gives a connection ready for use, or a null pointer with the location of a redirect. Failures of
// any step come back as the error.
Result<std::pair<std::unique_ptr<Connection>, std::string>, Error> dial_plain(const Target& t,
                                                                             const http::Headers& headers) {
  auto ioc = std::make_unique<asio::io_context>(1);
  // Taken before the move below: the pointer changes its owner, but the context stays at the same
  // address.
  auto& ctx = *ioc;
  auto c = std::make_unique<PlainImpl>(std::move(ioc), ctx);
  QUELVO_TRY_VOID(open_tcp(ctx, c->ws().next_layer(), t));
  auto up = QUELVO_TRY(upgrade(ctx, c->ws(), t, headers));
  if (!up.done) return std::pair<std::unique_ptr<Connection>, std::string>{nullptr, std::move(up.location)};
  c->arm();
  return std::pair<std::unique_ptr<Connection>, std::string>{std::unique_ptr<Connection>(std::move(c)), std::string()};
}

Result<std::pair<std::unique_ptr<Connection>, std::string>, Error> dial_tls(const Target& t,
                                                                           const http::Headers& headers,
                                                                           const std::string& ca_file) {
  asio::ssl::context ssl(asio::ssl::context::tls_client);
  error_code ec;
  if (ca_file.empty())
    ssl.set_default_verify_paths(ec);
  else
    ssl.load_verify_file(ca_file, ec);
  if (ec) return fail(connect_error(fmt::format("tls trust store: {}", ec.message())));
  // Set before the stream is made, as an SSL object copies the settings of its context when it is
  // created.
  ssl.set_verify_mode(asio::ssl::verify_peer);

  auto ioc = std::make_unique<asio::io_context>(1);
  auto& ctx = *ioc;
  auto c = std::make_unique<TlsImpl>(std::move(ioc), ctx, ssl);
  auto& tls = c->ws().next_layer();
  SSL* native = tls.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  // A wildcard has to fill a whole label: "*.host" still matches, "w*.host" does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool is_ip = t.parsed.host_kind == url::HostKind::ipv4 || t.parsed.host_kind == url::HostKind::ipv6;
  // An address is compared with the IP entries of the certificate, a name with its DNS entries.
  // The server name extension is sent only for names, as it does not allow literal addresses.
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
    SSL_set_tlsext_host_name(native, t.host.c_str());
  }
  // The expected host is in place by now; it has to be set before the handshake, where the
  // certificate is verified.
  QUELVO_TRY_VOID(open_tcp(ctx, beast::get_lowest_layer(c->ws()), t));
  tls.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return fail(connect_error(fmt::format("tls handshake: {}", ec.message())));
  auto up = QUELVO_TRY(upgrade(ctx, c->ws(), t, headers));
  if (!up.done) return std::pair<std::unique_ptr<Connection>, std::string>{nullptr, std::move(up.location)};
  c->arm();
  return std::pair<std::unique_ptr<Connection>, std::string>{std::unique_ptr<Connection>(std::move(c)), std::string()};
}

}  // namespace

Result<std::unique_ptr<Connection>, Error> Connection::connect(std::string_view url, const ConnectOptions& options) {
  Target t = QUELVO_TRY(target_of(url));
  http::Headers headers = options.headers;
  for (int hop = 0;; ++hop) {
    auto r = t.secure ? dial_tls(t, headers, options.ca_file) : dial_plain(t, headers);
    if (!r) return fail(std::move(r).error());
    if (r->first) return std::move(r->first);
    if (hop >= options.max_redirects) return fail(connect_error("too many redirects"));
    if (r->second.empty()) return fail(connect_error("redirect without a usable location"));
    // A relative location is resolved against the address that sent it.
    auto resolved = url::parse(r->second, t.parsed);
    if (!resolved) return fail(connect_error(fmt::format("redirect to an unusable location: {}", resolved.error().message)));
    auto next = target_of(resolved->href());
    if (!next) {
      if (next.error().kind == ErrorKind::insecure) return fail(std::move(next).error());
      return fail(connect_error(fmt::format("redirect to an unusable location: {}", next.error().message)));
    }
    if (t.secure && !next->secure) return fail(connect_error("redirect from wss:// to ws:// refused"));
    // The headers (the bearer among them) are for the origin they were given to.
    if (!same_origin(t, *next))
      std::erase_if(headers, [](const http::Header& h) { return strcasecmp(h.name.c_str(), "Authorization") == 0; });
    t = std::move(*next);
  }
}

}  // namespace quelvo::websocket
