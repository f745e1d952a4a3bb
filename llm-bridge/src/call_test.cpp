/*
 * Runs llm_bridge_call over both transports and checks the deltas passed on, the terminal frame or
 * failure, and the requests that went out. The TCP tests talk to a stub that gives a fixed list of
 * answer lines, while the channel tests hold the far ends of two pipes. Most channel tests write
 * the answer before they make the call, which works because the bytes wait in the pipe until the
 * bridge has sent its request and starts to read. Expected requests are built with request_line
 * itself, so the tests pin which requests are sent and how often, not their JSON form.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "quelvo/base/fd_lines.h"
#include "quelvo/llm_bridge/llm_bridge.h"
#include "quelvo/testing/sidecar_stub.h"

namespace quelvo::llm_bridge {
namespace {

using testing::SidecarReply;
using testing::SidecarStub;
using Kind = LlmBridgeError::Kind;

constexpr const char* kResult = R"({"type":"result","value":{"text":"done"}})";

// Keeps a copy of each delta, since the view is only good during the callback. The sink captures
// `this`, so the object must stay in place until the call returns.
struct Collected {
  std::vector<std::string> deltas;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view t) { deltas.emplace_back(t); };
  }
};

// The lines are captured by value and the request is ignored, so each request to one stub gets the
// same answer.
std::unique_ptr<SidecarStub> stub_answering(std::vector<std::string> lines, bool unterminated_last = false) {
  auto stub = SidecarStub::start([lines, unterminated_last](std::string_view) {
    return SidecarReply{.lines = lines, .unterminated_last = unterminated_last};
  });
  EXPECT_TRUE(stub) << stub.error();
  return std::move(*stub);
}

// "tok" is also the token the tests give to request_line when they compare what arrived.
LlmBridge tcp_bridge(const SidecarStub& stub) {
  return llm_bridge_new(*check_sidecar_addr(stub.endpoint()), "tok");
}

TEST(BridgeTcp, DeltasInOrderAcrossBlankLinesThenTheResult) {
  // Three lines count as blank: the empty one, the one of space, tab, U+00A0 and U+3000, and the
  // lone "\r", which goes with its line feed. The second delta has its keys in the other order and
  // ends in "\r\n".
  auto stub = stub_answering({"", R"({"type":"delta","text":"a"})", " \t\xc2\xa0\xe3\x80\x80",
                              R"({"text":"b","type":"delta"})" "\r", "\r", kResult});
  Collected got;
  auto frame = llm_bridge_call(tcp_bridge(*stub), op::Status{}, got.sink());
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(got.deltas, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::get<ResultFrame>(*frame).value, *json::parse(R"({"text":"done"})"));
  EXPECT_EQ(stub->requests(), (std::vector<std::string>{request_line("tok", op::Status{})}));
}

TEST(BridgeTcp, AnswerEndings) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool unterminated_last;
    // Deltas handed over before the ending. They count in failed calls too, as each is passed on
    // before the next line is read.
    std::size_t deltas;
    std::optional<std::string> shown;  // the failure's text; none: a terminal frame
  };
  // The columns count from 1 within the line: in {"type":"progress"} the value's opening quote is
  // the 9th character, and in {"type":"result"} the closing brace is the 17th. In the UTF-8 case
  // \xc3 opens a two-byte sequence that the quote after it cannot continue. The "\xff" after a
  // terminal frame would fail the same check if it were read.
  const Case cases[] = {
      {"closed after two deltas",
       {R"({"type":"delta","text":"a"})", R"({"type":"delta","text":"b"})"},
       false, 2,
       "inference sidecar protocol error: the sidecar closed the connection without a terminal frame"},
      {"closed without a word", {}, false, 0,
       "inference sidecar protocol error: the sidecar closed the connection without a terminal frame"},
      {"a last line without its line feed", {R"({"type":"delta","text":"a"})", kResult}, true, 1, std::nullopt},
      {"an error frame is an answer", {R"({"type":"error","error":"EMODEL: no such model"})"}, false, 0, std::nullopt},
      {"lines after the terminal frame are not read", {kResult, "not a frame", "\xff"}, false, 0, std::nullopt},
      {"a line that is not a frame", {R"({"type":"delta","text":"a"})", "{\"type\":\"progress\"}", kResult}, false, 1,
       "inference sidecar protocol error: unknown variant `progress`, expected one of `delta`, `result`, `error` at "
       "line 1 column 9"},
      {"a result without a value", {R"({"type":"result"})"}, false, 0,
       "inference sidecar protocol error: missing field `value` at line 1 column 17"},
      {"a line that is not UTF-8", {"{\"type\":\"delta\",\"text\":\"\xc3\"}"}, false, 0,
       "inference sidecar connection failed: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto stub = stub_answering(c.lines, c.unterminated_last);
    Collected got;
    auto frame = llm_bridge_call(tcp_bridge(*stub), op::Load{"m"}, got.sink());
    EXPECT_EQ(got.deltas.size(), c.deltas) << c.name;
    if (c.shown) {
      ASSERT_FALSE(frame) << c.name;
      EXPECT_EQ(frame.error().text(), *c.shown) << c.name;
    } else {
      ASSERT_TRUE(frame) << c.name << ": " << frame.error().text();
      EXPECT_FALSE(std::holds_alternative<DeltaFrame>(*frame)) << c.name;
    }
  }
}

// The code before the colon stays part of the text, and the result line behind the error frame
// plays no part.
TEST(BridgeTcp, ErrorFrameTextReturnedWhole) {
  auto stub = stub_answering({R"({"type":"error","error":"EMODEL: no such model"})", kResult});
  auto frame = llm_bridge_call(tcp_bridge(*stub), op::Load{"m"}, [](std::string_view) {});
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::get<ErrorFrame>(*frame).error, "EMODEL: no such model");
}

// The copy shares its transport with the original, but a TCP transport holds only an address, so
// two calls still make two connections.
TEST(BridgeTcp, OneConnectionPerCall) {
  auto stub = stub_answering({kResult});
  auto bridge = tcp_bridge(*stub);
  auto copy = bridge;
  GenerateRequest g;
  g.request_id = "r";
  g.model_id = "m";
  g.prompt = "p";
  g.max_tokens = 2;
  ASSERT_TRUE(llm_bridge_call(bridge, op::Status{}, [](std::string_view) {}));
  ASSERT_TRUE(llm_bridge_call(copy, g, [](std::string_view) {}));
  EXPECT_EQ(stub->connections(), 2u);
  EXPECT_EQ(stub->requests(), (std::vector<std::string>{request_line("tok", op::Status{}), request_line("tok", g)}));
}

TEST(BridgeTcp, NothingListeningIsUnreachable) {
  // A bound socket that does not listen holds the port, so a connect is refused.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 here, which lets the system pick a free one; getsockname then reads back
  // the number. `holder` is closed only after the call, so nobody else can take the port
  // meanwhile.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto addr = check_sidecar_addr("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_TRUE(addr);
  auto frame = llm_bridge_call(llm_bridge_new(*addr, "tok"), op::Status{}, [](std::string_view) {});
  ::close(holder);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind, Kind::unreachable);
  EXPECT_EQ(frame.error().text(), "inference sidecar unreachable: " + fdio::os_error(ECONNREFUSED));
}

TEST(BridgeTcp, ExceptionFromOnDeltaReachesTheCaller) {
  auto stub = stub_answering({R"({"type":"delta","text":"a"})", kResult});
  EXPECT_THROW(llm_bridge_call(tcp_bridge(*stub), op::Status{},
                               [](std::string_view) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  // The bridge holds nothing open, so the next call is a fresh one.
  EXPECT_TRUE(llm_bridge_call(tcp_bridge(*stub), op::Status{}, [](std::string_view) {}));
}

// The far end of a channel bridge: the relay's side of both pipes.
struct PipePair {
  int requests_read = -1;   // what the bridge writes arrives here
  int answers_write = -1;   // what is written here the bridge reads
  // Must stay below the two descriptors. Members are initialised in order of declaration and
  // make() fills both in; with `bridge` first, their -1 initialisers would run afterwards and wipe
  // the numbers.
  LlmBridge bridge = make();

  // Gives ans[0] and req[1] to the bridge, which closes them with its transport. The other two
  // ends belong to this struct.
  LlmBridge make() {
    int req[2], ans[2];
    EXPECT_EQ(::pipe2(req, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(ans, O_CLOEXEC), 0);
    requests_read = req[0];
    answers_write = ans[1];
    return llm_bridge_from_channel(ans[0], req[1], "tok");
  }
  ~PipePair() {
    // A test that closes an end itself sets the member to -1, so that it is not closed again here.
    if (requests_read >= 0) ::close(requests_read);
    if (answers_write >= 0) ::close(answers_write);
  }
  // Blocks if the pipe fills up, so an answer written before its call must fit in the pipe's
  // buffer.
  void answer(std::string_view lines) { ASSERT_TRUE(fdio::write_all(answers_write, lines)); }
  // Bytes waiting in the request pipe, read without blocking.
  std::string pending_requests() {
    // The bridge keeps the write end open, so a blocking read on the emptied pipe would hang;
    // non-blocking, it returns -1 and ends the loop. The bytes are consumed, so a second call
    // shows only what was sent since.
    int flags = fcntl(requests_read, F_GETFL);
    fcntl(requests_read, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(requests_read, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    fcntl(requests_read, F_SETFL, flags);
    return out;
  }
};

std::string delta_line(std::string_view text) {
  return json::write(frame_to_json(DeltaFrame{std::string(text)})) + "\n";
}
// The id is the whole value, a bare JSON string, so a test can read it back with as_string.
std::string result_line(std::string_view id) {
  return json::write(frame_to_json(ResultFrame{json::Value::from_string(std::string(id))})) + "\n";
}

// Six threads make 20 calls each over one channel, 120 requests in all, with ids such as "3-17".
// If two calls overlapped, one would collect a delta or result that carries the other's id.
TEST(BridgeChannel, ConcurrentCallsNeverInterleave) {
  PipePair pipes;
  constexpr int kThreads = 6;
  constexpr int kCalls = 20;
  // Answers each request with deltas and a result that all name its request id.
  std::thread relay([&] {
    fdio::LineReader reader(pipes.requests_read);
    std::string line;
    for (int i = 0; i < kThreads * kCalls; ++i) {
      ASSERT_EQ(reader.read_line(line), fdio::ReadStatus::line);
      auto env = json::parse(line);
      ASSERT_TRUE(env);
      // Cancel is the operation used here because its request_id gives the relay something to
      // echo.
      std::string id = env->find("op")->find("request_id")->as_string();
      pipes.answer(delta_line(id));
      // The leading line feed puts a blank line between the two deltas, which the bridge has to
      // skip under load as well.
      pipes.answer("\n" + delta_line(id));
      pipes.answer(result_line(id));
    }
  });
  std::vector<std::thread> callers;
  // The callers only count mismatches; the check itself runs on the test's thread once all have
  // been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int c = 0; c < kCalls; ++c) {
        std::string id = std::to_string(t) + "-" + std::to_string(c);
        std::vector<std::string> deltas;
        auto frame = llm_bridge_call(pipes.bridge, op::Cancel{id},
                                     [&](std::string_view d) { deltas.emplace_back(d); });
        bool mine = frame && std::holds_alternative<ResultFrame>(*frame) &&
                    std::get<ResultFrame>(*frame).value.as_string() == id &&
                    deltas == std::vector<std::string>{id, id};
        if (!mine) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  relay.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BridgeChannel, BytesPastOneAnswerWaitForTheNextCall) {
  PipePair pipes;
  // All three lines are in the pipe before the first call, so one read may take in more than the
  // first answer. The second call gets "early" and "second" only because the channel keeps its
  // reader, buffer included.
  pipes.answer(result_line("first") + delta_line("early") + result_line("second"));
  auto one = llm_bridge_call(pipes.bridge, op::Status{}, [](std::string_view) {});
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<ResultFrame>(*one).value.as_string(), "first");
  Collected got;
  auto two = llm_bridge_call(pipes.bridge, op::Status{}, got.sink());
  ASSERT_TRUE(two);
  EXPECT_EQ(std::get<ResultFrame>(*two).value.as_string(), "second");
  EXPECT_EQ(got.deltas, (std::vector<std::string>{"early"}));
  EXPECT_EQ(pipes.pending_requests(), request_line("tok", op::Status{}) + request_line("tok", op::Status{}));
}

TEST(BridgeChannel, ExceptionPoisonsTheChannelForGood) {
  PipePair pipes;
  pipes.answer(delta_line("a") + result_line("x"));
  EXPECT_THROW(llm_bridge_call(pipes.bridge, op::Status{}, [](std::string_view) { throw std::runtime_error("x"); }),
               std::runtime_error);
  // This also empties the pipe, so the last check of the test sees only what the refused calls
  // sent.
  EXPECT_EQ(pipes.pending_requests(), request_line("tok", op::Status{}));
  // Two rounds, to show that a refused call does not clear the state.
  for (int i = 0; i < 2; ++i) {
    auto frame = llm_bridge_call(pipes.bridge, op::Status{}, [](std::string_view) {});
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, Kind::connection_failed);
    EXPECT_EQ(frame.error().message, "the channel is poisoned");
  }
  // Still empty: the refusal comes before the write.
  EXPECT_EQ(pipes.pending_requests(), "");
}

TEST(BridgeChannel, AnUnreadableAnswerPoisonsTheChannel) {
  struct Case {
    const char* name;
    std::string answer;
    // Kind of the first failure only; the call after it is refused with connection_failed in both
    // cases.
    Kind kind;
  };
  const Case cases[] = {
      {"a bad frame mid-answer", delta_line("a") + "{\"type\":\"nope\"}\n" + result_line("rest"), Kind::protocol},
      {"a line that is not UTF-8", delta_line("a") + "\xff\xfe\n" + result_line("rest"), Kind::connection_failed},
  };
  for (const Case& c : cases) {
    // A new pair for each case, since a poisoned channel stays so.
    PipePair pipes;
    pipes.answer(c.answer);
    // The delta is passed on, then the second line fails and result_line("rest") stays behind.
    // Without the poisoning, the next call would return "rest" as its own result.
    auto first = llm_bridge_call(pipes.bridge, op::Status{}, [](std::string_view) {});
    ASSERT_FALSE(first) << c.name;
    EXPECT_EQ(first.error().kind, c.kind) << c.name;
    EXPECT_EQ(pipes.pending_requests(), request_line("tok", op::Status{})) << c.name;
    // The rest of that answer is never handed to the next call as its own.
    auto next = llm_bridge_call(pipes.bridge, op::Status{}, [](std::string_view) {});
    ASSERT_FALSE(next) << c.name;
    EXPECT_EQ(next.error().kind, Kind::connection_failed) << c.name;
    EXPECT_EQ(next.error().message, "the channel is poisoned") << c.name;
    EXPECT_EQ(pipes.pending_requests(), "") << c.name;
  }
}

TEST(BridgeChannel, GoneReaderIsUnreachableAndGoneWriterEndsTheCall) {
  {
    PipePair pipes;
    ::close(pipes.requests_read);
    pipes.requests_read = -1;
    auto frame = llm_bridge_call(pipes.bridge, op::Status{}, [](std::string_view) {});
    ASSERT_FALSE(frame);
    // A write to a pipe without a reader gives EPIPE, which can be seen here only if SIGPIPE does
    // not end the process first.
    EXPECT_EQ(frame.error().text(), "inference sidecar unreachable: " + fdio::os_error(EPIPE));
  }
  {
    PipePair pipes;
    pipes.answer(delta_line("a"));
    ::close(pipes.answers_write);
    // This was the only write end, so the bridge still reads the buffered delta and then meets the
    // end of the stream. That makes the failure a protocol error and not a failed read.
    pipes.answers_write = -1;
    Collected got;
    auto frame = llm_bridge_call(pipes.bridge, op::Status{}, got.sink());
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, Kind::protocol);
    EXPECT_EQ(got.deltas, (std::vector<std::string>{"a"}));
  }
}

}  // namespace
}  // namespace quelvo::llm_bridge
