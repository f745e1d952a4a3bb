#include "quelvo/base/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quelvo/testing/http_server.h"

namespace quelvo::http {
namespace {

using namespace std::chrono_literals;
using quelvo::testing::HttpServer;
using quelvo::testing::RecordedRequest;
using quelvo::testing::Reply;
using ::testing::ElementsAre;

std::unique_ptr<HttpServer> start_server(HttpServer::Handler handler = {}) {
  auto server = HttpServer::start(std::move(handler));
  // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value. A failed
  // start is recorded as a test failure and gives a null pointer.
  EXPECT_TRUE(server) << server.error();
  return server ? std::move(*server) : nullptr;
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// The headers of a recorded request other than those the client adds itself.
Headers own_headers(const RecordedRequest& req) {
  Headers out;
  for (const auto& h : req.headers) {
    // Names are compared with their case, so a client that sent "host" would see it reported as an
    // extra header.
    if (h.name != "Host" && h.name != "Content-Length" && h.name != "Transfer-Encoding") out.push_back(h);
  }
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The i / 251 term shifts the letters by one after each 251 bytes, so the text does not simply
  // repeat every 26. The start reads "ahov"; index 251 is 'q' where the plain cycle would give
  // 'p'. A lost, doubled or swapped piece is therefore likely to show in a comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(HttpClient, MethodsSendTheirBodyAndNothingElse) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> content_length;  // as received
  };
  // An empty body is not the same as none: POST with an empty string must announce a length of 0,
  // while GET and DELETE without a body must send no Content-Length.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, std::nullopt},
      {"DELETE", std::nullopt, std::nullopt},
      {"POST", std::string("{\"a\":1}"), "7"},
      {"POST", std::string(), "0"},
      {"PUT", std::string("put body"), "8"},
  };
  auto server = start_server([](const RecordedRequest& req) {
    return Reply{.status = 201, .headers = {{"X-Echo", req.method}}, .body = "answer to " + req.method};
  });
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with body" : ""));
    Request r = get(server->url("/v1/thing?x=1"));
    r.method = c.method;
    // Assigned only when the case has a body, so the request otherwise keeps its default and the
    // two situations stay distinct.
    if (c.body) r.body = *c.body;
    auto resp = client.send(r);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->reason, "Created");
    EXPECT_EQ(resp->header("x-echo"), c.method);
    EXPECT_EQ(resp->body, "answer to " + c.method);

    // send has returned by now, so the last recorded request is the one just answered.
    const RecordedRequest got = server->requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/v1/thing?x=1");
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_EQ(got.header("Content-Length"), c.content_length);
    // curl adds none of these on its own.
    EXPECT_TRUE(own_headers(got).empty()) << own_headers(got).front().name;
  }
}

TEST(HttpClient, HeadersGoOutExactlyInTheGivenOrder) {
  auto server = start_server([](const RecordedRequest&) { return Reply{}; });
  // The user agent is a client option, not a request header, and is expected ahead of the
  // request's own headers.
  Client client({.user_agent = "quelvo-tasks/0.1.0"});
  Request r = get(server->url("/v1/tasks"));
  r.headers = {{"Authorization", "Bearer t0k"},
               {"Accept", "application/json"},
               {"X-Tasks-Types", "a, b"},
               {"x-lower-case", "kept"},
               {"X-Empty", ""}};
  r.body = std::string(2u << 20, 'x');  // large enough that curl would ask for 100-continue
  ASSERT_TRUE(client.send(r));

  const RecordedRequest got = server->requests().back();
  EXPECT_EQ(got.headers.front().name, "Host");
  // Checks order, case and the empty value at once. An Expect header added for the 2 MiB body
  // would appear here as an extra element and fail the match.
  EXPECT_THAT(own_headers(got),
              ElementsAre(Header{"User-Agent", "quelvo-tasks/0.1.0"}, Header{"Authorization", "Bearer t0k"},
                          Header{"Accept", "application/json"}, Header{"X-Tasks-Types", "a, b"},
                          Header{"x-lower-case", "kept"}, Header{"X-Empty", ""}));
}

TEST(HttpClient, MalformedHeaderIsRefusedBeforeSending) {
  auto server = start_server();
  Request r = get(server->url());
  // The line break inside the value would start a second header on the wire, so the client has to
  // refuse the request as a whole.
  r.headers = {{"X-Bad", "a\r\nInjected: yes"}};
  auto resp = Client().send(r);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, ErrorKind::other);
  // An empty record shows that the refusal came before anything reached the server.
  EXPECT_TRUE(server->requests().empty());
}

TEST(HttpClient, RedirectsAreAnswersUnlessFollowingIsAsked) {
  struct Case {
    bool client_follows;
    // The request's choice wins over the client's in both directions; without one the client's
    // setting applies.
    std::optional<bool> request_follows;
    int status;
    std::string final_path;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, 302, "/from"},
      {true, std::nullopt, 200, "/to"},
      {true, false, 302, "/from"},
      {false, true, 200, "/to"},
  };
  auto server = start_server([](const RecordedRequest& req) {
    if (req.target == "/from") return Reply{.status = 302, .headers = {{"Location", "/to"}}, .body = "moved"};
    return Reply{.body = "arrived"};
  });
  for (const auto& c : cases) {
    // An unset choice prints as 0, the same as false.
    SCOPED_TRACE(::testing::Message() << c.client_follows << " " << c.request_follows.value_or(false));
    Client client({.follow_redirects = c.client_follows});
    Request r = get(server->url("/from"));
    r.follow_redirects = c.request_follows;
    auto resp = client.send(r);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, c.status);
    // The answer carries the URL it finally came from, so a followed redirect reports "/to" and
    // not the address first asked for.
    EXPECT_EQ(resp->url, server->url(c.final_path));
    if (c.status == 302) {
      EXPECT_EQ(resp->header("Location"), "/to");
      EXPECT_EQ(resp->body, "moved");
    } else {
      EXPECT_EQ(resp->body, "arrived");
    }
  }
}

TEST(HttpClient, SlowAnswersTimeOut) {
  struct Case {
    std::string name;
    Reply reply;
    // `timeout` is run against an answer that is late as a whole, `idle` against one that stops
    // making progress. The 10 s delays are far above the 200 ms limits, so a slow machine does not
    // change the outcome.
    std::optional<std::chrono::milliseconds> timeout, idle;
    // The status is 0 when no head arrived and 200 when the head came and the body was late, so a
    // caller can tell how far the exchange got.
    int status_in_error;
  };
  const std::vector<Case> cases = {
      {"no head in time", Reply{.body = "late", .delay_before_head = 10s}, 200ms, std::nullopt, 0},
      {"no body in time", Reply{.body = "late", .delay_before_body = 10s}, 200ms, std::nullopt, 200},
      {"stalls between pieces",
       Reply{.body = "0123456789", .piece_size = 2, .delay_between_pieces = 10s}, std::nullopt, 200ms, 200},
      {"stalls before head", Reply{.delay_before_head = 10s}, std::nullopt, 200ms, 0},
  };
  auto server = start_server();
  // One client serves all the rows, so each timeout must also leave it fit for the next request.
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A queued reply is used for the next request, so one is added per row just before sending.
    server->enqueue(c.reply);
    Request r = get(server->url());
    r.timeout = c.timeout;
    r.idle_timeout = c.idle;
    auto resp = client.send(r);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind, ErrorKind::timeout) << resp.error().message;
    EXPECT_EQ(resp.error().status, c.status_in_error);
  }
}

// The rate floor, at a window of a second so the cases run in seconds: a
// trickle ends with its reason wherever it stalls, a slow steady answer and
// a reader slower than the link both finish.
TEST(HttpClient, TransfersBelowTheRateFloorEnd) {
  const RateFloor floor{1000, 1s};
  const std::string body = pattern(6000);
  struct Case {
    std::string name;
    Reply reply;
    bool streamed;
    bool finishes;
    int status_in_error = 0;
  };
  const std::vector<Case> cases = {
      {"a byte every half second", Reply{.body = body, .piece_size = 1, .delay_between_pieces = 500ms}, false, false,
       200},
      {"a byte every half second, read as it comes",
       Reply{.body = body, .piece_size = 1, .delay_between_pieces = 500ms}, true, false, 200},
      {"a byte every half second, chunked",
       Reply{.body = body, .chunked = true, .piece_size = 1, .delay_between_pieces = 500ms}, true, false, 200},
      {"no head for longer than the window", Reply{.body = body, .delay_before_head = 30s}, false, false, 0},
      {"slow but steady: 3000 bytes a second",
       Reply{.body = body, .piece_size = 300, .delay_between_pieces = 100ms}, true, true},
      {"slow but steady, whole", Reply{.body = body, .piece_size = 300, .delay_between_pieces = 100ms}, false, true},
  };
  auto server = start_server();
  ClientOptions o;
  o.rate_floor = floor;
  Client client(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue(c.reply);
    Result<std::string, Error> got = fail(Error{});
    if (c.streamed) {
      auto stream = client.open(get(server->url()));
      if (!stream) {
        got = fail(stream.error());
      } else {
        std::string all;
        auto copied = stream->copy_to([&](std::string_view piece) {
          all += piece;
          return true;
        });
        got = copied ? Result<std::string, Error>(all) : fail(copied.error());
      }
    } else {
      auto resp = client.send(get(server->url()));
      got = resp ? Result<std::string, Error>(resp->body) : fail(resp.error());
    }
    if (c.finishes) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ErrorKind::too_slow) << got.error().message;
      EXPECT_EQ(got.error().message, "fewer than 1000 bytes a second moved over 1 s");
      EXPECT_EQ(got.error().status, c.status_in_error);
    }
  }
  // Without a floor the same trickle is still an answer.
  server->enqueue(Reply{.body = "abcd", .piece_size = 1, .delay_between_pieces = 500ms});
  auto unfloored = Client().send(get(server->url()));
  ASSERT_TRUE(unfloored) << unfloored.error().message;
  EXPECT_EQ(unfloored->body, "abcd");
  // A request's own floor holds over the client's.
  server->enqueue(Reply{.body = "abcd", .piece_size = 1, .delay_between_pieces = 500ms});
  Request none = get(server->url());
  none.rate_floor = RateFloor{};
  EXPECT_TRUE(client.send(none));
}

// A reader that holds the data (a disk, its own pace) is not a slow link:
// the transfer waits paused and never falls below the floor for it.
TEST(HttpClient, ASlowReaderIsNotASlowLink) {
  const std::string body = pattern(3u << 20);
  auto server = start_server();
  server->enqueue(Reply{.body = body});
  ClientOptions o;
  o.rate_floor = RateFloor{1000, 1s};
  auto stream = Client(o).open(get(server->url()));
  ASSERT_TRUE(stream) << stream.error().message;
  std::string got, piece(256u << 10, '\0');
  for (int pauses = 0;; ++pauses) {
    auto n = stream->read(piece);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    got.append(piece.data(), *n);
    if (pauses < 3) std::this_thread::sleep_for(1500ms);
  }
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
}

TEST(HttpClient, BodyCapStopsLongerAnswers) {
  struct Case {
    std::string name;
    Reply reply;
    // The cap is inclusive: 1000 bytes pass a cap of 1000. A chunked answer announces no length,
    // so its bytes have to be counted as they come; with 64-byte pieces the second one makes 128
    // and crosses the cap of 100.
    std::uint64_t cap;
    bool fits;
  };
  const std::string body = pattern(1000);
  const std::vector<Case> cases = {
      {"announced too long", Reply{.body = body}, 100, false},
      {"chunked too long", Reply{.body = body, .chunked = true, .piece_size = 64}, 100, false},
      {"exactly the cap", Reply{.body = body}, 1000, true},
      {"chunked exactly the cap", Reply{.body = body, .chunked = true, .piece_size = 64}, 1000, true},
  };
  auto server = start_server();
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue(c.reply);
    Request r = get(server->url());
    r.max_body_bytes = c.cap;
    auto resp = client.send(r);
    if (c.fits) {
      ASSERT_TRUE(resp) << resp.error().message;
      EXPECT_EQ(resp->body, body);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().kind, ErrorKind::too_large) << resp.error().message;
      // The head had arrived before the body was refused, so its status is kept in the error.
      EXPECT_EQ(resp.error().status, 200);
    }
  }
  // A stopped transfer leaves the client usable.
  server->enqueue(Reply{.body = "after"});
  auto resp = client.send(get(server->url()));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->body, "after");
}

TEST(HttpClient, CutBodyIsAnErrorAfterTheBytesThatCame) {
  auto server = start_server();
  Client client;
  const std::string body = pattern(100);

  server->enqueue(Reply{.body = body, .cut_after = 40});
  // send has no way to hand over part of a body, so the 40 bytes that came are given up and the
  // call fails.
  auto whole = client.send(get(server->url()));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, ErrorKind::other);
  EXPECT_EQ(whole.error().status, 200);
  EXPECT_FALSE(whole.error().message.empty());

  server->enqueue(Reply{.body = body, .cut_after = 40});
  // Opening succeeds because the head is intact; the cut shows only while reading.
  auto stream = client.open(get(server->url()));
  ASSERT_TRUE(stream) << stream.error().message;
  std::string got;
  // Smaller than the 40 bytes that arrive, so at least three reads are needed before the error.
  char buf[16];
  std::optional<Error> error;
  for (;;) {
    auto n = stream->read(buf);
    if (!n) {
      error = n.error();
      break;
    }
    // Zero means a proper end. Reaching it here would leave `error` unset and fail the check after
    // the loop, so a cut body cannot pass for a complete one.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, body.substr(0, 40));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::other);
}

TEST(HttpClient, ConnectionThatGetsNoAnswer) {
  auto server = start_server();
  server->enqueue(Reply{.drop = true});
  auto resp = Client().send(get(server->url()));
  ASSERT_FALSE(resp);
  // The connection was made and then closed, so this is not ErrorKind::connect, which is kept for
  // a server that cannot be reached. With no head there is no status.
  EXPECT_EQ(resp.error().kind, ErrorKind::other);
  EXPECT_EQ(resp.error().status, 0);
}

TEST(HttpClient, RefusedConnection) {
  std::string url;
  {
    // The server is destroyed at the end of this block. Its URL stays behind and names a port on
    // which it no longer listens.
    auto server = start_server();
    url = server->url("/gone");
  }
  auto resp = Client().send(get(url));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, ErrorKind::connect) << resp.error().message;
  EXPECT_EQ(resp.error().status, 0);
}

TEST(HttpClient, LoopbackIgnoresTheEnvironmentProxy) {
  auto server = start_server([](const RecordedRequest&) { return Reply{.body = "direct"}; });
  // A proxy nobody listens on: going through it would fail.
  std::string proxy;
  {
    // Started and stopped to obtain an address that refuses connections.
    auto dead = start_server();
    proxy = dead->url();
  }
  ::setenv("http_proxy", proxy.c_str(), 1);
  // The client is both built and used while the variable is set, so the test holds whichever of
  // the two steps reads the environment.
  auto resp = Client().send(get(server->url()));
  ::unsetenv("http_proxy");
  // Checked after the variable is unset: a failing ASSERT leaves the test at once and would
  // otherwise leave the proxy in place for later tests in the process.
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->body, "direct");
}

TEST(HttpClient, RangedRequests) {
  const std::string data = pattern(50);
  // The handler refers to `data`, which is declared before the server and so outlives it.
  auto server = start_server([&](const RecordedRequest& req) {
    auto range = req.header("Range");
    if (!range) return Reply{.body = data};
    std::string spec(range->substr(6));  // after "bytes="
    auto dash = spec.find('-');
    std::size_t first = std::stoul(spec.substr(0, dash));
    // An open range has nothing after the dash: for "20-" the dash is at 2 and the size is 3, so
    // the last byte is 49. For "2-4" the last byte is 4. Both ends are included, hence the + 1 in
    // the length below.
    std::size_t last = dash + 1 < spec.size() ? std::stoul(spec.substr(dash + 1)) : data.size() - 1;
    return Reply{.status = 206,
                 .headers = {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/50"}},
                 .body = data.substr(first, last - first + 1)};
  });
  Client client;
  struct Case {
    Header range;
    std::string want;
  };
  // The first range takes the final 30 bytes, the second the three bytes at 2, 3 and 4.
  for (const auto& c : {Case{range_from(20), data.substr(20)}, Case{range(2, 4), data.substr(2, 3)}}) {
    SCOPED_TRACE(c.range.value);
    Request r = get(server->url());
    r.headers = {c.range};
    auto resp = client.send(r);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 206);
    EXPECT_EQ(resp->body, c.want);
    EXPECT_EQ(server->requests().back().header("Range"), c.range.value);
  }
  EXPECT_EQ(range_from(20).value, "bytes=20-");
  EXPECT_EQ(range(2, 4).value, "bytes=2-4");
}

// Serves `data` in pieces of at most `piece` bytes.
BodySource source_over(const std::string& data, std::size_t piece) {
  // The position is shared, so copies of the callback go on from the same place instead of each
  // starting at 0. `data` is held by reference and must outlive the upload.
  auto pos = std::make_shared<std::size_t>(0);
  return [&data, piece, pos](std::span<char> buf) -> Result<std::size_t, std::string> {
    // Becomes 0 once all the data is handed out, which marks the end of the body. In pieces of
    // 777, 300,000 bytes make 386 full pieces and one of 78, given a large enough buffer.
    std::size_t n = std::min({piece, buf.size(), data.size() - *pos});
    std::copy_n(data.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

TEST(HttpClient, StreamedUploads) {
  auto server = start_server([](const RecordedRequest&) { return Reply{.status = 204}; });
  Client client;
  const std::string data = pattern(300'000);

  Request sized = get(server->url("/i/sink/x"));
  sized.method = "PUT";
  // A known size is announced as Content-Length and the body goes out unchunked.
  sized.body = StreamBody{source_over(data, 1000), data.size()};
  auto r1 = client.send(std::move(sized));
  ASSERT_TRUE(r1) << r1.error().message;
  EXPECT_EQ(r1->status, 204);
  auto got = server->requests().back();
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.header("Content-Length"), std::to_string(data.size()));
  EXPECT_FALSE(got.chunked);
  EXPECT_EQ(got.body, data);

  Request unsized = get(server->url());
  unsized.method = "POST";
  // Without a size the length cannot be announced up front, so the body must go out chunked and
  // Content-Length must be missing.
  unsized.body = StreamBody{source_over(data, 777), std::nullopt};
  auto r2 = client.send(std::move(unsized));
  ASSERT_TRUE(r2) << r2.error().message;
  got = server->requests().back();
  EXPECT_EQ(got.method, "POST");
  EXPECT_TRUE(got.chunked);
  EXPECT_FALSE(got.header("Content-Length"));
  EXPECT_EQ(got.body, data);

  // A source that fails aborts the transfer, and its own message must reach the caller unchanged.
  // The size of 10 is announced but no byte of it is delivered.
  Request failing = get(server->url());
  failing.method = "PUT";
  failing.body = StreamBody{
      [](std::span<char>) -> Result<std::size_t, std::string> { return fail(std::string("anulowano")); }, 10};
  auto r3 = client.send(std::move(failing));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().kind, ErrorKind::aborted);
  EXPECT_EQ(r3.error().message, "anulowano");
}

TEST(HttpClient, StreamedDownloads) {
  // Larger than what a stream buffers before pausing curl.
  const std::string data = pattern(3u << 20);
  auto server = start_server([&](const RecordedRequest&) {
    return Reply{.headers = {{"ETag", "\"cid\""}}, .body = data, .piece_size = 100'000};
  });
  Client client;

  auto stream = client.open(get(server->url()));
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(stream->head().status, 200);
  EXPECT_EQ(stream->head().header("etag"), "\"cid\"");
  std::string got;
  std::vector<char> buf(4096);
  // An error ends the test through ASSERT, and zero bytes ends the loop. Each read may give less
  // than the buffer holds, so just the bytes counted are appended.
  for (;;) {
    auto n = stream->read(buf);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  // Compared inside EXPECT_TRUE so that a failure prints the size, not 3 MiB of text.
  EXPECT_TRUE(got == data) << got.size();

  auto piped = client.open(get(server->url()));
  ASSERT_TRUE(piped);
  std::string sunk;
  // Returning true asks for the next piece. The total returned counts the bytes handed over.
  auto total = piped->copy_to([&](std::string_view piece) {
    sunk += piece;
    return true;
  });
  ASSERT_TRUE(total) << total.error().message;
  EXPECT_EQ(*total, data.size());
  EXPECT_TRUE(sunk == data);

  auto stopped = client.open(get(server->url()));
  ASSERT_TRUE(stopped);
  // A sink that returns false stops the copy, and that is reported as aborted, not as a short
  // success.
  auto partial = stopped->copy_to([](std::string_view) { return false; });
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind, ErrorKind::aborted);

  {  // dropped half-way: the next request must not see the rest of this answer
    auto dropped = client.open(get(server->url()));
    ASSERT_TRUE(dropped);
    // One read of at most 4096 bytes leaves nearly all of the answer pending when the stream goes
    // out of scope.
    ASSERT_TRUE(dropped->read(buf));
  }
  // The new answer differs from the old data, so leftover bytes on a reused connection would show
  // in the body.
  server->set_handler([](const RecordedRequest&) { return Reply{.body = "fresh"}; });
  auto next = client.send(get(server->url()));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body, "fresh");
}

TEST(HttpClient, ConnectionsAreKeptBetweenRequests) {
  auto server = start_server(
      [](const RecordedRequest& req) { return Reply{.body = req.target, .close = req.target == "/close"}; });
  Client client;
  // The order matters, since the checks below go by position. Requests 0 to 2 share a connection,
  // 3 and 4 share the next, and 5 has its own.
  for (const char* target : {"/a", "/b", "/close", "/c", "/client-closes", "/d"}) {
    Request r = get(server->url(target));
    if (std::string_view(target) == "/client-closes") r.headers = {{"Connection", "close"}};
    ASSERT_TRUE(client.send(r));
  }
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);
  EXPECT_EQ(reqs[2].connection, reqs[0].connection);  // the server closes after answering this one
  EXPECT_NE(reqs[3].connection, reqs[2].connection);
  EXPECT_EQ(reqs[4].connection, reqs[3].connection);  // the client asks to close after this one
  EXPECT_NE(reqs[5].connection, reqs[4].connection);
}

TEST(HttpClient, CancelStopsAWaitingRequest) {
  auto server = start_server();
  server->enqueue(Reply{.delay_before_head = 10s});
  Request r = get(server->url());
  std::atomic<int> polls{0};
  // False for the first two polls and true from the third, so the request is under way when it is
  // cancelled. The counter is atomic, so it does not matter which thread polls.
  r.cancelled = [&] { return ++polls > 2; };
  auto resp = Client().send(r);
  ASSERT_FALSE(resp);
  // The reply is held back for 10 s, so the request can end early only through the callback.
  EXPECT_EQ(resp.error().kind, ErrorKind::aborted);
}

TEST(HttpClient, ConcurrentRequestsFromManyThreads) {
  auto server = start_server([](const RecordedRequest& req) {
    return Reply{.headers = {{"X-Target", req.target}}, .body = "body of " + req.target};
  });
  // Twice as many threads as the pool size, so the threads compete for what the pool holds.
  Client client({.pool_size = 4});
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = client.send(get(server->url(target)));
        // Each target is unique, so an answer handed to the wrong thread fails the body or header
        // comparison and is not counted.
        if (resp && resp->status == 200 && resp->body == "body of " + target && resp->header("x-target") == target) {
          ++good;
        }
      }
    });
  }
  // Joined before the counter is read, and before the client and server that the threads use by
  // reference go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // 8 threads with 25 requests each make 200; a silently repeated request would raise the count.
  EXPECT_EQ(server->requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

// A TLS stand-in under a real name: trusted only through the CA file, reached
// only through the loopback mapping, and the name is still checked.
TEST(HttpClient, TrustsTheGivenCaFileAndMapsNamedHostsToLoopback) {
  auto server = HttpServer::start_tls({"jobs.tasks.test"}, [](const RecordedRequest& r) {
    return Reply{.status = 200, .body = "hello " + r.target};
  });
  ASSERT_TRUE(server) << server.error();
  // An array, not a pointer to a literal, because mkdtemp writes the final name over the X
  // characters.
  char dir_template[] = "/tmp/quelvo-ca-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string ca = std::string(dir_template) + "/ca.pem";
  {
    std::FILE* f = std::fopen(ca.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs((*server)->certificate_pem().c_str(), f);
    // Closing flushes the certificate to disk before a client is given the path.
    std::fclose(f);
  }
  const std::string url = (*server)->url("/x");
  EXPECT_TRUE(url.starts_with("https://jobs.tasks.test:")) << url;

  ClientOptions trusted;
  trusted.ca_file = ca;
  // The URL keeps the real name, so the certificate is checked against that name even though the
  // connection goes to loopback.
  trusted.loopback_hosts = {"jobs.tasks.test"};
  auto ok = Client(trusted).send(get(url));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello /x");

  ClientOptions system_store;  // the throwaway certificate is not in the system's store
  system_store.loopback_hosts = {"jobs.tasks.test"};
  auto untrusted = Client(system_store).send(get(url));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ErrorKind::tls);

  ClientOptions unmapped;  // the name does not resolve without the mapping
  unmapped.ca_file = ca;
  EXPECT_FALSE(Client(unmapped).send(get(url)));

  // Another name mapped to the same server fails the certificate's name check.
  ClientOptions other_name = trusted;
  // Copied from `trusted`, so the CA file still applies and the name is the one thing that
  // differs.
  other_name.loopback_hosts = {"other.tasks.test"};
  std::string other_url = url;
  // Replaces the five characters of "jobs." and keeps the port and path, so the request still
  // reaches the same server.
  other_url.replace(other_url.find("jobs."), 5, "other.");
  auto mismatch = Client(other_name).send(get(other_url));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, ErrorKind::tls);
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(ca.c_str());
  ::rmdir(dir_template);
}

}  // namespace
}  // namespace quelvo::http
