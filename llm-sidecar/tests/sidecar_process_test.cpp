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
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quelvo/platform/gpu/gpu.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Sidecar {
 public:
  // `env`: the child's whole environment; this process's own when empty.
  Sidecar(const std::vector<std::string>& args, const std::string& stdin_text, bool close_stdin,
          const fs::path& stderr_file, std::vector<std::string> env = {}) {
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
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, QUELVO_SIDECAR_BIN, &fa, nullptr, argv.data(), env.empty() ? environ : envp.data());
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

// This process's environment without ggml's Vulkan device selection, plus `extra`.
std::vector<std::string> env_without_vulkan_selection(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GGML_VK_VISIBLE_DEVICES=")) out.emplace_back(*e);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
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

// The Vulkan back-end ships beside the CPU one and is loaded, but a CPU-type
// Vulkan device (Mesa's software driver) is not offered unless selected, so
// the sidecar still announces the CPU; selected, it is listed and chosen.
TEST_F(SidecarProcess, TheSoftwareVulkanDeviceOnlyWhenSelected) {
#if !QUELVO_GGML_VULKAN
  GTEST_SKIP() << "this build has no Vulkan back-end (scripts/setup could not prepare its headers)";
#else
  const std::string module = std::string(QUELVO_GGML_BACKEND_DIR) + "/libggml-vulkan.so";
  {
    Sidecar s({"--models-dir", dir.string()}, "tok\n", true, dir / "stderr.txt", env_without_vulkan_selection());
    EXPECT_THAT(s.line(), StartsWith("SIDECAR_START pid="));
    EXPECT_EQ(s.line(), "SIDECAR_BACKEND CPU gpu_layers=0 n_ubatch=128 n_ctx=12288 llama=true gpus=none");
    s.wait_exit();
    const std::string err = stderr_text();
    EXPECT_THAT(err, HasSubstr("SIDECAR_INFO loaded Vulkan backend from " + module + "\n"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("kind=gpu")));
  }
  if (quelvo::platform::gpu::enumerate_vulkan().empty()) {
    GTEST_SKIP() << "no Vulkan driver is installed (mesa-vulkan-drivers)";
  }
  Sidecar s({"--models-dir", dir.string()}, "tok\n", true, dir / "stderr.txt",
            env_without_vulkan_selection({"GGML_VK_VISIBLE_DEVICES=0"}));
  EXPECT_THAT(s.line(), StartsWith("SIDECAR_START pid="));
  EXPECT_EQ(s.line(), "SIDECAR_BACKEND Vulkan0 gpu_layers=all n_ubatch=128 n_ctx=12288 llama=true gpus=discrete");
  s.wait_exit();
  EXPECT_THAT(stderr_text(), HasSubstr("SIDECAR_DEVICE [0] Vulkan0 kind=gpu\n"));
#endif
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

  // 32 connections held open without a line take none of the working slots.
  std::vector<int> held;
  for (int i = 0; i < 32; ++i) held.push_back(connect_to(port));
  EXPECT_THAT(ask(port, op(R"({"kind":"status"})")), ::testing::ElementsAre(StartsWith(R"({"type":"result",)")));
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


using namespace std::chrono_literals;

// Bounds every read on `fd`, far above anything the sidecar should take.
void bound_reads(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The first frame line on `fd`, or "" when the connection closed (or the
// bounded read ran out) first.
std::string first_line(int fd) {
  std::string buf;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return buf;
    buf.push_back(c);
  }
  return "";
}

class RunningSidecar : public SidecarProcess {
 protected:
  void start(std::vector<std::string> extra) {
    std::vector<std::string> args{"--models-dir", (dir / "models").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sidecar = std::make_unique<Sidecar>(args, "launch-Token_1\n", false, dir / "stderr.txt");
    ASSERT_THAT(sidecar->line(), StartsWith("SIDECAR_START pid="));
    ASSERT_THAT(sidecar->line(), StartsWith("SIDECAR_BACKEND "));
    const std::string listening = sidecar->line();
    ASSERT_THAT(listening, StartsWith("SIDECAR_LISTENING 127.0.0.1:"));
    port = std::stoi(listening.substr(listening.rfind(':') + 1));
  }
  std::unique_ptr<Sidecar> sidecar;
  int port = 0;
};

// Local callers without the token (silent, trickling, or stuck half way
// through a line) who reconnect whenever they are dropped never keep a
// caller with the token from being answered.
TEST_F(RunningSidecar, CallersWithoutTheTokenCannotStarveIt) {
  start({"--line-timeout-ms", "1000"});
  std::atomic<bool> stop{false};
  std::atomic<int> drops{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 64; ++i) {
    callers.emplace_back([&, i] {
      const std::string partial = R"({"token":"launch-Token_1","op":{"kind":"sta)";
      while (!stop) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(fd);
          std::this_thread::sleep_for(10ms);
          continue;
        }
        if (i % 3 == 2) ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
        // Trickles a line that never ends; stops once the sidecar drops it.
        for (std::size_t sent = 0; !stop; ++sent) {
          pollfd p{fd, POLLIN | POLLRDHUP, 0};
          if (::poll(&p, 1, 50) != 0) break;
          if (i % 3 == 1 && ::send(fd, sent == 0 ? "{" : " ", 1, MSG_NOSIGNAL) != 1) break;
        }
        if (!stop) ++drops;
        ::close(fd);
      }
    });
  }
  // Enough requests to span several rounds of drops and time-outs.
  int answered = 0;
  std::vector<std::string> other;
  for (int r = 0; r < 40; ++r) {
    const int fd = connect_to(port);
    bound_reads(fd, 60);
    const std::string l = op(r % 4 == 3 ? R"({"kind":"generate","request_id":"t","model_id":"llama","prompt":"x",)"
                                          R"("max_tokens":3})"
                                        : R"({"kind":"status"})") +
                          "\n";
    ASSERT_EQ(::send(fd, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
    const auto frames = read_frames(fd);
    if (frames.size() == 1 && frames[0].starts_with(R"({"type":"result",)")) {
      ++answered;
    } else {
      other.push_back(frames.empty() ? "(closed without an answer)" : frames[0]);
    }
  }
  const int dropped = drops.load();
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 40);
  EXPECT_THAT(other, ::testing::IsEmpty());
  EXPECT_GT(dropped, 64);  // the callers were dropped and came back
}

// Streams whose clients went away (reset, closed, or shut down) are cancelled
// at once, whether generating or waiting for the engine, and give their slots
// back: new clients are served instead of refused.
TEST_F(RunningSidecar, StreamsWhoseClientsLeaveAreCancelled) {
  // A long context, so the generations below outlast every wait of the test.
  start({"--n-ctx", "65536"});
  const auto endless = [](const std::string& id) {
    return op(R"({"kind":"generate","request_id":")" + id +
              R"(","model_id":"llama","prompt":"x","max_tokens":65000,"stream":true,"grammar":"root ::= \"x\" root"})") +
           "\n";
  };
  const auto send_request = [&](const std::string& line) {
    const int fd = connect_to(port);
    bound_reads(fd, 120);
    EXPECT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    return fd;
  };
  const auto leave = [](int fd, int how) {
    if (how == 0) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(fd);
    } else if (how == 1) {
      ::close(fd);
    } else {
      ::shutdown(fd, SHUT_RDWR);  // the descriptor itself stays open till the end
    }
  };
  std::vector<int> half_closed;

  // A client that keeps reading holds the engine.
  const int holder = send_request(endless("holder"));
  ASSERT_THAT(first_line(holder), StartsWith(R"({"type":"delta",)"));
  std::thread drain([holder] {
    char b[65536];
    while (::recv(holder, b, sizeof b, 0) > 0) {
    }
  });
  const auto stop_holder = [&] {
    ::shutdown(holder, SHUT_RDWR);
    if (drain.joinable()) drain.join();
    ::close(holder);
  };

  // 31 streams wait for the engine behind it, filling every slot: a further
  // request is refused. A stream refused while the probe held a slot asks
  // again.
  std::vector<int> waiting(31, -1);
  for (int i = 0; i < 31; ++i) waiting[i] = send_request(endless("w" + std::to_string(i)));
  bool busy = false;
  for (int attempt = 0; attempt < 2000 && !busy; ++attempt) {
    for (int i = 0; i < 31; ++i) {
      pollfd p{waiting[i], POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {  // its answer came: EBUSY
        EXPECT_EQ(first_line(waiting[i]), R"({"type":"error","error":"EBUSY: too many connections"})");
        ::close(waiting[i]);
        waiting[i] = send_request(endless("w" + std::to_string(i)));
      }
    }
    const auto answer = ask(port, op(R"({"kind":"status"})"));
    busy = answer == std::vector<std::string>{R"({"type":"error","error":"EBUSY: too many connections"})"};
    if (!busy) std::this_thread::sleep_for(10ms);
  }
  if (!busy) stop_holder();
  ASSERT_TRUE(busy);

  // They leave; their slots come back while the holder still generates.
  for (int i = 0; i < 31; ++i) {
    leave(waiting[i], i % 3);
    if (i % 3 == 2) half_closed.push_back(waiting[i]);
  }
  bool served = false;
  for (int attempt = 0; attempt < 600 && !served; ++attempt) {
    const auto answer = ask(port, op(R"({"kind":"status"})"));
    served = !answer.empty() && answer[0].starts_with(R"({"type":"result",)");
    if (!served) std::this_thread::sleep_for(100ms);
  }
  if (!served) stop_holder();
  ASSERT_TRUE(served) << "the streams that were left still hold their slots";

  // 31 new streams queue behind the holder, then it leaves too: each new one
  // gets its first token, and leaves in turn.
  std::vector<std::future<std::string>> fresh;
  for (int i = 0; i < 31; ++i) {
    fresh.push_back(std::async(std::launch::async, [&, i] {
      std::string first;
      for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = send_request(endless("n" + std::to_string(i)));
        first = first_line(fd);
        if (first != R"({"type":"error","error":"EBUSY: too many connections"})") {
          leave(fd, i % 3 == 2 ? 1 : i % 3);
          break;
        }
        // One of those that left may still be on its way out.
        ::close(fd);
        std::this_thread::sleep_for(100ms);
      }
      return first;
    }));
  }
  std::this_thread::sleep_for(200ms);  // not needed for the outcome; lets most queue first
  stop_holder();
  for (int i = 0; i < 31; ++i) EXPECT_THAT(fresh[i].get(), StartsWith(R"({"type":"delta",)")) << i;
  for (int fd : half_closed) ::close(fd);
  EXPECT_THAT(stderr_text(), HasSubstr("SIDECAR_INFO generate cancelled: its client went away"));
}

}  // namespace
