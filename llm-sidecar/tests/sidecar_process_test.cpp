// Starts the real program and speaks its protocol over TCP, as the launcher
// and the inference client do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Sidecar {
 public:
  Sidecar(const std::vector<std::string>& args, const std::string& stdin_text, bool close_stdin,
          const fs::path& stderr_file) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all{QUELVO_SIDECAR_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, QUELVO_SIDECAR_BIN, &fa, nullptr, argv.data(), environ);
    EXPECT_EQ(spawned, 0) << std::strerror(spawned);
    if (spawned != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (!stdin_text.empty() && pid_ > 0) {
      EXPECT_EQ(::write(stdin_, stdin_text.data(), stdin_text.size()), static_cast<ssize_t>(stdin_text.size()))
          << std::strerror(errno);
    }
    if (close_stdin) close_stdin_now();
  }
  ~Sidecar() {
    close_stdin_now();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }
  void close_stdin_now() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The next stdout line, or "" at the end (waits at most 60 s).
  std::string line() {
    for (;;) {
      if (auto lf = buf_.find('\n'); lf != std::string::npos) {
        std::string l = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return l;
      }
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return "";
      char b[4096];
      const ssize_t n = ::read(stdout_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  int wait_exit() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buf_;
};

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads frame lines until the connection closes, calling `on_line` for each.
std::vector<std::string> read_frames(int fd, const std::function<void(const std::string&)>& on_line = {}) {
  std::vector<std::string> lines;
  std::string buf;
  char b[65536];
  ssize_t n;
  while ((n = ::recv(fd, b, sizeof b, 0)) > 0) {
    buf.append(b, static_cast<std::size_t>(n));
    for (auto lf = buf.find('\n'); lf != std::string::npos; lf = buf.find('\n')) {
      lines.push_back(buf.substr(0, lf));
      buf.erase(0, lf + 1);
      if (on_line) on_line(lines.back());
    }
  }
  ::close(fd);
  return lines;
}

std::vector<std::string> ask(int port, const std::string& line,
                             const std::function<void(const std::string&)>& on_line = {}) {
  const int fd = connect_to(port);
  const std::string l = line + "\n";
  EXPECT_EQ(::send(fd, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
  return read_frames(fd, on_line);
}

std::string op(const std::string& o, const std::string& token = "launch-Token_1") {
  return R"({"token":")" + token + R"(","op":)" + o + "}";
}

class SidecarProcess : public ::testing::Test {
 protected:
  // A sidecar that has already exited must fail the write to its stdin with
  // EPIPE and show up as a failed expectation, not end this process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    // A folder of this test's own: runs from other build folders share the
    // temp folder, and one removing a fixed name takes away the other's
    // stderr file, so its sidecar never starts.
    std::string tmpl = (fs::path(::testing::TempDir()) / "sidecar-proc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    dir = tmpl;
    for (const char* kind : {"llama", "bert", "rerank"}) {
      fs::create_directories(dir / "models" / kind / "r1");
      fs::copy_file(fs::path(QUELVO_SIDECAR_FIXTURES) / (std::string(kind) + ".gguf"),
                    dir / "models" / kind / "r1" / "model.gguf");
    }
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string stderr_text() {
    std::ifstream f(dir / "stderr.txt");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path dir;
};

TEST_F(SidecarProcess, TokenRefusals) {
  struct Case {
    std::string input;
    const char* line;
  };
  const Case cases[] = {
      {"", "SIDECAR_NO_TOKEN no launch token on stdin: the sidecar and the bundle host are each handed one line by "
           "whoever launched them"},
      {"a.b\n", "SIDECAR_NO_TOKEN launch token is not [0-9a-zA-Z_-]{1,512}"},
      {std::string(513, 'a') + "\n", "SIDECAR_NO_TOKEN launch token is not [0-9a-zA-Z_-]{1,512}"},
  };
  for (const auto& c : cases) {
    Sidecar s({"--models-dir", dir.string()}, c.input, true, dir / "stderr.txt");
    EXPECT_THAT(s.line(), StartsWith("SIDECAR_START pid="));
    EXPECT_EQ(s.line(), c.line);
    EXPECT_EQ(s.wait_exit(), 2);
    // No back end was touched.
    EXPECT_THAT(stderr_text(), ::testing::Not(HasSubstr("SIDECAR_DEVICE")));
  }
}

TEST_F(SidecarProcess, StdinClosedRightAfterTheToken) {
  Sidecar s({"--models-dir", dir.string(), "--port", "70000"}, "  tok  \r\n", true, dir / "stderr.txt");
  EXPECT_THAT(s.line(), StartsWith("SIDECAR_START pid="));
  EXPECT_EQ(s.line(), "SIDECAR_BACKEND CPU gpu_layers=0 n_ubatch=128 n_ctx=12288 llama=true gpus=none");
  EXPECT_THAT(s.line(), ::testing::MatchesRegex("SIDECAR_LISTENING 127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ(s.line(), "SIDECAR_PARENT_GONE");
  EXPECT_EQ(s.wait_exit(), 0);
  const std::string err = stderr_text();
  EXPECT_THAT(err, StartsWith("SIDECAR_INFO priority: process at below-normal CPU priority; model pre-reads run in "
                              "thread background mode (very low I/O, low memory priority)\n"));
  EXPECT_THAT(err, HasSubstr("SIDECAR_DEVICE [0] "));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("SIDECAR_WARN port")));
}

TEST_F(SidecarProcess, ServesTheProtocolEndToEnd) {
  Sidecar s({"--models-dir", (dir / "models").string(), "--port", "0", "--n-ctx", "2048"}, "launch-Token_1\n", false,
            dir / "stderr.txt");
  ASSERT_THAT(s.line(), StartsWith("SIDECAR_START pid="));
  ASSERT_THAT(s.line(), StartsWith("SIDECAR_BACKEND "));
  const std::string listening = s.line();
  ASSERT_THAT(listening, StartsWith("SIDECAR_LISTENING 127.0.0.1:"));
  const int port = std::stoi(listening.substr(listening.rfind(':') + 1));

  auto status = ask(port, op(R"({"kind":"status"})"));
  ASSERT_EQ(status.size(), 1u);
  EXPECT_THAT(status[0], StartsWith(R"({"type":"result","value":{"backend":"CPU","devices":[{"free_bytes":)"));
  EXPECT_THAT(status[0], HasSubstr(R"("llama":true,"n_ctx":2048,"n_ubatch":128,"resident":[]}})"));

  EXPECT_EQ(ask(port, op(R"({"kind":"load","model_id":"llama"})")),
            std::vector<std::string>{R"({"type":"result","value":{"loaded":"llama"}})"});

  // Streamed: deltas, then one result whose text is the deltas joined.
  auto streamed = ask(port, op(R"({"kind":"generate","request_id":"s1","model_id":"llama","prompt":"hello",)"
                               R"("max_tokens":6,"stream":true,"grammar":"root ::= \"abc\""})"));
  ASSERT_GE(streamed.size(), 2u);
  EXPECT_EQ(streamed.front(), R"({"type":"delta","text":"a"})");
  EXPECT_THAT(streamed.back(), StartsWith(R"({"type":"result","value":{"backend":"CPU","cancelled":false,)"));
  EXPECT_THAT(streamed.back(), HasSubstr(R"("stop_reason":"eog","text":"abc",)"));

  auto plain = ask(port, op(R"({"kind":"generate","request_id":"p1","model_id":"llama","prompt":"hello","max_tokens":4})"));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_THAT(plain[0], HasSubstr(R"("prompt_tokens":)"));

  auto schema = ask(port, op(R"({"kind":"generate","request_id":"j1","model_id":"llama","prompt":"x","max_tokens":40,)"
                             R"("schema":{"type":"object","properties":{"ok":{"type":"boolean"}}}})"));
  ASSERT_EQ(schema.size(), 1u);
  EXPECT_THAT(schema[0], ::testing::AnyOf(HasSubstr(R"("text":"{\"ok\":true}")"), HasSubstr(R"("text":"{\"ok\":false}")")));

  // Cancel in mid-stream: the grammar keeps the model going far past the cancel.
  std::promise<void> first_delta;
  bool signalled = false;
  auto long_run = std::async(std::launch::async, [&] {
    return ask(port,
               op(R"({"kind":"generate","request_id":"long","model_id":"llama","prompt":"x","max_tokens":1900,)"
                  R"("stream":true,"grammar":"root ::= \"x\"{1800}"})"),
               [&](const std::string&) {
                 if (!signalled) {
                   signalled = true;
                   first_delta.set_value();
                 }
               });
  });
  first_delta.get_future().wait();
  EXPECT_EQ(ask(port, op(R"({"kind":"cancel","request_id":"long"})")),
            std::vector<std::string>{R"({"type":"result","value":{"cancelled":"long"}})"});
  auto frames = long_run.get();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_THAT(frames.back(), HasSubstr(R"("cancelled":true)"));
  EXPECT_THAT(frames.back(), HasSubstr(R"("stop_reason":"cancelled","stopped_after_us":)"));
  EXPECT_EQ(ask(port, op(R"({"kind":"cancel","request_id":"long"})")),
            std::vector<std::string>{R"({"type":"result","value":{"already_done":true,"cancelled":"long"}})"});

  auto embed = ask(port, op(R"({"kind":"embed","request_id":"","model_id":"bert","text":"the cat sat"})"));
  ASSERT_EQ(embed.size(), 1u);
  EXPECT_THAT(embed[0], StartsWith(R"({"type":"result","value":{"backend":"CPU","dimensions":64,)"));
  auto rerank = ask(port, op(R"({"kind":"rerank","request_id":"","model_id":"rerank","query":"capital of france",)"
                             R"("documents":["paris","the dog","mat"],"top_n":2})"));
  ASSERT_EQ(rerank.size(), 1u);
  EXPECT_THAT(rerank[0], ::testing::MatchesRegex(
                             R"(\{"type":"result","value":\{"backend":"CPU","gpu_layers":0,"gpu_offload":false,)"
                             R"("scores":\[\{"index":[0-2],"score":[-0-9.e+]+\},\{"index":[0-2],"score":[-0-9.e+]+\}\],)"
                             R"("total_ms":[0-9]+\}\})"));

  EXPECT_EQ(ask(port, op(R"({"kind":"unload","model_id":"llama"})")),
            std::vector<std::string>{R"({"type":"result","value":{"unloaded":"llama"}})"});
  EXPECT_THAT(ask(port, op(R"({"kind":"status"})"))[0], HasSubstr(R"("resident":["bert","rerank"])"));

  // A wrong token: EAUTH and the denied line with the client's address.
  EXPECT_EQ(ask(port, op(R"({"kind":"status"})", "launch-Token_12")),
            std::vector<std::string>{R"({"type":"error","error":"EAUTH: this endpoint requires the launch token"})"});
  EXPECT_THAT(s.line(), ::testing::MatchesRegex("SIDECAR_DENIED peer=127\\.0\\.0\\.1:[0-9]+"));

  // 32 connections held open: the 33rd is refused.
  std::vector<int> held;
  for (int i = 0; i < 32; ++i) held.push_back(connect_to(port));
  // The accept loop takes them in order; the 33rd is refused once all 32 are in.
  std::vector<std::string> busy;
  for (int attempt = 0; attempt < 200 && busy.empty(); ++attempt) {
    auto answer = read_frames(connect_to(port));
    if (!answer.empty() && answer[0] == R"({"type":"error","error":"EBUSY: too many connections"})") busy = answer;
  }
  EXPECT_EQ(busy, std::vector<std::string>{R"({"type":"error","error":"EBUSY: too many connections"})"});
  for (int fd : held) ::close(fd);

  s.close_stdin_now();
  EXPECT_EQ(s.line(), "SIDECAR_PARENT_GONE");
  EXPECT_EQ(s.wait_exit(), 0);
  const std::string err = stderr_text();
  EXPECT_THAT(err, HasSubstr("SIDECAR_LOAD model=llama for=load size_mb=0 gap_wait_ms=0 preread=none load_ms="));
  EXPECT_THAT(err, HasSubstr("SIDECAR_INFO auto-loading bert for embed (was not resident)"));
}

// A generation that shares its request id with another is still reached by a
// cancel of that id or of "*" after the other one ended; and an object schema
// of 100,000 properties is refused for its size (it once took minutes).
TEST_F(SidecarProcess, SharedRequestIdsAndLargeSchemas) {
  Sidecar s({"--models-dir", (dir / "models").string(), "--n-ctx", "2048"}, "launch-Token_1\n", false,
            dir / "stderr.txt");
  ASSERT_THAT(s.line(), StartsWith("SIDECAR_START pid="));
  ASSERT_THAT(s.line(), StartsWith("SIDECAR_BACKEND "));
  const std::string listening = s.line();
  ASSERT_THAT(listening, StartsWith("SIDECAR_LISTENING 127.0.0.1:"));
  const int port = std::stoi(listening.substr(listening.rfind(':') + 1));

  struct Case {
    const char* cancel;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"kind":"cancel","request_id":"dup"})", R"({"type":"result","value":{"cancelled":"dup"}})"},
      {R"({"kind":"cancel","request_id":"*"})", R"({"type":"result","value":{"cancelled":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancel);
    std::promise<void> first_delta;
    bool signalled = false;
    // The grammar keeps the model going far past the cancel.
    auto long_run = std::async(std::launch::async, [&] {
      return ask(port,
                 op(R"({"kind":"generate","request_id":"dup","model_id":"llama","prompt":"x","max_tokens":1900,)"
                    R"("stream":true,"grammar":"root ::= \"x\"{1800}"})"),
                 [&](const std::string&) {
                   if (!signalled) {
                     signalled = true;
                     first_delta.set_value();
                   }
                 });
    });
    first_delta.get_future().wait();
    // A second request under the same id, refused before it reaches the model.
    EXPECT_EQ(ask(port, op(R"({"kind":"generate","request_id":"dup","model_id":"llama","prompt":"x","max_tokens":4,)"
                           R"("schema":{"type":"array"}})")),
              std::vector<std::string>{
                  R"({"type":"error","error":"ESCHEMA: unsupported JSON Schema: an \"array\" needs \"items\" — an )"
                  R"(unconstrained array would let the model emit anything"})"});
    EXPECT_EQ(ask(port, op(c.cancel)), std::vector<std::string>{c.answer});
    auto frames = long_run.get();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_THAT(frames.back(), HasSubstr(R"("stop_reason":"cancelled","stopped_after_us":)"));
  }

  // Names sharing a prefix, as generated field lists do; the line stays under
  // the 4 MiB limit.
  std::string props;
  for (int i = 0; i < 100'000; ++i) {
    props += (i == 0 ? "\"" : ",\"") + std::string("item_field_") + std::to_string(i * 7919 % 100'000) +
             R"(":{"type":"string"})";
  }
  EXPECT_EQ(ask(port, op(R"({"kind":"generate","request_id":"big","model_id":"llama","prompt":"x","max_tokens":4,)"
                         R"("schema":{"type":"object","properties":{)" +
                         props + "}}}")),
            std::vector<std::string>{R"({"type":"error","error":"ESCHEMA: unsupported JSON Schema: the grammar would )"
                                     R"(be larger than 1048576 bytes — lower \"maxItems\" or flatten the schema"})"});
}

}  // namespace
