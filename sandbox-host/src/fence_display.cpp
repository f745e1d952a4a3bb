#include "fence_display.h"

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/crypto.h>
#include <quelvo/platform/process/spawn.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

namespace quelvo::sandbox_host::detail {

namespace pp = platform::process;

namespace {

constexpr unsigned kFamilyWild = 0xffff;
constexpr std::string_view kDefaultXvfb = "/usr/bin/Xvfb";
constexpr int kAnswerWaitMs = 30000;
// Above the numbers desktops and xvfb-run take first.
constexpr int kFirstNumber = 32;
constexpr int kNumbers = 512;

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
std::string tail_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > 600) text = text.substr(text.size() - 600);
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// Whether an abstract socket of that name has a listener.
bool abstract_listened(const std::string& name) {
  pp::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + 1, name.data(), std::min(name.size(), sizeof sa.sun_path - 2));
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0 || errno != ECONNREFUSED;
}

// A lock file that names a running process.
bool lock_held(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!in) return errno != ENOENT;
  if (!(in >> pid) || pid <= 0) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// A display number no server of the machine has: Xvfb's own choice
// (-displayfd) looks at its sockets only, so with its abstract one off it
// would take over the named socket of a display that has one. The
// leftovers of a display that was killed are cleared.
int free_display_number(int after) {
  for (int n = after; n < kFirstNumber + kNumbers; ++n) {
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (lock_held(lock) || abstract_listened(socket)) continue;
    struct stat st{};
    if (::stat(socket.c_str(), &st) == 0) {
      pp::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, socket.data(), socket.size());
      if (!probe || ::connect(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno != ECONNREFUSED)
        continue;
      if (::unlink(socket.c_str()) != 0) continue;
    }
    ::unlink(lock.c_str());
    return n;
  }
  return -1;
}

FenceError display_error(std::string why) {
  FenceError e;
  e.kind = FenceError::Kind::spawn_failed;
  e.message = "no display of its own for it: " + std::move(why);
  return e;
}

}  // namespace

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
      xauthority(std::exchange(other.xauthority, {})) {}

PrivateDisplay::~PrivateDisplay() {
  if (server.valid()) {
    (void)server.signal(SIGKILL);
    (void)server.wait();
  }
  if (number.empty()) return;
  ::unlink(socket.c_str());
  ::unlink(("/tmp/.X" + number + "-lock").c_str());
}

Result<PrivateDisplay, FenceError> start_private_display(const FenceProfile& profile) {
  const std::string program = xvfb_program();
  if (::access(program.c_str(), X_OK) != 0)
    return fail(display_error("Xvfb is not installed (" + program + " cannot be run)"));

  auto random = crypto::random_bytes(16);
  if (!random) return fail(display_error("no randomness for its cookie (" + random.error().message + ")"));
  const std::string cookie(random->begin(), random->end());
  PrivateDisplay display;
  display.xauthority = profile.data_dir + "/.Xauthority";
  const std::string log_path = profile.data_dir + "/display.log";

  // One start at a time in this process, so two never pick the same number.
  static std::mutex picking;
  std::lock_guard held(picking);
  std::string why;
  for (int attempt = 0, n = kFirstNumber; attempt < 4; ++attempt, ++n) {
    n = free_display_number(n);
    if (n < 0) return fail(display_error("no free display number"));
    // The number is claimed the way X servers claim theirs (Xvfb itself
    // takes no lock when it reports on -displayfd).
    const std::string lock_path = "/tmp/.X" + std::to_string(n) + "-lock";
    pp::UniqueFd lock(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
    if (!lock) continue;
    display.number = std::to_string(n);
    display.socket = "/tmp/.X11-unix/X" + display.number;
    const quelvo::fs::AtomicWriteOptions secret{.temp_path = std::nullopt, .mode = 0600};
    if (auto written = quelvo::fs::write_atomic(display.xauthority, xauthority_entry(std::to_string(n), cookie), secret);
        !written)
      return fail(display_error(written.error().message));
    pp::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!log) return fail(FenceError::call_error("open", errno, log_path));
    auto answer = pp::make_pipe();
    if (!answer) return fail(FenceError::call_error(answer.error().call, answer.error().code));
    pp::SpawnRequest req;
    req.exe = program;
    // Its named socket only: no TCP, and no abstract socket, which any
    // process of the machine's network namespace could reach.
    req.argv = {program,  ":" + std::to_string(n), "-displayfd", "3", "-nolisten", "tcp", "-nolisten", "local",
                "-auth",  display.xauthority,      "-screen",    "0", "1280x900x24"};
    req.env = {"PATH=/usr/bin:/bin"};
    req.fds = {{1, log.get()}, {2, log.get()}, {3, answer->write.get()}};
    req.cwd = "/";
    req.new_session = true;
    auto spawned = pp::spawn(req);
    if (!spawned) return fail(FenceError::call_error(spawned.error().call, spawned.error().code, program));
    display.server = std::move(*spawned);
    answer->write.reset();
    (void)pp::write_all(lock.get(), fmt::format("{:10d}\n", display.server.pid()));

    // "<number>\n" once it accepts connections.
    std::string said;
    bool ended = false;
    while (said.find('\n') == std::string::npos && !ended) {
      pollfd p[2] = {{answer->read.get(), POLLIN, 0}, {display.server.pidfd(), POLLIN, 0}};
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
      break;
    }
    // Another server took the number first, or Xvfb cannot run here.
    ::unlink(lock_path.c_str());
    display.number.clear();
    auto status = display.server.wait();
    why = status && status->kind == pp::ExitStatus::Kind::exited
              ? "Xvfb ended with exit code " + std::to_string(status->value)
              : std::string("Xvfb ended");
    if (auto tail = tail_of(log_path); !tail.empty()) why += ": " + tail;
  }
  if (display.number.empty()) return fail(display_error(why));
  return display;
}

}  // namespace quelvo::sandbox_host::detail
