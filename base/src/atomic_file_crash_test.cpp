// The atomic-file helper on a full disk, killed at random moments: a small
// tmpfs of its own (in a user and mount namespace) fills up as files of
// random sizes replace each other. A failed write must be an error value
// that leaves the old file whole; after a kill the file holds the last
// acknowledged version or the one in flight, never a mix.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "quelvo/base/atomic_file.h"
#include "quelvo/testing/crash_loop.h"

namespace quelvo::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::CrashVerdict;

// Version `v` of the file: "v<v> <size>\n" and a filler that depends on both,
// so a mix of two versions or a cut one does not pass for whole.
std::string version_text(std::uint64_t v, std::size_t size) {
  std::string s = "v" + std::to_string(v) + " " + std::to_string(size) + "\n";
  for (std::size_t i = 0; s.size() < size; ++i) s.push_back(static_cast<char>('a' + (v * 31 + i) % 26));
  return s;
}

// The version a whole file holds, or none.
std::optional<std::uint64_t> whole_version(const std::string& text) {
  std::uint64_t v = 0;
  std::size_t size = 0;
  if (std::sscanf(text.c_str(), "v%lu %zu\n", &v, &size) != 2) return std::nullopt;
  if (text != version_text(v, size)) return std::nullopt;
  return v;
}

bool write_blocked(int err) { return err == ENOSPC || err == EFBIG; }

// In the child: replace the file with versions of random size until killed;
// a refused write must be a value that leaves the last version in place.
void writer(const stdfs::path& file, int round, testing::Acks& acks, bool limit_size) {
  if (limit_size) {
    ::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of death
    rlimit r{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  std::mt19937_64 rng(static_cast<std::uint64_t>(round) * 7919 + 1);
  std::uniform_int_distribution<std::size_t> size(16, 48 * 1024);
  auto current = read_file(file);
  std::optional<std::uint64_t> found = current ? whole_version(*current) : std::nullopt;
  bool have_last = found.has_value();
  std::uint64_t last = found.value_or(0);
  acks.ready();
  for (std::uint64_t v = (static_cast<std::uint64_t>(round) + 1) * 1'000'000;; ++v) {
    std::string text = version_text(v, size(rng) * (limit_size && v % 3 == 0 ? 2 : 1));
    auto w = write_atomic(file, text);
    if (w) {
      acks.ack(std::to_string(v));
      have_last = true;
      last = v;
      continue;
    }
    if (!write_blocked(w.error().os_error)) acks.fault("unexpected error: " + w.error().message);
    acks.ack("refused " + std::to_string(v));
    auto now = read_file(file);
    if (have_last && (!now || whole_version(*now) != std::optional<std::uint64_t>(last))) {
      acks.fault("a refused write damaged the old file");
    }
  }
}

CrashVerdict check(const stdfs::path& file, const std::vector<std::string>& tokens, std::uint64_t& refused) {
  CrashVerdict v;
  std::vector<std::string> acked;
  for (const auto& t : tokens) {
    if (t.starts_with("refused ")) {
      ++refused;
    } else {
      acked.push_back(t);
    }
  }
  auto text = read_file(file);
  if (!text) {
    v.unreadable = !acked.empty();
    if (v.unreadable) v.detail = "the file is gone: " + text.error().message;
    return v;
  }
  auto version = whole_version(*text);
  if (!version) {
    v.unreadable = true;
    v.detail = "the file is not one whole version";
    return v;
  }
  if (!acked.empty()) {
    std::uint64_t last = std::stoull(acked.back());
    if (*version < last) {
      v.lost = 1;
      v.detail = "holds v" + std::to_string(*version) + ", v" + acked.back() + " was acknowledged";
    }
  }
  return v;
}

// Runs the loop in a child with a 64 KiB tmpfs of its own mounted over `dir`
// (or, where namespaces are refused, under a 64 KiB file size limit); the
// child reports its summary line and whether the limit was the stand-in.
struct Outcome {
  std::string summary;
  bool clean = false;
  bool tmpfs = false;
};

Outcome run_isolated(const stdfs::path& dir, int rounds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"pipe failed", false, false};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    bool tmpfs = false;
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
      tmpfs = ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    }
    const stdfs::path file = dir / "state.json";
    std::uint64_t refused = 0;
    auto report = testing::crash_loop(
        tmpfs ? "atomic file on a full tmpfs" : "atomic file under RLIMIT_FSIZE",
        testing::CrashOptions{rounds, std::chrono::microseconds(30'000), 0},
        [&](int round, testing::Acks& acks) { writer(file, round, acks, !tmpfs); },
        [&](int, const std::vector<std::string>& acked) { return check(file, acked, refused); });
    std::string line = (report.clean() ? "clean " : "dirty ") + std::string(tmpfs ? "tmpfs " : "rlimit ") +
                       report.summary() + ", " + std::to_string(refused) + " writes refused for want of space";
    for (const auto& f : report.faults) line += " | " + f;
    (void)!::write(fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome o;
  o.clean = out.starts_with("clean ");
  o.tmpfs = out.find(" tmpfs ") == 5;
  o.summary = out.size() > 6 ? out.substr(6) : out;
  return o;
}

TEST(CrashConsistency, AtomicFileOnAFullDisk) {
  char tmpl[] = "/tmp/quelvo-atomic-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  stdfs::path dir(tmpl);
  Outcome o = run_isolated(dir, testing::crash_rounds());
  std::cout << o.summary << "\n";
  RecordProperty("crash_report", o.summary);
  EXPECT_TRUE(o.clean) << o.summary;
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

}  // namespace
}  // namespace quelvo::fs
