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
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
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
#include <regex>
#include <sstream>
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
  pid_t pid() const { return pid_; }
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

// How long a test waits for what the sidecar does, far above anything it
// should take even at its lowered priority with every processor busy; only
// a sidecar that never answers meets it.
constexpr int kPatienceSeconds = 900;
bool patient_until(std::chrono::steady_clock::time_point started) {
  return std::chrono::steady_clock::now() - started < std::chrono::seconds(kPatienceSeconds);
}

// Bounds every read on `fd`, far above anything the sidecar should take.
void bound_reads(int fd, int seconds = kPatienceSeconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A connection to the sidecar on `port` that has sent as much of `line` as
// the sidecar took before it closed the connection.
int connect_and_send(int port, std::string_view line) {
  const int fd = connect_to(port);
  bound_reads(fd);
  while (!line.empty()) {
    const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd;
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

// A connection to the sidecar whose connect, writes and reads each give up
// after `seconds`; -1 when the connect did not succeed.
int connect_bounded(int port, int seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds the connect too
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs the calling thread, and the threads and programs it starts from now
// on, in a network namespace of its own with loopback up, where the system
// allows it; the thread returns to its first namespace on destruction.
class OwnNetwork {
 public:
  OwnNetwork() {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    active_ = true;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    EXPECT_EQ(::ioctl(s, SIOCGIFFLAGS, &r), 0) << std::strerror(errno);
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    EXPECT_EQ(::ioctl(s, SIOCSIFFLAGS, &r), 0) << std::strerror(errno);
    ::close(s);
  }
  ~OwnNetwork() {
    if (active_) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    if (home_ >= 0) ::close(home_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;
  bool active() const { return active_; }
  // Connection attempts this namespace's listeners dropped because their
  // queue of connections waiting to be accepted was full.
  static long listen_overflows() {
    std::ifstream f("/proc/thread-self/net/netstat");
    std::string names, values;
    while (std::getline(f, names) && std::getline(f, values)) {
      if (!names.starts_with("TcpExt:")) continue;
      std::istringstream n(names), v(values);
      std::string name, value;
      while (n >> name && v >> value) {
        if (name == "ListenOverflows") return std::stol(value);
      }
    }
    return -1;
  }

 private:
  int home_ = -1;
  bool active_ = false;
};

// 200 local callers without the token (silent, trickling, stuck half way
// through a line, or sending a wrong one) who reconnect as fast as they can
// never keep a caller with the token from being answered, nor have its
// connection attempts dropped (they once were, while the listen queue
// overflowed, and were answered seconds late). The slowest answer is
// recorded, not bounded.
TEST_F(RunningSidecar, CallersWithoutTheTokenCannotStarveIt) {
  // Alone in its network, the listen queue's overflows are the sidecar's own.
  const OwnNetwork network;
  start({"--line-timeout-ms", "1000"});
  std::atomic<bool> stop{false};
  std::atomic<int> drops{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 200; ++i) {
    callers.emplace_back([&, i] {
      // Their load on this machine is not what is tested: the caller with the
      // token is never kept off the processor by 200 threads of this test.
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      const std::string partial = R"({"token":"launch-Token_1","op":{"kind":"sta)";
      const std::string wrong = op(R"({"kind":"status"})", "launch-Token_2") + "\n";
      while (!stop) {
        const int fd = connect_bounded(port, 30);
        if (fd < 0) continue;
        if (i % 4 == 2) ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
        if (i % 4 == 3) ::send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL);
        // Trickles a line that never ends; stops once the sidecar drops it.
        for (std::size_t sent = 0; !stop; ++sent) {
          pollfd p{fd, POLLIN | POLLRDHUP, 0};
          if (::poll(&p, 1, 50) != 0) break;
          if (i % 4 == 1 && ::send(fd, sent == 0 ? "{" : " ", 1, MSG_NOSIGNAL) != 1) break;
        }
        if (!stop) ++drops;
        ::close(fd);
      }
    });
  }
  // Enough requests to span several rounds of drops and time-outs.
  int answered = 0;
  std::vector<std::string> other;
  std::chrono::steady_clock::duration slowest{};
  for (int r = 0; r < 40; ++r) {
    const auto asked = std::chrono::steady_clock::now();
    const int fd = connect_bounded(port, 60);
    if (fd < 0) {
      other.push_back("(no connection within 60 s)");
      continue;
    }
    const std::string l = op(r % 4 == 3 ? R"({"kind":"generate","request_id":"t","model_id":"llama","prompt":"x",)"
                                          R"("max_tokens":3})"
                                        : R"({"kind":"status"})") +
                          "\n";
    ASSERT_EQ(::send(fd, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
    errno = 0;
    const auto frames = read_frames(fd);
    if (frames.size() == 1 && frames[0].starts_with(R"({"type":"result",)")) {
      ++answered;
    } else if (!frames.empty()) {
      other.push_back(frames[0]);
    } else {
      other.push_back(errno == EAGAIN ? "(no answer within 60 s)" : "(closed without an answer)");
    }
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
  }
  const int dropped = drops.load();
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 40);
  EXPECT_THAT(other, ::testing::IsEmpty());
  EXPECT_GT(dropped, 200);  // the callers were dropped and came back
  // No caller's connection attempt was dropped before the sidecar saw it.
  if (network.active()) {
    EXPECT_EQ(OwnNetwork::listen_overflows(), 0);
  }
  RecordProperty("slowest_answer_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

// The sidecar's peak resident memory, in KiB.
long peak_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (f >> key) {
    if (key == "VmHWM:") {
      f >> value;
      return value;
    }
    f.ignore(1 << 20, '\n');
  }
  return -1;
}

// Callers without the token cost one pass over their lines, however large
// and however many come at once: 64 lines of 4 MiB each, with the token last
// as the client library writes it and an operation of a million strings
// (once some 150 MB and seconds of parsing each), barely raise the sidecar's
// peak memory. Their refusals reach standard output as a few counted lines,
// not one line each.
TEST_F(RunningSidecar, CallersWithoutTheTokenCostLittle) {
  // The line time is not what is tested: at its lowered priority on a busy
  // machine the sidecar may take longer than the usual 5 s over a line it
  // waited to read, and a dropped line is never refused.
  start({"--line-timeout-ms", "600000"});
  const long before = peak_kib(sidecar->pid());
  ASSERT_GT(before, 0);
  std::string docs;
  const std::string head = R"({"op":{"kind":"rerank","request_id":"x","model_id":"rerank","query":"q","documents":[)";
  const std::string tail = R"("a"]},"token":"launch-Token_2"})";
  while (head.size() + docs.size() + tail.size() + 5 < 4'194'304) docs += R"("a",)";
  const std::string big = head + docs + tail + "\n";
  const std::string small = op(R"({"kind":"status"})", "launch-Token_2") + "\n";
  const std::string refused = R"({"type":"error","error":"EAUTH: this endpoint requires the launch token"})";

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 64; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      const int fd = connect_and_send(port, big);
      std::string first = first_line(fd);
      ::close(fd);
      return first;
    }));
  }
  // Each large line waits for one of the few places, and is refused.
  for (auto& a : answers) EXPECT_EQ(a.get(), refused);
  const int refusals = 64 + 300;
  const long grown_kib = peak_kib(sidecar->pid()) - before;
  // Eight lines past their first 64 KiB are held at a time, not all 64.
  // Under the address sanitizer freed lines stay in its quarantine, so the
  // peak says nothing there.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(grown_kib, 128 * 1024) << "the peak grew by " << grown_kib / 1024 << " MiB";
#endif
  RecordProperty("peak_growth_kib", static_cast<int>(grown_kib));
  for (int i = 0; i < 300; ++i) EXPECT_EQ(ask(port, small.substr(0, small.size() - 1)), std::vector<std::string>{refused});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Every refusal is counted, in far fewer lines than refusals.
  const std::regex plain("SIDECAR_DENIED peer=127\\.0\\.0\\.1:[0-9]+");
  const std::regex counted("SIDECAR_DENIED peer=127\\.0\\.0\\.1:[0-9]+ repeated=([0-9]+) interval_ms=1000");
  int told = 0, lines = 0;
  while (told < refusals) {
    const std::string l = sidecar->line();
    ASSERT_FALSE(l.empty()) << "only " << told << " refusals were told";
    std::smatch m;
    if (std::regex_match(l, m, counted)) {
      told += std::stoi(m[1]);
    } else {
      ASSERT_TRUE(std::regex_match(l, plain)) << l;
      ++told;
    }
    ++lines;
  }
  EXPECT_EQ(told, refusals);
  // At most one line as a quiet second ends and one with the count a second.
  EXPECT_LE(lines, 2 * (static_cast<int>(seconds) + 2)) << lines << " lines in " << seconds << " s";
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
    bound_reads(fd);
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
  for (const auto asked = std::chrono::steady_clock::now(); !busy && patient_until(asked);) {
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
  for (const auto asked = std::chrono::steady_clock::now(); !served && patient_until(asked);) {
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
      for (const auto asked = std::chrono::steady_clock::now(); patient_until(asked);) {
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

// A rerank of many documents (minutes of work for the test model) stops when
// it is cancelled, when its client leaves and at its deadline, and the
// engine serves the next request at once; so does an embedding waiting
// behind it. Each answer says how far the rerank got.
TEST_F(RunningSidecar, RerankAndEmbedStopOnCancelDepartureAndDeadline) {
  start({});
  for (const char* m : {"rerank", "bert"}) {
    ASSERT_EQ(ask(port, op(std::string(R"({"kind":"load","model_id":")") + m + "\"}")),
              std::vector<std::string>{std::string(R"({"type":"result","value":{"loaded":")") + m + "\"}}"});
  }
  std::string docs;
  for (int i = 0; i < 30'000; ++i) docs += (i ? ",\"" : "\"") + std::string("paris is nice ") + std::to_string(i) + "\"";
  const auto big_rerank = [&](const std::string& id) {
    return op(R"({"kind":"rerank","request_id":")" + id +
              R"(","model_id":"rerank","query":"capital of france","documents":[)" + docs + "]}") +
           "\n";
  };
  const auto send_request = [&](const std::string& line) { return connect_and_send(port, line); };
  // Cancels `id` until the cancel finds it running.
  const auto cancel_when_running = [&](const std::string& id, const std::string& found) {
    for (int attempt = 0; attempt < 3000; ++attempt) {
      if (ask(port, op(R"({"kind":"cancel","request_id":")" + id + "\"}")) ==
          std::vector<std::string>{R"({"type":"result","value":{"cancelled":)" + found + "}}"}) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  const std::string small_rerank =
      op(R"({"kind":"rerank","request_id":"s","model_id":"rerank","query":"q","documents":["a","b","c"]})");
  const auto engine_free = [&] {
    const auto answer = ask(port, small_rerank);
    return answer.size() == 1 && answer[0].starts_with(R"({"type":"result","value":{"backend":)");
  };
  const std::regex stopped_after(
      R"(\{"type":"error","error":"(ECANCELLED: the rerank was cancelled|EDEADLINE: the rerank ran past the caller's deadline) after ([0-9]+) of 30000 documents; no scores are answered"\})");
  const auto scored = [&](const std::string& frame, const std::string& kind) {
    std::smatch m;
    if (!std::regex_match(frame, m, stopped_after) || !m[1].str().starts_with(kind)) return -1;
    return std::stoi(m[2]);
  };

  // Cancelled by id, and by "*", which now counts it.
  for (const std::string id : {"by-id", "*"}) {
    SCOPED_TRACE(id);
    const int fd = send_request(big_rerank("rr"));
    std::this_thread::sleep_for(500ms);  // not needed for the outcome; lets it score a few first
    ASSERT_TRUE(cancel_when_running(id == "*" ? "*" : "rr", id == "*" ? "1" : R"("rr")"));
    const auto cancelled_at = std::chrono::steady_clock::now();
    const std::string answer = first_line(fd);
    const auto latency = std::chrono::steady_clock::now() - cancelled_at;
    ::close(fd);
    EXPECT_GE(scored(answer, "ECANCELLED"), 0) << answer;
    EXPECT_TRUE(engine_free());
    RecordProperty("rerank_cancel_latency_ms_" + std::string(id == "*" ? "all" : "id"),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
  }

  // An embedding waiting behind a rerank is cancelled while it waits, then
  // the rerank behind which it waited.
  {
    const int rerank_fd = send_request(big_rerank("rr"));
    std::this_thread::sleep_for(200ms);  // not needed for the outcome; lets the rerank take the engine first
    const int embed_fd = send_request(op(R"({"kind":"embed","request_id":"em","model_id":"bert","text":"the cat"})") + "\n");
    ASSERT_TRUE(cancel_when_running("em", R"("em")"));
    const std::string embed_answer = first_line(embed_fd);
    EXPECT_THAT(embed_answer, ::testing::AnyOf(HasSubstr("ECANCELLED: the embedding was cancelled"),
                                               StartsWith(R"({"type":"result",)")));
    ASSERT_TRUE(cancel_when_running("rr", R"("rr")"));
    EXPECT_GE(scored(first_line(rerank_fd), "ECANCELLED"), 0);
    ::close(embed_fd);
    ::close(rerank_fd);
    EXPECT_TRUE(engine_free());
  }

  // Its client leaves: by a close, or by a reset.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    const int fd = send_request(big_rerank("left"));
    std::this_thread::sleep_for(500ms);  // not needed for the outcome; lets it score a few first
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    EXPECT_TRUE(engine_free());
    EXPECT_EQ(ask(port, op(R"({"kind":"cancel","request_id":"left"})")),
              std::vector<std::string>{R"({"type":"result","value":{"already_done":true,"cancelled":"left"}})"});
  }
  {
    std::string err = stderr_text();
    int told = 0;
    for (auto at = err.find("SIDECAR_INFO rerank cancelled: its client went away"); at != std::string::npos;
         at = err.find("SIDECAR_INFO rerank cancelled: its client went away", at + 1)) {
      ++told;
    }
    EXPECT_EQ(told, 2);
  }

  // Left alone, it stops at its deadline.
  const int fd = send_request(big_rerank("slow"));
  const std::string answer = first_line(fd);
  ::close(fd);
  const int done = scored(answer, "EDEADLINE");
  EXPECT_GE(done, 0) << answer;
  EXPECT_LT(done, 30'000);
  EXPECT_TRUE(engine_free());
}

// A client that shuts only its sending side after its request line still
// reads the whole answer, streamed or not; one that then closes or resets its
// connection while its stream runs has the generation cancelled.
TEST_F(RunningSidecar, AHalfClosedClientGetsItsWholeAnswer) {
  start({"--n-ctx", "4096"});
  const auto half_closed = [&](const std::string& line) {
    const int fd = connect_to(port);
    bound_reads(fd);
    const std::string l = line + "\n";
    EXPECT_EQ(::send(fd, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
    EXPECT_EQ(::shutdown(fd, SHUT_WR), 0);
    return fd;
  };
  struct Case {
    const char* name;
    std::string line;
    const char* last;
    std::size_t frames;  // 0: more than one
  };
  const Case cases[] = {
      {"streamed generate",
       op(R"({"kind":"generate","request_id":"h1","model_id":"llama","prompt":"x","max_tokens":300,"stream":true,)"
          R"("grammar":"root ::= \"x\"{200}"})"),
       R"("cancelled":false,"decode_calls":)", 0},
      {"generate",
       op(R"({"kind":"generate","request_id":"h2","model_id":"llama","prompt":"x","max_tokens":300,)"
          R"("grammar":"root ::= \"x\"{200}"})"),
       R"("stop_reason":"eog","text":"xxxxxxxxxx)", 1},
      {"embed", op(R"({"kind":"embed","request_id":"h3","model_id":"bert","text":"the cat sat"})"),
       R"("dimensions":64,)", 1},
      {"rerank", op(R"({"kind":"rerank","request_id":"h4","model_id":"rerank","query":"q","documents":["a","b"]})"),
       R"("scores":[{"index":)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = read_frames(half_closed(c.line));
    ASSERT_FALSE(frames.empty());
    if (c.frames == 0) {
      EXPECT_GT(frames.size(), 100u);
      EXPECT_EQ(frames.front(), R"({"type":"delta","text":"x"})");
    } else {
      EXPECT_EQ(frames.size(), c.frames);
    }
    EXPECT_THAT(frames.back(), HasSubstr(c.last));
  }
  EXPECT_THAT(stderr_text(), ::testing::Not(HasSubstr("cancelled: its client went away")));

  // It leaves after all, in mid-stream: the generation is cancelled.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    const int fd = half_closed(op(R"({"kind":"generate","request_id":"gone","model_id":"llama","prompt":"x",)"
                                  R"("max_tokens":4000,"stream":true,"grammar":"root ::= \"x\" root"})"));
    ASSERT_THAT(first_line(fd), StartsWith(R"({"type":"delta",)"));
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    const int expected = reset ? 2 : 1;
    int told = 0;
    for (const auto left = std::chrono::steady_clock::now(); told < expected && patient_until(left);) {
      const std::string err = stderr_text();
      told = 0;
      for (auto at = err.find("SIDECAR_INFO generate cancelled: its client went away"); at != std::string::npos;
           at = err.find("SIDECAR_INFO generate cancelled: its client went away", at + 1)) {
        ++told;
      }
      if (told < expected) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(told, expected) << "the stream of a client that left still runs";
  }
}

}  // namespace
