#include "quelvo/llm_sidecar/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include "lines.h"

namespace quelvo::llm_sidecar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Warnings {
  std::vector<std::string> lines;
  LineCapture capture{[this](int, std::string_view l) { lines.emplace_back(l); }};
};

TEST(SidecarOptions, NumbersDefaultsAndWarnings) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t n_ctx;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {{"--n-ctx", "-1"}, 12288, {"SIDECAR_WARN --n-ctx is not a number, using 12288"}},
      {{"--n-ctx", "+4096"}, 4096, {}},
      {{"--n-ctx", "4294967296"}, 12288, {"SIDECAR_WARN --n-ctx is not a number, using 12288"}},
      {{"--n-ctx", "4294967295"}, 4294967295u, {}},
      {{"--n-ctx", "+"}, 12288, {"SIDECAR_WARN --n-ctx is not a number, using 12288"}},
      {{"--n-ctx", ""}, 12288, {"SIDECAR_WARN --n-ctx is not a number, using 12288"}},
      {{"--n-ctx=4096"}, 12288, {}},
      {{"--n-ctx"}, 12288, {}},
      {{"--n-ctx", "100", "--n-ctx", "200"}, 100, {}},
      {{"--models-dir", "--n-ctx", "4096"}, 4096, {}},
  };
  for (const auto& c : cases) {
    Warnings w;
    const Options o = read_options(c.args);
    EXPECT_EQ(o.n_ctx, c.n_ctx) << c.args[0];
    EXPECT_EQ(w.lines, c.warnings) << ::testing::PrintToString(c.args);
  }
  Warnings w;
  auto o = read_options({"--models-dir", "--n-ctx", "4096", "--n-ubatch"});
  EXPECT_EQ(o.models_dir, "--n-ctx");
  EXPECT_EQ(o.n_ubatch, 128u);
  EXPECT_FALSE(read_options({"--gpu-layers", "AUTO"}).gpu_layers);
  EXPECT_FALSE(read_options({"--gpu-layers", "-1"}).gpu_layers);
  EXPECT_EQ(read_options({"--gpu-layers", "20"}).gpu_layers, 20u);
  EXPECT_EQ(read_port({"--port", "70000", "--port", "5"}), 70000u);
  EXPECT_TRUE(w.lines.empty());
  EXPECT_EQ(read_port({"--port", "x"}), 0u);
  EXPECT_THAT(w.lines, ::testing::ElementsAre("SIDECAR_WARN --port is not a number, using 0"));
  w.lines.clear();
  EXPECT_EQ(read_options({}).line_timeout, 5000ms);
  EXPECT_EQ(read_options({"--line-timeout-ms", "750"}).line_timeout, 750ms);
  EXPECT_EQ(read_options({"--line-timeout-ms", "0"}).line_timeout, 5000ms);
  EXPECT_EQ(read_options({"--line-timeout-ms", "5s"}).line_timeout, 5000ms);
  EXPECT_THAT(w.lines, ::testing::ElementsAre("SIDECAR_WARN --line-timeout-ms must be at least 1, using 5000",
                                              "SIDECAR_WARN --line-timeout-ms is not a number, using 5000"));
}

TEST(SidecarToken, LaunchTokenLine) {
  const std::string no_token =
      "no launch token on stdin: the sidecar and the bundle host are each handed one line by whoever launched them";
  const std::string malformed = "launch token is not [0-9a-zA-Z_-]{1,512}";
  EXPECT_EQ(*check_launch_token("  abc_-Z9  \r\n"), "abc_-Z9");
  EXPECT_EQ(*check_launch_token("\u3000abc\n"), "abc");
  EXPECT_EQ(*check_launch_token(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(check_launch_token(std::nullopt).error(), no_token);
  EXPECT_EQ(check_launch_token(" \t\r\n").error(), no_token);
  EXPECT_EQ(check_launch_token("ab\xff\n").error(), no_token);
  EXPECT_EQ(check_launch_token(std::string(513, 'a')).error(), malformed);
  EXPECT_EQ(check_launch_token("a.b\n").error(), malformed);
  EXPECT_EQ(check_launch_token("a b\n").error(), malformed);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "tok\nrest", 8), 8);
  ::close(p[1]);
  EXPECT_EQ(read_token_line(p[0]), "tok\n");
  ::close(p[0]);
}

TEST(SidecarToken, ComparisonNeedsEqualLengthAndBytes) {
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_TRUE(tokens_equal("", ""));
  EXPECT_FALSE(tokens_equal("abc", "abcd"));
  EXPECT_FALSE(tokens_equal("abc", "ab"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  EXPECT_FALSE(tokens_equal("", "a"));
  EXPECT_FALSE(tokens_equal("a", ""));
  // Same length and a repeat of the expected token's bytes still differs.
  EXPECT_FALSE(tokens_equal("ab", "ba"));
}

TEST(SidecarBackendLine, NullEngineAndSummaries) {
  Options o;
  EXPECT_EQ(backend_line(NullEngine().status(), o),
            "SIDECAR_BACKEND none gpu_layers=0 n_ubatch=128 n_ctx=12288 llama=false gpus=none");
  SidecarStatus s;
  s.llama = true;
  s.backend = "RTX";
  s.gpu_offload = true;
  s.gpu_layers = std::optional<std::uint32_t>();
  s.devices = {{"c", "cpu", 0, 0}, {"i", "igpu", 0, 0}};
  EXPECT_EQ(backend_line(s, o), "SIDECAR_BACKEND RTX gpu_layers=all n_ubatch=128 n_ctx=12288 llama=true gpus=integrated");
  s.gpu_layers = std::optional<std::uint32_t>(20);
  EXPECT_THAT(backend_line(s, o), HasSubstr("gpu_layers=20 "));
  EXPECT_EQ(gpu_kind_summary({}), "none");
  EXPECT_EQ(gpu_kind_summary({"cpu", "igpu", "gpu"}), "discrete");
  EXPECT_EQ(gpu_kind_summary({"igpu", "accel"}), "integrated");
}

// An engine whose generate streams two pieces and then waits for its cancel
// flag (or a release), so tests can hold requests in flight.
class FakeEngine final : public Engine {
 public:
  std::string fmt() const override { return "FakeEngine"; }
  EngineResult<> load(const std::string& id, Deadline) override {
    if (id == "bad") return fail(EngineError::model("no .gguf in x"));
    return {};
  }
  EngineResult<> unload(const std::optional<std::string>&) override { return {}; }
  void cancel() override { ++engine_cancels; }
  SidecarStatus status() override { return NullEngine().status(); }
  EngineResult<GenerateResult> generate(const GenerateRequest& req, CancelFlag& flag, const DeltaSink& sink,
                                        Deadline) override {
    ++generates;
    if (req.prompt == "quick") {  // ends at once, whatever else is running
      GenerateResult r;
      r.stop_reason = "eog";
      return r;
    }
    if (req.stream) {
      sink("he");
      sink("llo");
    }
    {
      std::unique_lock lock(mu);
      ++running;
      flags.push_back(&flag);
      cv.notify_all();
      // A flag raised by the server's watch on the client comes without a
      // notify, so the wait looks again now and then.
      while (!flag.is_cancelled() && !released) cv.wait_for(lock, 5ms);
      if (flag.is_cancelled()) ++left_cancelled;
      std::erase(flags, &flag);
      --running;
    }
    GenerateResult r;
    r.text = "hello";
    r.cancelled = flag.is_cancelled();
    r.stop_reason = r.cancelled ? "cancelled" : "eog";
    return r;
  }
  EngineResult<EmbedResult> embed(const EmbedRequest&, const CancelFlag&, Deadline) override { return EmbedResult{}; }
  EngineResult<RerankResult> rerank(const RerankRequest&, const CancelFlag&, Deadline) override {
    return fail(EngineError::invalid("documents is empty"));
  }
  void wait_running(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running >= n; });
  }
  void release_all() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  void poke() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  void rearm() {
    std::lock_guard lock(mu);
    released = false;
    left_cancelled = 0;
  }
  // How many generations had their flag raised: those still waiting, and
  // those that already left because of it (since the last rearm).
  int raised() {
    std::lock_guard lock(mu);
    return left_cancelled +
           static_cast<int>(std::count_if(flags.begin(), flags.end(), [](CancelFlag* f) { return f->is_cancelled(); }));
  }

  std::atomic<int> generates{0}, engine_cancels{0};
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool released = false;
  std::vector<CancelFlag*> flags;  // of the generations waiting, guarded by mu
  int left_cancelled = 0;          // generations that ended cancelled, guarded by mu
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<FakeEngine>();
    state = std::make_shared<ServerState>();
    state->token = "secret";
    state->engine = engine;
    auto fd = bind_loopback(0);
    ASSERT_TRUE(fd);
    listen_fd = *fd;
    port = std::stoi(local_address(listen_fd)->substr(10));
    loop = std::thread([this] { accept_loop(state, listen_fd); });
  }
  void TearDown() override {
    engine->release_all();
    ::shutdown(listen_fd, SHUT_RDWR);
    loop.join();
    ::close(listen_fd);
    while (state->active.load() != 0) std::this_thread::sleep_for(1ms);
  }
  int connect_client() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  static std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }
  std::string request(const std::string& line) {
    const int fd = connect_client();
    EXPECT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    return read_all(fd);
  }
  std::string op(const std::string& op_json, const std::string& token = "secret") {
    return request(R"({"token":")" + token + R"(","op":)" + op_json + "}\n");
  }

  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<ServerState> state;
  int listen_fd = -1;
  int port = 0;
  std::thread loop;
};

TEST_F(ServerFixture, FixedAnswers) {
  Warnings w;
  EXPECT_EQ(request(" \t\r\n"), "");
  // Only JSON's white space makes a line blank; anything else is a line to refuse.
  EXPECT_EQ(request("\f\n"), "{\"type\":\"error\",\"error\":\"EPROTO: not a request frame\"}\n");
  EXPECT_EQ(request("{\"token\":\"secret\"\n"), "{\"type\":\"error\",\"error\":\"EPROTO: not a request frame\"}\n");
  // An invalid line with a wrong token is still EPROTO.
  EXPECT_EQ(request("{\"token\":\"x\"}\n"), "{\"type\":\"error\",\"error\":\"EPROTO: not a request frame\"}\n");
  EXPECT_EQ(op(R"({"kind":"status"})", "secretX"),
            "{\"type\":\"error\",\"error\":\"EAUTH: this endpoint requires the launch token\"}\n");
  EXPECT_THAT(w.lines, ::testing::ElementsAre(::testing::MatchesRegex("SIDECAR_DENIED peer=127\\.0\\.0\\.1:[0-9]+")));
  EXPECT_EQ(op(R"({"kind":"generate","request_id":"","model_id":"m","prompt":"p","max_tokens":1})"),
            "{\"type\":\"error\",\"error\":\"EINVAL: request_id is required so a cancel has something to name\"}\n");
  EXPECT_EQ(engine->generates.load(), 0);
  EXPECT_EQ(op(R"({"kind":"status"})"),
            "{\"type\":\"result\",\"value\":{\"backend\":\"none\",\"devices\":[],\"llama\":false,\"resident\":[]}}\n");
  EXPECT_EQ(op(R"({"kind":"load","model_id":"m"})"), "{\"type\":\"result\",\"value\":{\"loaded\":\"m\"}}\n");
  EXPECT_EQ(op(R"({"kind":"load","model_id":"bad"})"), "{\"type\":\"error\",\"error\":\"EMODEL: no .gguf in x\"}\n");
  EXPECT_EQ(op(R"({"kind":"unload"})"), "{\"type\":\"result\",\"value\":{\"unloaded\":null}}\n");
  EXPECT_EQ(op(R"({"kind":"unload","model_id":"m"})"), "{\"type\":\"result\",\"value\":{\"unloaded\":\"m\"}}\n");
  EXPECT_EQ(op(R"({"kind":"cancel","request_id":"*"})"), "{\"type\":\"result\",\"value\":{\"cancelled\":0}}\n");
  EXPECT_EQ(engine->engine_cancels.load(), 1);
  EXPECT_EQ(op(R"({"kind":"cancel","request_id":"x"})"),
            "{\"type\":\"result\",\"value\":{\"already_done\":true,\"cancelled\":\"x\"}}\n");
  EXPECT_EQ(op(R"({"kind":"embed","request_id":"","model_id":"m","text":"t"})").substr(0, 27),
            "{\"type\":\"result\",\"value\":{\"");
  EXPECT_EQ(op(R"({"kind":"rerank","request_id":"","model_id":"m","query":"q","documents":[]})"),
            "{\"type\":\"error\",\"error\":\"EINVAL: documents is empty\"}\n");
  // More than 4 MiB without a line feed: the first 4 MiB are parsed, cut inside the JSON.
  const std::string head = R"({"token":"secret","op":{"kind":"status","pad":")";
  EXPECT_EQ(request(head + std::string(4'194'304 - head.size() + 16, 'a')),
            "{\"type\":\"error\",\"error\":\"EPROTO: not a request frame\"}\n");
}

TEST_F(ServerFixture, CancelReachesAStreamingGeneration) {
  auto streamed = std::async(std::launch::async, [&] {
    return op(R"({"kind":"generate","request_id":"g1","model_id":"m","prompt":"p","max_tokens":5,"stream":true})");
  });
  engine->wait_running(1);
  EXPECT_EQ(op(R"({"kind":"cancel","request_id":"g1"})"), "{\"type\":\"result\",\"value\":{\"cancelled\":\"g1\"}}\n");
  engine->poke();
  const std::string answer = streamed.get();
  EXPECT_THAT(answer, ::testing::StartsWith("{\"type\":\"delta\",\"text\":\"he\"}\n{\"type\":\"delta\",\"text\":\"llo\"}\n"
                                            "{\"type\":\"result\",\"value\":{"));
  EXPECT_THAT(answer, HasSubstr("\"cancelled\":true"));
  EXPECT_EQ(engine->engine_cancels.load(), 0);
  // The entry went with its generate.
  EXPECT_EQ(op(R"({"kind":"cancel","request_id":"g1"})"),
            "{\"type\":\"result\",\"value\":{\"already_done\":true,\"cancelled\":\"g1\"}}\n");
}

// Generations that share a request id each keep their own flag: a cancel by
// that id and a cancel of "*" reach all of them, and the count says so; one of
// them ending leaves the other reachable.
TEST_F(ServerFixture, RequestsSharingAnIdAreAllCancelled) {
  const std::string gen = R"({"kind":"generate","request_id":"same","model_id":"m","prompt":"p","max_tokens":5})";
  struct Case {
    const char* name;
    const char* cancel;
    const char* answer;
  };
  const Case cases[] = {
      {"by id", R"({"kind":"cancel","request_id":"same"})", R"({"type":"result","value":{"cancelled":"same"}})"},
      {"all", R"({"kind":"cancel","request_id":"*"})", R"({"type":"result","value":{"cancelled":2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = std::async(std::launch::async, [&] { return op(gen); });
    engine->wait_running(1);
    auto second = std::async(std::launch::async, [&] { return op(gen); });
    engine->wait_running(2);
    EXPECT_EQ(op(c.cancel), std::string(c.answer) + "\n");
    EXPECT_EQ(engine->raised(), 2);
    engine->release_all();
    first.get();
    second.get();
    engine->rearm();
    EXPECT_EQ(op(R"({"kind":"cancel","request_id":"same"})"),
              "{\"type\":\"result\",\"value\":{\"already_done\":true,\"cancelled\":\"same\"}}\n");
  }

  // A later one that ends first takes only its own flag out: the earlier one
  // is still reached by the id.
  auto first = std::async(std::launch::async, [&] { return op(gen); });
  engine->wait_running(1);
  EXPECT_THAT(op(R"({"kind":"generate","request_id":"same","model_id":"m","prompt":"quick","max_tokens":5})"),
              HasSubstr("\"stop_reason\":\"eog\""));
  EXPECT_EQ(op(R"({"kind":"cancel","request_id":"same"})"), "{\"type\":\"result\",\"value\":{\"cancelled\":\"same\"}}\n");
  EXPECT_EQ(engine->raised(), 1);
  engine->release_all();
  EXPECT_THAT(first.get(), HasSubstr("\"stop_reason\":\"cancelled\""));
  EXPECT_EQ(engine->engine_cancels.load(), 1);  // only the cancel of "*" reached the engine
}

// True when the server closes `fd` without sending a byte; the wait is
// bounded far above the sidecar's time-outs so a connection left open fails
// rather than hangs.
bool closed_without_answer(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  const bool closed = n == 0 || (n < 0 && errno == ECONNRESET);
  ::close(fd);
  return closed;
}

// Silent and trickling clients are closed once their line has taken longer
// than the limit from the accept, although no single wait is long.
TEST_F(ServerFixture, TheLineMustArriveSoonAfterTheConnection) {
  state->line_time = 300ms;
  // A valid request padded to about 100 bytes: at one byte per 20 ms its line
  // feed would come some two seconds after the connection.
  const std::string line = R"({"token":"secret","op":{"kind":"status"}})" + std::string(56, ' ') + "\n";
  std::vector<int> silent, trickling;
  for (int i = 0; i < 4; ++i) silent.push_back(connect_client());
  for (int i = 0; i < 4; ++i) trickling.push_back(connect_client());
  for (char c : line) {
    for (int fd : trickling) ::send(fd, &c, 1, MSG_NOSIGNAL);  // fails once the sidecar has closed it
    std::this_thread::sleep_for(20ms);
  }
  for (int fd : silent) EXPECT_TRUE(closed_without_answer(fd));
  for (int fd : trickling) EXPECT_TRUE(closed_without_answer(fd));
  EXPECT_THAT(op(R"({"kind":"status"})"), HasSubstr("\"result\""));
}

// Connections without their line wait apart from the working slots: when
// their budget is full the oldest is closed for the newcomer, and a caller
// with the token is served all along.
TEST_F(ServerFixture, WaitingConnectionsHaveTheirOwnBudget) {
  state->line_time = 60s;  // only the budget closes them here
  std::vector<int> silent;
  for (std::size_t i = 0; i < kPendingConnections; ++i) silent.push_back(connect_client());
  while (state->pending.size() < kPendingConnections) std::this_thread::sleep_for(1ms);
  EXPECT_THAT(op(R"({"kind":"status"})"), HasSubstr("\"result\""));
  EXPECT_TRUE(closed_without_answer(silent.front()));
  EXPECT_EQ(state->pending.evictions(), 1u);
  // Twice the budget again: the newest ones stay, the rest are closed oldest
  // first, and requests are answered in between.
  std::vector<int> more;
  for (std::size_t i = 0; i < 2 * kPendingConnections; ++i) {
    more.push_back(connect_client());
    if (i % 8 == 0) {
      EXPECT_THAT(op(R"({"kind":"status"})"), HasSubstr("\"result\""));
    }
  }
  while (state->pending.size() < kPendingConnections) std::this_thread::sleep_for(1ms);
  for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(closed_without_answer(silent[i])) << i;
  // The last of them is still waiting for its line and is served once it comes.
  const std::string status = "{\"token\":\"secret\",\"op\":{\"kind\":\"status\"}}\n";
  ASSERT_EQ(::send(more.back(), status.data(), status.size(), MSG_NOSIGNAL), static_cast<ssize_t>(status.size()));
  EXPECT_THAT(read_all(more.back()), HasSubstr("\"result\""));
  more.pop_back();
  for (int fd : more) ::close(fd);
}

// Only callers with the token take one of the 32 working slots.
TEST_F(ServerFixture, TheThirtyThirdRequestIsBusy) {
  std::vector<std::future<std::string>> held;
  for (std::uint32_t i = 0; i < kMaxConnections; ++i) {
    held.push_back(std::async(std::launch::async, [this, i] {
      return op(R"({"kind":"generate","request_id":"g)" + std::to_string(i) +
                R"(","model_id":"m","prompt":"p","max_tokens":5})");
    }));
  }
  engine->wait_running(static_cast<int>(kMaxConnections));
  EXPECT_EQ(op(R"({"kind":"status"})"), "{\"type\":\"error\",\"error\":\"EBUSY: too many connections\"}\n");
  // A wrong token is still told so, without a slot.
  EXPECT_EQ(op(R"({"kind":"status"})", "nope"),
            "{\"type\":\"error\",\"error\":\"EAUTH: this endpoint requires the launch token\"}\n");
  engine->release_all();
  for (auto& h : held) EXPECT_THAT(h.get(), HasSubstr("\"stop_reason\":\"eog\""));
  while (state->active.load() != 0) std::this_thread::sleep_for(1ms);
  EXPECT_THAT(op(R"({"kind":"status"})"), HasSubstr("\"result\""));
}

// A generation whose client resets, closes or shuts down its connection is
// cancelled at once and gives its slot back; so is one whose delta cannot be
// written.
TEST_F(ServerFixture, AGenerationWhoseClientLeavesIsCancelled) {
  struct Case {
    const char* name;
    bool stream;
    std::function<void(int)> leave;
  };
  const Case cases[] = {
      {"reset", true,
       [](int fd) {
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         ::close(fd);
       }},
      {"close", true, [](int fd) { ::close(fd); }},
      {"shut down both ways", true, [](int fd) { ::shutdown(fd, SHUT_RDWR); }},
      {"close before any delta", false, [](int fd) { ::close(fd); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = engine->generates.load();
    const int fd = connect_client();
    const std::string line = std::string(R"({"token":"secret","op":{"kind":"generate","request_id":"left",)") +
                             R"("model_id":"m","prompt":"p","max_tokens":5,"stream":)" + (c.stream ? "true" : "false") +
                             "}}\n";
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    engine->wait_running(1);
    if (c.stream) {
      std::string got;
      char b[256];
      while (got.find("llo") == std::string::npos) {
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        ASSERT_GT(n, 0);
        got.append(b, static_cast<std::size_t>(n));
      }
    }
    c.leave(fd);
    // Nobody releases the engine: only the cancel ends the generation.
    while (state->active.load() != 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(engine->generates.load(), before + 1);
    EXPECT_EQ(op(R"({"kind":"cancel","request_id":"left"})"),
              "{\"type\":\"result\",\"value\":{\"already_done\":true,\"cancelled\":\"left\"}}\n");
    if (std::string(c.name) == "shut down both ways") ::close(fd);
  }

  GenerateRequest g;
  g.request_id = "w";
  g.model_id = "m";
  g.prompt = "p";
  g.max_tokens = 5;
  g.stream = true;
  int writes = 0;
  const Frame f = carry_out(*state, g, std::chrono::steady_clock::now() + 60s, [&](const Frame&) {
    ++writes;
    return false;
  });
  EXPECT_EQ(writes, 1);  // nothing more is sent to a client that is gone
  ASSERT_TRUE(std::holds_alternative<ResultFrame>(f));
  EXPECT_THAT(frame_to_line(f), HasSubstr("\"stop_reason\":\"cancelled\""));
}

}  // namespace
}  // namespace quelvo::llm_sidecar
