/*
 * Starts the host process: it prepares the environment, makes sure one host at a time works on a
 * data folder, tests its confinement and then hands over to run_bundle. host_main takes the lock
 * before it opens the control pipe or runs the probes, so a duplicate host leaves without touching
 * either. The probes check that the data folder can be written and that the home folder can be
 * neither read nor written. Their results go to the status output and, if there is a data folder,
 * into a report file together with the state of lock and pipe.
 */
#include "quelvo/node_host/startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "quelvo/bundle_spec/layout.h"
#include "quelvo/node_host/control_channel.h"
#include "quelvo/node_host/options.h"
#include "quelvo/node_host/run_bundle.h"
#include "quelvo/node_host/status.h"

namespace quelvo::node_host {

namespace fs = std::filesystem;

namespace {
// The lock descriptor lives until the process ends, however it ends.
int g_lock_fd = -1;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Points the usual temporary-folder variables into the data folder, replacing values already set.
// If the folder cannot be made they stay as they were. host_main does this first, before
// run_bundle starts a thread that might read the environment.
void redirect_temp(const fs::path& data_dir) {
  std::error_code ec;
  fs::path tmp = data_dir / bundle_spec::kTmpDir;
  fs::create_directories(tmp, ec);
  if (ec) return;
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) ::setenv(name, tmp.c_str(), 1);
}

SelfTestCheck probe_data_dir() {
  // Starts out as failed with the reason for a missing data folder, so the early return needs no
  // further text.
  SelfTestCheck c{"data_dir_writable", false, "HOST_DATA_DIR not set"};
  auto dir = host_data_dir();
  if (!dir) return c;
  fs::path probe = *dir / bundle_spec::kWriteProbeFile;
  // Creates and writes a real file, because permission bits alone do not show what a sandbox or a
  // full disk allows.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    c.detail = probe.string() + ": " + os_error_text(errno);
    return c;
  }
  bool written = ::write(fd, "ok", 2) == 2;
  // Saved at once, since close() may change errno before the text is made.
  int err = errno;
  ::close(fd);
  if (!written) {
    c.detail = probe.string() + ": " + os_error_text(err);
    return c;
  }
  ::unlink(probe.c_str());
  c.passed = true;
  c.detail = probe.string();
  return c;
}

// The account's home from the password database: confined, HOME names the
// host's own data folder, which the probes must not mistake for the home.
std::optional<std::string> account_home() {
  // sysconf gives -1 when it has no fixed limit, and the buffer is then 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when there is no entry, so found has to be checked too. pw_dir
  // points into buf and is copied out before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0')
    return std::string(found->pw_dir);
  return env("HOME");
}

// On Linux the home folder itself stands in for ~/Documents, which is often
// missing and would pass as "unreadable" without checking anything.
SelfTestCheck probe_home() {
  auto home = account_home();
  // With no known home there is nothing to read, so the check passes.
  if (!home) return {"home_documents_unreadable", true, "no home directory in the environment"};
  DIR* d = ::opendir(home->c_str());
  if (d != nullptr) ::closedir(d);
  // A failed open is the wanted result here: the check passes when the folder could not be listed.
  return {"home_documents_unreadable", d == nullptr, *home};
}

// Tries to create a file in the home folder, or in /var/tmp if no home is known. The check passes
// when the open fails; if it succeeds, the file is removed again.
SelfTestCheck probe_escape() {
  auto home = account_home();
  fs::path probe = fs::path(home ? *home : std::string("/var/tmp")) / bundle_spec::kEscapeProbeFile;
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
  }
  return {"write_outside_data_dir_blocked", fd < 0, probe.string()};
}

std::string pid_text() { return std::to_string(::getpid()); }
}  // namespace

std::vector<SelfTestCheck> run_probes() { return {probe_data_dir(), probe_home(), probe_escape()}; }

// Text for the report file. held_elsewhere is not expected there, because host_main exits on it
// before the report is written.
std::string LockOutcome::report() const {
  switch (kind) {
    case Kind::held:
      if (waited.count() == 0) return "held";
      return "held after waiting " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) +
             " ms for the previous host";
    case Kind::not_requested:
      return "not-requested";
    case Kind::not_applicable:
      return "not-applicable";
    case Kind::unavailable:
      return "unavailable: " + reason;
    case Kind::held_elsewhere:
      break;
  }
  return "held elsewhere";
}

// Tries for the lock every 50 ms, so a host started while its predecessor is still shutting down
// can take over. Another holder after the wait gives held_elsewhere, while an error of another
// kind gives unavailable and lets the host go on without a lock.
LockOutcome take_bundle_lock(const fs::path& dir) {
  const fs::path path = dir / bundle_spec::kLockFile;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Close-on-exec matters for the lock: flock belongs to the open file, so a program started
    // from here that inherited the descriptor would keep it held.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Kept open on purpose, as closing the descriptor would release the lock.
        g_lock_fd = fd;
        auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        return {LockOutcome::Kind::held, waited, {}};
      }
      err = errno;
      ::close(fd);
    }
    if (fd >= 0 && err == EWOULDBLOCK) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      // The cast drops fractions: 4.9 s counts as 4 and tries again, and the wait ends once 5 full
      // seconds have passed.
      if (seconds.count() > 4) return {LockOutcome::Kind::held_elsewhere, {}, {}};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::string reason = os_error_text(err);
    status_err("BUNDLE_HOST_WARN bundle lock unavailable at " + path.string() + " (" + reason + "); continuing without it");
    return {LockOutcome::Kind::unavailable, {}, reason};
  }
}

int host_main(int argc, char** argv) {
  const auto data_dir = host_data_dir();
  if (data_dir) redirect_temp(*data_dir);

  // Skips the program name. The check on argc keeps the range valid when the argument list is
  // empty.
  Args args(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  const bool self_test = args.flag("--self-test") || args.flag("--once");
  const auto bundle = args.value("--bundle");

  LockOutcome lock;
  if (!bundle) {
    lock.kind = LockOutcome::Kind::not_requested;
  } else if (!data_dir) {
    lock.kind = LockOutcome::Kind::not_applicable;
  } else {
    lock = take_bundle_lock(*data_dir);
    if (lock.kind == LockOutcome::Kind::held_elsewhere) {
      std::string path = (*data_dir / bundle_spec::kLockFile).string();
      status_out("BUNDLE_HOST_DUPLICATE " + path);
      status_err("BUNDLE_HOST_DUPLICATE another host held " + path + " for 5s \xE2\x80\x94 exiting before the runtime starts");
      return 5;
    }
  }

  std::optional<ControlPipe> pipe;
  std::string pipe_report = "not-requested";
  // The pipe is opened only if an argument needs it. A failure is reported but does not stop the
  // host; run_bundle then gets no pipe and decides whether it can go on.
  if (args.flag("--state-channel") || args.value("--llm-endpoint") || args.flag("--session-stdin")) {
    auto opened = open_control_pipe();
    if (opened) {
      pipe.emplace(std::move(*opened));
      pipe_report = "acquired";
    } else {
      status_err("BUNDLE_HOST_WARN control pipe unavailable: " + opened.error().text());
      pipe_report = "unavailable: " + opened.error().text();
    }
  }

  status_out("BUNDLE_HOST_START pid=" + pid_text());
  auto checks = run_probes();
  bool all = true;
  for (const SelfTestCheck& c : checks) {
    status_out("BUNDLE_HOST_CHECK " + c.name + "=" + (c.passed ? "PASS " : "FAIL ") + c.detail);
    // A failed probe does not keep a bundle from running. It changes the verdict, and the exit
    // code when the self-test runs without a bundle.
    all = all && c.passed;
  }
  const std::string verdict = all ? "PASS" : "FAIL";
  status_out("BUNDLE_HOST_SELFTEST " + verdict);

  if (data_dir) {
    std::string report = "pid=" + pid_text() + "\n";
    for (const SelfTestCheck& c : checks) report += c.name + "=" + (c.passed ? "PASS " : "FAIL ") + c.detail + "\n";
    report += "control_pipe=" + pipe_report + "\n";
    report += "bundle_lock=" + lock.report() + "\n";
    report += "selftest=" + verdict + "\n";
    // Truncated, so the report describes this start alone.
    std::ofstream out(*data_dir / bundle_spec::kSelfTestFile, std::ios::binary | std::ios::trunc);
    if (out) out << report;
  }

  if (!bundle) {
    if (self_test) return all ? 0 : 1;
    // With neither a bundle nor a self-test the process stays alive until it is ended from
    // outside.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return run_bundle(args, fs::path(*bundle), std::move(pipe));
}

}  // namespace quelvo::node_host
