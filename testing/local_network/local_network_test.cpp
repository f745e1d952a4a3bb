// The program as its users see it: started with a page port and a state
// folder, it prints one line with every address, writes the keys, answers its
// control endpoint, and ends cleanly on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quelvo/base/crypto.h"
#include "quelvo/base/http.h"
#include "quelvo/base/json.h"
#include "quelvo/platform/process/fd.h"
#include "quelvo/platform/process/spawn.h"

namespace {

namespace fs = std::filesystem;
namespace proc = quelvo::platform::process;
namespace json = quelvo::json;
namespace http = quelvo::http;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A port nobody listens on right now.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Started {
  proc::Process process;
  std::string line;    // the first line of standard output, without its end
  std::string stderr;  // what it wrote there until the line (or its end)
};

// Runs the program and reads its first line (or everything, if it ends first).
Started start(const std::vector<std::string>& args, const fs::path& work) {
  Started s;
  auto out = proc::make_pipe();
  EXPECT_TRUE(out);
  const fs::path err = work / "stderr";
  proc::SpawnRequest req;
  req.exe = QUELVO_LOCAL_NETWORK;
  req.argv = {req.exe};
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.env = proc::current_environment();
  std::FILE* e = std::fopen(err.c_str(), "w");
  req.fds = {{1, out->write.get()}, {2, ::fileno(e)}};
  auto p = proc::spawn(req);
  std::fclose(e);
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return s;
  s.process = std::move(*p);
  out->write.reset();
  std::string got;
  for (;;) {
    if (auto nl = got.find('\n'); nl != std::string::npos) {
      s.line = got.substr(0, nl);
      break;
    }
    pollfd pf{out->read.get(), POLLIN, 0};
    if (::poll(&pf, 1, 120'000) <= 0) break;
    char b[4096];
    ssize_t n = ::read(out->read.get(), b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<std::size_t>(n));
  }
  s.stderr = read_all(err);
  return s;
}

http::Response call(const std::string& method, const std::string& url, const std::string& body = {}) {
  http::Request r;
  r.method = method;
  r.url = url;
  if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
  r.body = body;
  auto got = http::Client().send(std::move(r));
  EXPECT_TRUE(got) << method << " " << url << ": " << (got ? "" : got.error().message);
  return got ? *got : http::Response{};
}

class LocalNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("quelvo-local-network-" + *quelvo::crypto::random_uuid_v4());
    fs::create_directories(work_);
  }
  void TearDown() override {
    if (net_.process.valid() && !net_.process.try_wait()) {
      (void)net_.process.signal(SIGKILL);
      (void)net_.process.wait();
    }
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(work_, ec);
  }

  // Starts it and parses the line.
  json::Value start_network() {
    page_port_ = free_port();
    net_ = start({"--page-port=" + std::to_string(page_port_), "--state-dir=" + (work_ / "state").string()}, work_);
    auto v = json::parse(net_.line);
    EXPECT_TRUE(v && v->is_object()) << net_.line << "\n" << net_.stderr;
    return v ? *v : json::Value::object();
  }
  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* f = v.find(key);
    return f && f->is_string() ? f->as_string() : "<no " + std::string(key) + ">";
  }

  fs::path work_;
  std::uint16_t page_port_ = 0;
  Started net_;
};

TEST_F(LocalNetwork, PrintsEveryAddressWritesTheKeysAndStopsCleanlyOnSigterm) {
  const json::Value line = start_network();
  const fs::path state = work_ / "state";

  // The services the build holds are at the page's origin; the channel is
  // where the app derives it from the deployment backend.
  const std::string page = "http://127.0.0.1:" + std::to_string(page_port_);
  for (const char* key : {"page", "deploymentBackend", "apiService", "authManager", "taskBroker"})
    EXPECT_EQ(text(line, key), page) << key;
  EXPECT_EQ(text(line, "deployChannel"), "ws://127.0.0.1:" + std::to_string(page_port_) + "/node/ws");
  EXPECT_THAT(text(line, "jobsServer"), StartsWith("https://jobs.local.test:"));
  for (const char* key : {"control", "storageGateway", "modelHub", "releasesHost", "updaterEndpoint"})
    EXPECT_THAT(text(line, key), StartsWith("http://127.0.0.1:")) << key;
  EXPECT_FALSE(text(line, "storageToken").empty());
  EXPECT_EQ(text(line, "stateDir"), state.string());
  const json::Value* account = line.find("account");
  ASSERT_TRUE(account && account->is_object());
  for (const char* key : {"email", "password", "pairingCode"}) EXPECT_FALSE(text(*account, key).empty()) << key;

  // The files the app is pointed at hold what the line says.
  EXPECT_EQ(text(line, "caFile"), (state / "ca.pem").string());
  EXPECT_THAT(read_all(state / "ca.pem"), HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(text(line, "bundleKey").size(), 64u);
  EXPECT_EQ(read_all(state / "bundle-key.hex"), text(line, "bundleKey") + "\n");
  EXPECT_EQ(text(line, "updaterKeyFile"), (state / "updater-key.pub").string());
  EXPECT_THAT(read_all(state / "updater-key.pub"), HasSubstr("minisign public key"));

  // The jobs server answers over TLS with the certificate in ca.pem.
  http::ClientOptions tls;
  tls.ca_file = text(line, "caFile");
  tls.loopback_hosts = {"jobs.local.test"};
  http::Request tasks;
  tasks.url = text(line, "jobsServer") + "/v1/tasks";
  tasks.headers = {{"Authorization", "Bearer " + text(line, "jobsToken")}};
  auto listed = http::Client(tls).send(tasks);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->status, 200) << listed->body;

  EXPECT_EQ(call("GET", text(line, "control") + "/health").status, 200);
  auto unknown = call("POST", text(line, "control") + "/no-such-thing", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_THAT(unknown.body, HasSubstr(R"("error":)"));

  ASSERT_TRUE(net_.process.signal(SIGTERM));
  auto status = net_.process.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, proc::ExitStatus::exited(0)) << read_all(work_ / "stderr");
}

TEST_F(LocalNetwork, RefusesWhatItCannotStart) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const std::string state = "--state-dir=" + (work_ / "state").string();
  // A page port already taken: the second network cannot have it.
  const json::Value first = start_network();
  const std::string taken = "--page-port=" + std::to_string(page_port_);
  const Case cases[] = {
      {{state}, 2, "--page-port and --state-dir are needed"},
      {{"--page-port=70000", state}, 2, "--page-port is not a port"},
      {{"--page-port=1", state, "--verbose"}, 2, "unknown argument"},
      {{taken, "--state-dir=" + (work_ / "second").string()}, 1, "page port"},
  };
  for (const auto& c : cases) {
    Started s = start(c.args, work_);
    ASSERT_TRUE(s.process.valid());
    auto status = s.process.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, proc::ExitStatus::exited(c.code)) << c.says;
    EXPECT_THAT(read_all(work_ / "stderr"), HasSubstr(c.says));
  }
}

}  // namespace
