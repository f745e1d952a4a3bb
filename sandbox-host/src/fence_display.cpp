#include "fence_display.h"

#include <quelvo/base/beneath.h>
#include <quelvo/base/crypto.h>
#include <quelvo/platform/process/spawn.h>
#include <quelvo/sandbox_host/supervise.h>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelvo::sandbox_host::detail {

namespace pp = platform::process;

namespace {

constexpr unsigned kFamilyWild = 0xffff;
constexpr std::string_view kDefaultXvfb = "/usr/bin/Xvfb";
constexpr std::string_view kXkmOwnDir = "/var/lib/xkb/";
constexpr int kAnswerWaitMs = 30000;
// Starts of the server itself (another server may take a number first);
// numbers that cannot be claimed are skipped without a start.
constexpr int kServerTries = 4;

void put_u16(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}
void put_counted(std::string& out, std::string_view v) {
  put_u16(out, static_cast<unsigned>(v.size()));
  out += v;
}

std::string xvfb_program() {
  if (const char* set = std::getenv("QUELVO_FENCE_XVFB"); set && *set) return set;
  return std::string(kDefaultXvfb);
}

// The last lines the server wrote before it gave up, for the reason.
std::string tail_of(const quelvo::fs::Dir& folder, std::string_view name) {
  auto read = folder.read(name, 1 << 20);
  if (!read) return {};
  std::string text = std::move(*read);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > 600) text = text.substr(text.size() - 600);
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// Whether an abstract socket of that name has a listener.
bool abstract_listened(const std::string& name) {
  pp::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + 1, name.data(), std::min(name.size(), sizeof sa.sun_path - 2));
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0 || errno != ECONNREFUSED;
}

// The shared /tmp holds what any user of the machine put there: nothing in
// it is followed or waited on, and what cannot be cleared makes the number
// another's.
enum class Leftover { none, cleared, held };

// A lock file: held while it names a live process, or while it is anything
// but a regular file, or cannot be read or removed.
Leftover clear_lock(const quelvo::fs::Dir& tmp, const std::string& name) {
  auto st = tmp.stat(name);
  if (!st) return Leftover::none;
  if (!S_ISREG(st->st_mode)) return Leftover::held;
  auto text = tmp.read(name, 64);
  if (!text) return Leftover::held;
  std::string_view digits = *text;
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec == std::errc{} && pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) return Leftover::held;
  (void)end;
  return tmp.remove(name) ? Leftover::cleared : Leftover::held;
}

// A named socket: held while something listens on it, or when it cannot be removed.
Leftover clear_socket(const quelvo::fs::Dir& sockets, const std::string& path, const std::string& name) {
  auto st = sockets.stat(name);
  if (!st) return Leftover::none;
  if (!S_ISSOCK(st->st_mode)) return sockets.remove(name) ? Leftover::cleared : Leftover::held;
  pp::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path - 1));
  if (!probe || ::connect(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno != ECONNREFUSED)
    return Leftover::held;
  return sockets.remove(name) ? Leftover::cleared : Leftover::held;
}

// A compiled keymap another start left: the keyboard compiler makes its file
// anew, so one it cannot remove ends the server's start.
Leftover clear_keymap(const std::string& dir, const std::string& name) {
  auto folder = quelvo::fs::Dir::open(dir);
  if (!folder) return Leftover::none;
  auto st = folder->stat(name);
  if (!st) return Leftover::none;
  if (st->st_uid != ::geteuid()) return Leftover::held;
  return folder->remove(name) ? Leftover::cleared : Leftover::held;
}

FenceError display_error(std::string why) {
  FenceError e;
  e.kind = FenceError::Kind::spawn_failed;
  e.message = "no display of its own for it: " + std::move(why);
  return e;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The display server's own profile: no network, no display, its folder
// read-only, the shared folders it needs as the plan gives them.
FenceProfile server_profile(const FenceProfile& child, const std::string& program, const std::string& folder,
                            std::vector<std::string> args) {
  FenceProfile p;
  p.app_container_name = child.app_container_name + ".Display";
  p.display_name = "Quelvo Lite display";
  p.capabilities.clear();
  p.grants = {{parent_of(program), DirectoryGrant::Access::read_execute},
              {folder, DirectoryGrant::Access::read_execute}};
  p.data_dir = folder;
  p.install_dir = folder;
  p.exe = program;
  p.args = std::move(args);
  p.memory_limit = child.memory_limit;
  p.active_process_limit = child.active_process_limit;  // it starts its keyboard compiler
  p.ui_restrictions = true;
  p.display_server = true;
  return p;
}

// The numbers of this process's displays, so that two starts never pick the same one.
std::mutex picking;
// Held from the clearing of killed displays' folders until a new folder's
// file is locked, so that no start takes another's half-made folder for one.
std::mutex folders;

// The names in a folder of the application's own (the data folders' parent).
std::vector<std::string> names_in(const quelvo::fs::Dir& dir) {
  std::vector<std::string> names;
  int listing = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!d) {
    if (listing >= 0) ::close(listing);
    return names;
  }
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

// The folders of displays whose application was killed: no one holds their
// file. What is not a folder of this user's is left alone, and nothing in
// them is followed or opened but that file, without waiting.
void clear_killed_displays(const std::string& parent) {
  auto dir = quelvo::fs::Dir::open(parent);
  if (!dir) return;
  for (const auto& name : names_in(*dir)) {
    if (!name.starts_with(kDisplayFolderPrefix)) continue;
    auto st = dir->stat(name);
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) continue;
    auto folder = dir->folder(name);
    if (!folder) continue;
    if (auto held = folder->open_read(kRunningFile); held && ::flock(held->get(), LOCK_EX | LOCK_NB) != 0) continue;
    (void)dir->remove_tree(name);
  }
}

}  // namespace

std::string display_keymap_dir() {
  return ::access(kXkmOwnDir.data(), W_OK | X_OK) == 0 ? std::string(kXkmOwnDir) : std::string("/tmp/");
}

std::string xauthority_entry(std::string_view number, std::string_view cookie) {
  std::string out;
  put_u16(out, kFamilyWild);
  put_counted(out, "");
  put_counted(out, number);
  put_counted(out, "MIT-MAGIC-COOKIE-1");
  put_counted(out, cookie);
  return out;
}

PrivateDisplay::PrivateDisplay(PrivateDisplay&& other) noexcept
    : server(std::move(other.server)),
      number(std::exchange(other.number, {})),
      socket(std::exchange(other.socket, {})),
      socket_seen(std::exchange(other.socket_seen, {})),
      xauthority(std::exchange(other.xauthority, {})),
      folder(std::exchange(other.folder, {})),
      keymap(std::exchange(other.keymap, {})),
      running(std::move(other.running)) {}

PrivateDisplay::~PrivateDisplay() {
  if (server.process.valid()) (void)terminate_process(server.process);
  server = ConfinedChild{};
  // Only a display of the machine's /tmp left anything there.
  if (!number.empty() && socket.starts_with("/tmp/.X11-unix/")) {
    std::lock_guard held(picking);
    if (auto tmp = quelvo::fs::Dir::open("/tmp")) (void)tmp->remove(".X" + number + "-lock");
    if (auto sockets = quelvo::fs::Dir::open("/tmp/.X11-unix")) (void)sockets->remove("X" + number);
    if (!keymap.empty()) (void)clear_keymap(parent_of(keymap), keymap.substr(keymap.rfind('/') + 1));
  }
  if (!folder.empty())
    if (auto parent = quelvo::fs::Dir::open(parent_of(folder))) (void)parent->remove_tree(folder.substr(folder.rfind('/') + 1));
}

Result<PrivateDisplay, FenceError> start_private_display(const FenceProfile& profile) {
  const std::string program = xvfb_program();
  if (::access(program.c_str(), X_OK) != 0)
    return fail(display_error("Xvfb is not installed (" + program + " cannot be run)"));

  auto random = crypto::random_bytes(16);
  if (!random) return fail(display_error("no randomness for its cookie (" + random.error().message + ")"));
  const std::string cookie(random->begin(), random->end());
  const bool namespaces = user_namespace_support().offered;

  // Its own folder beside the child's, which the child cannot write: the
  // child's folder is its own to fill, links and FIFOs included.
  PrivateDisplay display;
  {
    std::lock_guard held(folders);
    clear_killed_displays(parent_of(profile.data_dir));
    std::string made = parent_of(profile.data_dir) + "/" + std::string(kDisplayFolderPrefix) + "XXXXXX";
    if (!::mkdtemp(made.data())) return fail(FenceError::call_error("mkdtemp", errno, parent_of(profile.data_dir)));
    display.folder = made;
    auto folder = quelvo::fs::Dir::open(display.folder);
    if (!folder) return fail(display_error(folder.error().message));
    auto running = folder->create(kRunningFile, 0600);
    if (!running) return fail(display_error(running.error().message));
    if (::flock(running->get(), LOCK_EX | LOCK_NB) != 0) return fail(FenceError::call_error("flock", errno, made));
    display.running = std::move(*running);
  }
  auto folder = quelvo::fs::Dir::open(display.folder);
  if (!folder) return fail(display_error(folder.error().message));
  if (namespaces)
    if (auto sockets = folder->make_folder(kDisplaySocketFolder, 0700); !sockets)
      return fail(display_error(sockets.error().message));
  display.xauthority = display.folder + "/cookie";

  // On the namespace road the server's /tmp, socket folder and network are
  // its own: nothing of the machine's /tmp is looked at, and every display
  // has the first number. Without namespaces they are the machine's.
  std::optional<quelvo::fs::Dir> tmp, machine_sockets;
  if (!namespaces) {
    auto opened = quelvo::fs::Dir::open("/tmp");
    if (!opened) return fail(display_error(opened.error().message));
    tmp.emplace(std::move(*opened));
    // Made the way X servers make it, for the servers that come after. One
    // that another user made, or a link, could hand them the socket.
    if (!tmp->stat(".X11-unix")) (void)tmp->make_folder(".X11-unix", 01777);
    if (auto st = tmp->stat(".X11-unix");
        !st || !S_ISDIR(st->st_mode) || (st->st_uid != 0 && st->st_uid != ::geteuid()) ||
        ((st->st_mode & (S_IWGRP | S_IWOTH)) && !(st->st_mode & S_ISVTX)))
      return fail(display_error("/tmp/.X11-unix is not the machine's own folder for display sockets"));
    auto sockets = quelvo::fs::Dir::open("/tmp/.X11-unix");
    if (!sockets) return fail(display_error(sockets.error().message));
    machine_sockets.emplace(std::move(*sockets));
  }
  const std::string keymap_dir = display_keymap_dir();

  std::unique_lock held(picking, std::defer_lock);
  if (!namespaces) held.lock();
  std::string why;
  int started = 0;
  const int tries = namespaces ? 1 : kServerTries;
  for (int n = kFirstDisplayNumber; n < kFirstDisplayNumber + kDisplayNumbers && started < tries; ++n) {
    const std::string number = std::to_string(n);
    const std::string lock_name = ".X" + number + "-lock";
    const std::string machine_socket = "/tmp/.X11-unix/X" + number;
    const std::string keymap_name = "server-" + number + ".xkm";
    pp::UniqueFd lock;
    if (!namespaces) {
      // A display number no server of the machine has: Xvfb's own choice
      // (-displayfd) looks at its sockets only, so with its abstract one off
      // it would take over the named socket of a display that has one. The
      // leftovers of a display that was killed are cleared.
      if (clear_lock(*tmp, lock_name) == Leftover::held || abstract_listened(machine_socket) ||
          clear_socket(*machine_sockets, machine_socket, "X" + number) == Leftover::held ||
          clear_keymap(keymap_dir, keymap_name) == Leftover::held)
        continue;
      // The number is claimed the way X servers claim theirs (Xvfb itself
      // takes no lock when it reports on -displayfd).
      lock = pp::UniqueFd(
          ::openat(tmp->fd(), lock_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
      if (!lock) continue;
      // Never empty, so that no other start takes it for a stale one: this
      // process's id until the server's.
      (void)pp::write_all(lock.get(), fmt::format("{:10d}\n", ::getpid()));
    }
    display.number = number;
    display.socket_seen = machine_socket;
    display.socket = namespaces ? display.folder + "/" + std::string(kDisplaySocketFolder) + "/X" + number : machine_socket;
    display.keymap = namespaces ? std::string() : keymap_dir + keymap_name;
    if (auto written = folder->write_atomic("cookie", xauthority_entry(number, cookie), 0600); !written)
      return fail(display_error(written.error().message));
    auto log = folder->create("display.log", 0600);
    if (!log) return fail(display_error(log.error().message));
    auto answer = pp::make_pipe();
    if (!answer) return fail(FenceError::call_error(answer.error().call, answer.error().code));
    // Its named socket only: no TCP, and no abstract socket, which any
    // process of the machine's network namespace could reach. No reset when
    // its last client goes: a reset would compile its keymap again.
    std::vector<std::string> args = {":" + number, "-displayfd", std::to_string(answer->write.get()), "-nolisten",
                                     "tcp", "-nolisten", "local", "-noreset", "-auth", display.xauthority,
                                     "-screen", "0", "1280x900x24"};
    FenceProfile own = server_profile(profile, program, display.folder, std::move(args));
    auto spawned = spawn_confined_host(own, {}, false, {answer->write.get()}, std::nullopt, log->get(), log->get());
    answer->write.reset();
    if (!spawned) {
      if (tmp) (void)tmp->remove(lock_name);
      display.number.clear();
      return fail(spawned.error());
    }
    display.server = std::move(*spawned);
    ++started;
    if (lock && ::lseek(lock.get(), 0, SEEK_SET) == 0)
      (void)pp::write_all(lock.get(), fmt::format("{:10d}\n", display.server.process.pid()));

    // "<number>\n" once it accepts connections.
    std::string said;
    bool ended = false;
    while (said.find('\n') == std::string::npos && !ended) {
      pollfd p[2] = {{answer->read.get(), POLLIN, 0}, {display.server.process.pidfd(), POLLIN, 0}};
      int ready = ::poll(p, 2, kAnswerWaitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return fail(display_error("Xvfb did not answer within 30 s"));
      if (ready < 0) return fail(FenceError::call_error("poll", errno));
      char buf[32];
      ssize_t got = (p[0].revents & (POLLIN | POLLHUP)) ? ::read(answer->read.get(), buf, sizeof buf) : 0;
      if (got > 0) said.append(buf, static_cast<std::size_t>(got));
      else ended = true;
    }
    if (!ended) {
      if (said.substr(0, said.find('\n')) != display.number)
        return fail(display_error("Xvfb answered no display number"));
      // Read by now; it cannot remove it itself.
      if (!display.keymap.empty()) (void)clear_keymap(keymap_dir, keymap_name);
      return display;
    }
    // Another server took the number first, or Xvfb cannot run here.
    auto status = display.server.process.wait();
    display.server = ConfinedChild{};
    if (tmp) (void)tmp->remove(lock_name);
    if (!display.keymap.empty()) (void)clear_keymap(keymap_dir, keymap_name);
    display.number.clear();
    why = status && status->kind == pp::ExitStatus::Kind::exited
              ? "Xvfb ended with exit code " + std::to_string(status->value)
              : std::string("Xvfb ended");
    if (auto tail = tail_of(*folder, "display.log"); !tail.empty()) why += ": " + tail;
  }
  if (why.empty())
    why = fmt::format("every display number from {} to {} is in use or held by another user", kFirstDisplayNumber,
                      kFirstDisplayNumber + kDisplayNumbers - 1);
  return fail(display_error(why));
}

Result<pp::UniqueFd, FenceError> open_display_socket(const PrivateDisplay& display) {
  const std::string name = "X" + display.number;
  auto folder = quelvo::fs::Dir::open(display.folder);
  if (!folder) return fail(display_error(folder.error().message));
  auto sockets = folder->folder(kDisplaySocketFolder);
  if (!sockets) return fail(display_error(sockets.error().message));
  pp::UniqueFd fd(::openat(sockets->fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(FenceError::call_error("open", errno, display.socket));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(FenceError::call_error("fstat", errno, display.socket));
  if (!S_ISSOCK(st.st_mode)) return fail(display_error("what its server made at " + display.socket + " is not a socket"));
  return fd;
}

}  // namespace quelvo::sandbox_host::detail
