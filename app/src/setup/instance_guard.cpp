#include "setup/instance_guard.h"
#include "lib/paths.h"
#include "lib/threads.h"

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/log.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace quelvo::app::guard {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppId = "com.quelvo.app";
constexpr const char* kLockName = "instance.lock";
constexpr const char* kHandoffName = "pending-deeplink";
constexpr const char* kTakenName = "pending-deeplink.taken";
constexpr std::size_t kHandoffMax = 1u << 20;  // far more than any run of launches hands over

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Creates `dir` and its parents. A folder we create ourselves is made
// world-writable with the sticky bit, as /tmp is, so that every user's
// launch can take the lock there. A folder another user made serves as it
// is: the lock file in it can be locked through a read-only open.
Result<void, std::string> ensure_guard_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (::mkdir(dir.c_str(), 0777) == 0) {
    if (::chmod(dir.c_str(), 01777) != 0) return fail(errno_text(errno));
  } else if (errno != EEXIST) {
    return fail(errno_text(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("not a folder");
  if (::access(dir.c_str(), X_OK) != 0) return fail(errno_text(errno));
  return {};
}

std::once_flag g_verdict_once;
std::string g_verdict;
bool g_verdict_set = false;
std::once_flag g_lock_once;
int g_lock_fd = -1;  // held until the process ends

void set_verdict(std::string v) {
  std::call_once(g_verdict_once, [&] {
    g_verdict = std::move(v);
    g_verdict_set = true;
  });
}

// The hand-off folder, made (0700) when missing, and checked to be this
// user's own and closed to others, so no other user can read, move or
// replace what is handed over in it.
Result<fs::path, std::string> own_handoff_dir(const fs::path& own, bool create) {
  if (create) {
    // Base folders missing up to here are the person's alone, whatever the umask.
    if (auto base = quelvo::fs::make_missing_folders(own.parent_path().parent_path()); !base) return fail(base.error().message);
    // The data folder itself is the user's alone from its first making.
    if (::mkdir(own.parent_path().c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  }
  struct stat st {};
  if (::lstat(own.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} is not a folder of this user's own", own.string()));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(own.c_str(), 0700) != 0) return fail(errno_text(errno));
  return own;
}

// Everything up to the last line feed: a last line without one is what a
// launch ended in the middle of its write left, a cut link.
std::size_t whole_lines(std::string_view text) {
  auto last = text.rfind('\n');
  return last == std::string_view::npos ? 0 : last + 1;
}

// The hand-off claimed by this user: read and deleted. Another user's file is
// dropped unread, so nobody else can put links into this instance.
std::vector<std::string> read_claimed(const fs::path& taken) {
  std::string text;
  int fd = ::open(taken.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    bool stat_ok = ::fstat(fd, &st) == 0;
    if (stat_ok && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      // A launch that opened the file before the claim may still be writing.
      while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
      }
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < kHandoffMax) {
        text.append(buf, static_cast<std::size_t>(n));
      }
      text.resize(whole_lines(text));
    } else if (stat_ok) {
      log::warn(kTarget, "instance guard: dropped a hand-off file owned by another user (uid {})", st.st_uid);
    }
    ::close(fd);
  } else if (errno == ELOOP) {
    log::warn(kTarget, "instance guard: dropped a hand-off that was a symbolic link");
  }
  ::unlink(taken.c_str());
  std::vector<std::string> links;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string t = trim(line);
    if (is_deep_link(t)) links.push_back(std::move(t));
    start = end + 1;
  }
  return links;
}

}  // namespace

Result<fs::path, std::string> handoff_dir() {
  auto data = paths::resolve_data_dir();
  if (!data) return fail(data.error());
  return *data / "handoff";
}

bool is_deep_link(std::string_view text) {
  constexpr std::string_view prefix = "quelvo://";
  if (text.size() <= prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  auto tenth = static_cast<unsigned char>(text[prefix.size()]);
  if ((tenth & 0xC0) == 0x80) return false;  // a UTF-8 continuation byte
  return text.find('\r') == std::string_view::npos && text.find('\n') == std::string_view::npos;
}

std::optional<fs::path> machine_wide_dir() {
  for (const char* var : {"ProgramData", "LOCALAPPDATA"}) {
    const char* value = std::getenv(var);
    if (value == nullptr || *value == '\0') continue;
    fs::path dir = fs::path(value) / kAppId;
    auto ok = ensure_guard_dir(dir);
    if (ok) return dir;
    log::warn(kTarget, "instance guard: %{}% is not usable for the lock ({})", var, ok.error());
  }
  fs::path dir = fs::path("/run/lock") / kAppId;
  auto ok = ensure_guard_dir(dir);
  if (ok) return dir;
  log::warn(kTarget, "instance guard: {} is not usable for the lock ({})", dir.parent_path().string(), ok.error());
  return std::nullopt;
}

namespace {

std::string could_not_take(const fs::path& lock, const std::string& why) {
  return fmt::format(
      "instance guard: could not take {} ({}) — starting anyway; only the per-session single-instance plugin is "
      "guarding this launch",
      lock.string(), why);
}

const char* kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFDIR: return "a folder";
    case S_IFSOCK: return "a socket";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    default: return "not a regular file";
  }
}

// The effective user of a process, from its status (its /proc folder's
// owner is root for a process that changed its user).
std::optional<uid_t> effective_uid_of(long pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "re");
  if (!f) return std::nullopt;
  std::optional<uid_t> uid;
  char line[256];
  while (!uid && std::fgets(line, sizeof line, f)) {
    unsigned real = 0, effective = 0;
    if (std::sscanf(line, "Uid: %u %u", &real, &effective) == 2) uid = effective;
  }
  std::fclose(f);
  return uid;
}

// The user whose process holds the flock on the file open as `fd`, from
// /proc/locks; none when no holder can be seen (another PID namespace).
std::optional<uid_t> lock_holder_uid(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const std::string want = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::FILE* f = std::fopen("/proc/locks", "re");
  if (!f) return std::nullopt;
  std::optional<uid_t> holder;
  char line[512];
  while (!holder && std::fgets(line, sizeof line, f)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; waiters carry "->".
    char id[32], kind[32], mode[32], access[32], where[96];
    long pid = 0;
    if (std::sscanf(line, "%31s %31s %31s %31s %ld %95s", id, kind, mode, access, &pid, where) != 6) continue;
    if (std::string_view(kind) != "FLOCK" || want != where || pid <= 0) continue;
    holder = effective_uid_of(pid);
  }
  std::fclose(f);
  return holder;
}

}  // namespace

LockOutcome take_lock(const fs::path& dir) {
  const fs::path lock = dir / kLockName;
  LockOutcome out;
  // Non-blocking: anyone can leave a FIFO at this name in the shared folder.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  int first_error = fd < 0 ? errno : 0;
  if (fd < 0) {
    // Without write access (another user made the file) a read-only open can
    // still carry the lock.
    fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) {
    out.verdict = could_not_take(lock, errno_text(first_error));
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    out.verdict = could_not_take(lock, errno_text(e));
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    out.verdict = could_not_take(lock, std::string(kind_of(st.st_mode)) + " stands at its name, not a regular file");
    return out;
  }
  // Readable by every user, whatever the umask: their launches lock it too.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0644) ::fchmod(fd, 0644);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) {
      out.another_instance = true;
      if (auto uid = lock_holder_uid(fd); uid && *uid != ::geteuid()) out.holder_uid = *uid;
      ::close(fd);
      return out;
    }
    ::close(fd);
    out.verdict = could_not_take(lock, errno_text(e));
    return out;
  }
  out.fd = fd;
  out.verdict = fmt::format("instance guard: machine-wide lock held at {}", lock.string());
  return out;
}

void instance_guard_engage(const std::vector<std::string>& args, const Notify& notify) {
  auto dir = machine_wide_dir();
  if (!dir) {
    set_verdict(
        "instance guard: no writable machine-wide directory — NOT engaged; only the per-session single-instance plugin "
        "is guarding this launch");
    return;
  }
  LockOutcome lock = take_lock(*dir);
  auto own = handoff_dir();
  if (lock.another_instance) {
    std::vector<std::string> links;
    for (const std::string& a : args) {
      std::string t = trim(a);
      if (is_deep_link(t)) links.push_back(std::move(t));
    }
    auto handed = own ? write_deeplink_handoff(*own, links)
                      : Result<void, std::string>(fail("instance guard: hand-off not writable: " + own.error()));
    // This process has no log yet: the person learns it here or not at all.
    if (lock.holder_uid) {
      std::fprintf(stderr, "instance guard: %s\n", std::string(kRunsForAnother).c_str());
      if (notify) notify(std::string(kRunsForAnotherTitle), std::string(kRunsForAnother));
    }
    if (!handed) {
      std::fprintf(stderr, "%s — another instance is running and did not get this launch's deep links\n",
                   handed.error().c_str());
    }
    std::exit(0);
  }
  if (lock.fd >= 0) {
    bool stored = false;
    std::call_once(g_lock_once, [&] {
      g_lock_fd = lock.fd;
      stored = true;
    });
    if (!stored) ::close(lock.fd);
    // Links this user handed over before this instance held the lock were
    // meant for an instance that is gone (another user's, as a rule).
    if (own && own_handoff_dir(*own, false)) ::unlink((*own / kHandoffName).c_str());
  }
  set_verdict(std::move(lock.verdict));
}

std::optional<std::string> verdict() {
  if (!g_verdict_set) return std::nullopt;
  return g_verdict;
}

Result<void, std::string> write_deeplink_handoff(const fs::path& dir, const std::vector<std::string>& links) {
  auto own = own_handoff_dir(dir, true);
  if (!own) {
    std::string line = "instance guard: hand-off not writable: " + own.error();
    log::warn(kTarget, "{}", line);
    return fail(std::move(line));
  }
  const fs::path file = *own / kHandoffName;
  // Never through a link: a planted symlink must not redirect our write.
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string line = "instance guard: hand-off not writable: " + errno_text(errno);
    log::warn(kTarget, "{}", line);
    return fail(std::move(line));
  }
  // One writer at a time; a cut link an earlier launch left at the end is
  // cut away first, so that this launch's first link does not join it.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n' &&
      static_cast<std::size_t>(st.st_size) <= kHandoffMax) {
    std::string before(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(fd, before.data(), before.size(), 0) == st.st_size) {
      (void)::ftruncate(fd, static_cast<off_t>(whole_lines(before)));
    }
  }
  std::string text;
  for (const std::string& l : links) {
    if (!is_deep_link(l)) continue;
    text += l;
    text += '\n';
  }
  Result<void, std::string> written;
  if (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 || static_cast<std::size_t>(n) != text.size()) {
      std::string line =
          fmt::format("instance guard: hand-off write failed: {}", n < 0 ? errno_text(errno) : "short write");
      log::warn(kTarget, "{}", line);
      written = fail(std::move(line));
    }
  }
  ::close(fd);
  return written;
}

Result<std::optional<std::vector<std::string>>, std::string> take_deeplink_handoff(const fs::path& dir) {
  const fs::path file = dir / kHandoffName;
  const fs::path taken = dir / kTakenName;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::optional<std::vector<std::string>>();
  if (auto mine = own_handoff_dir(dir, false); !mine) return fail(mine.error());
  if (::rename(file.c_str(), taken.c_str()) != 0) {
    return fail(fmt::format("rename {} to {}: {}", file.string(), taken.string(), errno_text(errno)));
  }
  return std::optional<std::vector<std::string>>(read_claimed(taken));
}

void poll_once(const fs::path& dir, const HandoffSink& sink, bool& warned) {
  auto taken = take_deeplink_handoff(dir);
  if (!taken) {
    if (!warned) log::warn(kTarget, "instance guard: could not claim the hand-off file: {} (logged once)", taken.error());
    warned = true;
    return;
  }
  if (!*taken) return;
  warned = false;
  const auto& links = **taken;
  log::info(kTarget,
            "instance guard: a second instance was refused on this machine; {} deep link(s) handed off (URLs redacted)",
            links.size());
  if (!links.empty() && sink.emit_links) {
    auto emitted = sink.emit_links(links);
    if (!emitted) log::warn(kTarget, "instance guard: deep-link emit failed: {}", emitted.error());
  }
  if (sink.bring_forward) sink.bring_forward();
}

void deeplink_handoff_poll(HandoffSink sink) {
  if (auto v = verdict()) log::info(kTarget, "{}", *v);
  if (!machine_wide_dir()) return;
  auto own = handoff_dir();
  if (!own) {
    log::warn(kTarget, "instance guard: hand-off poller not spawned: {}", own.error());
    return;
  }
  auto started = start_detached("deeplink-handoff", [dir = *own, sink = std::move(sink)] {
    bool warned = false;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      poll_once(dir, sink, warned);
    }
  });
  if (!started) log::warn(kTarget, "instance guard: hand-off poller not spawned: {}", started.error());
}

}  // namespace quelvo::app::guard
