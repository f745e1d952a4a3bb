// The updater in the running application. The fixture program runs as the
// current version of a temporary install root; the releases-host stand-in
// offers an artifact signed with a throwaway minisign key. A rejected
// artifact leaves the program running with nothing paused; a good one is
// installed and the same process becomes the artifact's program.
//   app_updater_test <quelvo-app-fixture> <quelvo-update-probe> [work folder]   (under scripts/headless)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "quelvo/platform/process/spawn.h"
#include "quelvo/testing/http_server.h"
#include "quelvo/testing/releases_host.h"
#include "quelvo/testing/zip_writer.h"

namespace {

namespace fs = std::filesystem;
namespace proc = quelvo::platform::process;
using quelvo::testing::ReleasesHost;
using quelvo::testing::ZipWriter;

std::string g_fixture, g_probe;
// Where runs make their folders: beside the build, so the fixture program is
// hard-linked into the install root rather than copied into a small /tmp.
fs::path g_work_base;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits (60 s at most, a bound that never decides a result) for `done`.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

struct AppRun {
  fs::path work, root, out, key_file;
  std::unique_ptr<ReleasesHost> host = ReleasesHost::start().value();
  quelvo::testing::MinisignKeyPair key;
  proc::Process child;

  explicit AppRun(const std::string& name) {
    work = g_work_base / ("quelvo-updater-e2e-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    key = quelvo::testing::make_minisign_key(work / "keys").value();
    // The fixture program as version 2.1.8 of an install root (a hard link
    // keeps /proc/self/exe inside the root).
    root = work / "install";
    const auto v = root / "versions" / "2.1.8";
    fs::create_directories(v);
    std::error_code ec;
    fs::create_hard_link(g_fixture, v / "quelvo-app-ui", ec);
    if (ec) fs::copy_file(g_fixture, v / "quelvo-app-ui");
    fs::create_directory_symlink("versions/2.1.8", root / "current");
    out = work / "stdout";
  }
  ~AppRun() {
    if (child.valid() && !child.try_wait()) {
      (void)child.signal(SIGKILL);
      (void)child.wait();
    }
    std::error_code ec;
    fs::remove_all(work, ec);
  }

  void offer(const std::string& version, const std::string& zip, const quelvo::testing::MinisignKeyPair& signer) {
    const auto file = work / (version + ".zip");
    std::ofstream(file, std::ios::binary) << zip;
    auto sig = quelvo::testing::minisign_sign(signer, file).value();
    host->publish(version + ".zip", zip);
    host->enqueue_check(ReleasesHost::update_answer(version, host->artifact_url(version + ".zip"), sig));
  }

  void start(const std::vector<std::string>& extra) {
    proc::SpawnRequest req;
    req.exe = (root / "current" / "quelvo-app-ui").string();
    req.argv = {req.exe, "--updater-endpoint=" + host->endpoint_template(),
                "--updater-key-file=" + key.public_key_file.string(), "--check-updates"};
    req.argv.insert(req.argv.end(), extra.begin(), extra.end());
    req.env = proc::current_environment();
    for (const auto& [k, v] : std::map<std::string, fs::path>{{"XDG_DATA_HOME", work / "data"},
                                                                {"XDG_STATE_HOME", work / "state"},
                                                                {"XDG_CONFIG_HOME", work / "config"},
                                                                {"ProgramData", work / "pd"},
                                                                {"QUELVO_UPDATE_PROBE_REPORT", work / "report"}})
      req.env.push_back(k + "=" + v.string());
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    req.fds = {{1, fd}, {2, fd}};
    auto spawned = proc::spawn(req);
    ::close(fd);
    ASSERT_TRUE(spawned) << spawned.error().message();
    child = std::move(*spawned);
  }

  bool logged(const std::string& line) const { return read_file(out).find(line) != std::string::npos; }
  bool wait_logged(const std::string& line) {
    return eventually([&] { return logged(line) || child.try_wait().has_value(); }) && logged(line);
  }
};

// The program the artifact carries, as a whole install folder.
std::string probe_artifact() {
  ZipWriter::Options exe;
  exe.unix_mode = 0100755;
  return ZipWriter().add("quelvo-app-ui", read_file(g_probe), exe).add("icons/32x32.png", "icon").finish();
}

TEST(UpdaterInTheApplication, ARejectedArtifactPausesNothingAndThePageReachesNoUpdaterCommand) {
  AppRun run("rejected");
  auto foreign = quelvo::testing::make_minisign_key(run.work / "foreign").value();
  run.offer("2.2.0", probe_artifact(), foreign);
  // What a kill in the middle of an earlier run's unpacking left.
  const auto unfinished = run.root / "versions" / ".2.1.9.incoming";
  fs::create_directories(unfinished / "icons");
  std::ofstream(unfinished / "icons" / "32x32.png") << "half";
  run.start({"--scenario=updater", "--exit-when-ready=0"});
  EXPECT_TRUE(run.wait_logged("updater: manual check finished: SignatureRejected")) << read_file(run.out);
  EXPECT_TRUE(run.wait_logged("fixture: updater page done")) << read_file(run.out);
  for (const char* command : {"check", "download", "download_and_install", "install"})
    EXPECT_TRUE(run.logged(std::string("fixture: updater ") + command + " ok=false value=Command plugin:updater|" +
                           command + " not found"))
        << command;
  auto status = run.child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, proc::ExitStatus::exited(0));
  const std::string log = read_file(run.out);
  EXPECT_NE(log.find("updater: SIGNATURE REJECTED for 2.2.0"), std::string::npos);
  EXPECT_EQ(log.find("draining for 20s"), std::string::npos);
  EXPECT_EQ(log.find("reaping hosts"), std::string::npos);
  EXPECT_EQ(fs::read_symlink(run.root / "current"), fs::path("versions/2.1.8"));
  EXPECT_FALSE(fs::exists(run.root / "versions" / "2.2.0"));
  EXPECT_FALSE(fs::exists(unfinished)) << "cleared at the start";
  ASSERT_EQ(run.host->checks().size(), 1u);
  EXPECT_EQ(run.host->checks()[0].target, "/desktop/linux/x86_64/2.1.8");
}

TEST(UpdaterInTheApplication, AGoodArtifactIsInstalledAndTheSameProcessRunsIt) {
  AppRun run("installed");
  run.offer("2.2.0", probe_artifact(), run.key);
  run.start({});
  const pid_t pid = run.child.pid();
  const fs::path report = run.work / "report";
  ASSERT_TRUE(eventually([&] { return fs::exists(report) || run.child.try_wait().has_value(); }) && fs::exists(report))
      << read_file(run.out);
  // Read while the probe waits: the same process id, now the new version's program.
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  const std::string text = read_file(report);
  std::ofstream(report.string() + ".done") << "";
  auto status = run.child.wait();

  EXPECT_EQ(text.substr(0, text.find('\n')), "pid=" + std::to_string(pid));
  EXPECT_NE(text.find("first=yes"), std::string::npos) << text;
  EXPECT_EQ(exe, fs::canonical(run.root / "versions" / "2.2.0" / "quelvo-app-ui"));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, proc::ExitStatus::exited(0));
  EXPECT_EQ(fs::read_symlink(run.root / "current"), fs::path("versions/2.2.0"));
  EXPECT_TRUE(fs::exists(run.root / "versions" / "2.1.8" / "quelvo-app-ui"));  // kept
  const std::string log = read_file(run.out);
  for (const char* line : {"updater: 2.2.0 is available (running 2.1.8); downloading before pausing anything",
                           "updater: verified bytes in hand — draining for 20s before the swap",
                           "updater: no host is running — nothing to drain, installing now",
                           "updater: manual check finished: Installed",
                           "updater: installed from the tray — restarting (hosts are reaped on exit)"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The exit sequence ran with the drain raised: an exit for an update.
  EXPECT_NE(log.find("[v88] app exit for an update: no Stop, lease kept"), std::string::npos) << log;
  EXPECT_EQ(log.find("[v88] app close: node not running; no Stop"), std::string::npos) << log;
}

TEST(UpdaterInTheApplication, AnInstalledProgramThatCannotStartFallsBackToTheKeptVersion) {
  AppRun run("fallback");
  ZipWriter::Options exe;
  exe.unix_mode = 0100755;
  // Executable, but no program the kernel can run.
  run.offer("2.2.0", ZipWriter().add("quelvo-app-ui", "not a program\n", exe).finish(), run.key);
  run.start({});
  const pid_t pid = run.child.pid();
  ASSERT_TRUE(run.wait_logged("updater: current points back at 2.1.8; starting it")) << read_file(run.out);
  // The kept version boots again in the same process (as started at login: no options).
  ASSERT_TRUE(eventually([&] {
    const std::string log = read_file(run.out);
    const auto first = log.find("quelvo-desktop 2.1.8 (commit ");
    return first != std::string::npos && log.find("quelvo-desktop 2.1.8 (commit ", first + 1) != std::string::npos;
  })) << read_file(run.out);
  EXPECT_EQ(run.child.pid(), pid);
  EXPECT_FALSE(run.child.try_wait().has_value());
  EXPECT_EQ(fs::read_symlink(run.root / "current"), fs::path("versions/2.1.8"));
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec),
            fs::canonical(run.root / "versions" / "2.1.8" / "quelvo-app-ui"));
}

// The desktop compute view: a second window on an outside page, which finds
// no command bridge, opened once and shown again on the second call.
TEST(DesktopComputeView, OpensTheOutsidePageWithoutTheBridge) {
  AppRun run("desktop-view");
  auto page = quelvo::testing::HttpServer::start([](const quelvo::testing::RecordedRequest& r) {
    quelvo::testing::Reply reply;
    if (r.target == "/desktop") {
      reply.headers = {{"Content-Type", "text/html"}};
      reply.body =
          "<!doctype html><script>"
          "var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quelvo;"
          "fetch('/report?handler=' + (typeof h) + '&bridge=' + (typeof window.__QUELVO_BRIDGE__));"
          "</script>";
    } else {
      reply.status = 204;
    }
    return reply;
  });
  ASSERT_TRUE(page) << page.error();
  const fs::path exit_file = run.work / "exit-now";
  run.start({"--scenario=desktop-view", "--compute-url=" + (*page)->url("/desktop"),
             "--exit-when=" + exit_file.string()});
  auto reported = [&] {
    for (const auto& r : (*page)->requests())
      if (r.target.starts_with("/report")) return r.target;
    return std::string();
  };
  const bool seen = eventually([&] { return !reported().empty() || run.child.try_wait().has_value(); });
  std::ofstream(exit_file) << "";
  EXPECT_TRUE(seen && !reported().empty()) << read_file(run.out);
  EXPECT_EQ(reported(), "/report?handler=undefined&bridge=undefined");
  auto status = run.child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, proc::ExitStatus::exited(0));
  const std::string log = read_file(run.out);
  std::size_t opens = 0;
  for (auto at = log.find("fixture: desktop view open ok=true value=null"); at != std::string::npos;
       at = log.find("fixture: desktop view open ok=true value=null", at + 1))
    ++opens;
  EXPECT_EQ(opens, 2u) << log;
  // One window: the second call showed it again.
  std::size_t loads = 0;
  for (const auto& r : (*page)->requests()) loads += r.target == "/desktop";
  EXPECT_EQ(loads, 1u);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: app_updater_test <quelvo-app-fixture> <quelvo-update-probe> [work folder]\n");
    return 2;
  }
  g_fixture = fs::canonical(argv[1]).string();
  g_probe = fs::canonical(argv[2]).string();
  g_work_base = argc == 4 ? fs::path(argv[3]) : fs::temp_directory_path();
  fs::create_directories(g_work_base);
  return RUN_ALL_TESTS();
}
