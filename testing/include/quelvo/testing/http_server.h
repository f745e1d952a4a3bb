#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: it records every
// request exactly as received and answers with scripted replies that can be
// slow, chunked, cut short or missing, so clients' failure paths can be shown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/http.h"
#include "quelvo/base/result.h"

namespace quelvo::testing {

struct RecordedRequest {
  std::string method{};
  std::string target{};     // as on the request line: path and query
  std::string version{};    // "HTTP/1.1"
  http::Headers headers{};  // in the order received, names in their original case
  std::string body{};       // decoded when it came chunked
  bool chunked = false;
  std::size_t connection = 0;  // 1 for the first connection accepted, 2 for the next, ...

  std::optional<std::string_view> header(std::string_view name) const { return http::find_header(headers, name); }
};

struct Reply {
  int status = 200;
  std::string reason{};  // empty: the usual text for the status
  http::Headers headers{};
  std::string body{};

  // Content-Length is added unless given in `headers`, or the body is chunked.
  bool chunked = false;
  // The body goes out in pieces of this size (chunks when chunked); 0: one piece.
  std::size_t piece_size = 0;
  std::chrono::milliseconds delay_before_head{0};
  std::chrono::milliseconds delay_before_body{0};
  std::chrono::milliseconds delay_between_pieces{0};
  // Close the connection after this many body bytes, although the whole body was announced.
  std::optional<std::size_t> cut_after{};
  // After the body, each piece `more` hands over (it may block), until it answers none:
  // a stream whose events go out when the test says.
  std::function<std::optional<std::string>()> more{};
  bool close = false;  // send "Connection: close" and close after the reply
  bool drop = false;   // close the connection without answering at all
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on an ephemeral port of 127.0.0.1 and serves each connection on its own thread.
  static Result<std::unique_ptr<HttpServer>, std::string> start(Handler handler = {});
  // The same on a chosen port of 127.0.0.1 (a service whose address is known ahead).
  static Result<std::unique_ptr<HttpServer>, std::string> start_on(std::uint16_t port, Handler handler);
  // The same on another IPv4 address: one a test gave a network namespace
  // of its own (never an address outside it).
  static Result<std::unique_ptr<HttpServer>, std::string> start_at(const std::string& address, std::uint16_t port,
                                                                   Handler handler);
  // The same over TLS, with a throwaway key and a self-signed certificate
  // for `host_names` (still on 127.0.0.1: clients map the names to loopback).
  static Result<std::unique_ptr<HttpServer>, std::string> start_tls(std::vector<std::string> host_names,
                                                                    Handler handler = {});
  // Stops accepting, ends the connections (interrupting delays) and joins every thread.
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or the address it listens on) followed by `target`; for TLS
  // "https://<first host name>:<port>".
  std::string url(std::string_view target = "/") const;
  // The TLS server's certificate in PEM, for a client to trust; empty for plain HTTP.
  const std::string& certificate_pem() const;

  // Scripted replies are used first, in order; then the handler; without either: 404.
  void enqueue(Reply reply);
  void set_handler(Handler handler);

  // Every request received so far, in order of arrival. A request is recorded
  // before its reply is sent, so it is here once a client has its answer.
  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;

 private:
  struct State;
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quelvo::testing
