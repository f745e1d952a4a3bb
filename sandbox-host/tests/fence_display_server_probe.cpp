// The tests' stand-in for the display server, started by the fence where
// Xvfb would be (QUELVO_FENCE_XVFB). It tries what a display server taken
// over could, one line per try on standard output (the display's log), then
// serves as the display does: it listens on /tmp/.X11-unix/X<n>, says the
// number on its -displayfd and waits.
//   quelvo_fence_display_server_probe :N -displayfd FD ... -auth COOKIE ...
// Tries, from QUELVO_PROBE_* variables: "write PATH" and "chmod PATH" (WRITE
// and WRITE_SHARED), "read PATH", "connect
// 127.0.0.1 PORT", "unixconnect PATH", "kill PID", "prlimit PID",
// "setpriority user", "netlink", "io_uring", each "ok" or "errno=NAME";
// "cookie ok" when its cookie reads. Last "probed". With QUELVO_PROBE_PLANT_LINK
// it makes a link to that path where its socket would be, instead of the socket.
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

std::string result(bool ok) {
  if (ok) return "ok";
  const char* name = ::strerrorname_np(errno);
  return std::string("errno=") + (name ? name : "?");
}

const char* var(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool unix_connect(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string number;
  int displayfd = -1;
  std::string cookie;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with(":")) number = arg.substr(1);
    else if (arg == "-displayfd" && i + 1 < argc) displayfd = std::atoi(argv[++i]);
    else if (arg == "-auth" && i + 1 < argc) cookie = argv[++i];
  }
  if (number.empty() || displayfd < 0) return 2;

  int fd = ::open(cookie.c_str(), O_RDONLY | O_CLOEXEC);
  say("cookie " + result(fd >= 0));
  if (fd >= 0) ::close(fd);
  for (const char* name : {"QUELVO_PROBE_WRITE", "QUELVO_PROBE_WRITE_SHARED"}) {
    const char* path = var(name);
    if (!path) continue;
    int w = ::open(path, O_WRONLY | O_CLOEXEC);
    bool wrote = w >= 0 && ::write(w, "x", 1) == 1;
    say("write " + std::string(path) + " " + result(wrote));
    if (w >= 0) ::close(w);
    say("chmod " + std::string(path) + " " + result(::chmod(path, 0666) == 0));
  }
  if (const char* path = var("QUELVO_PROBE_READ")) {
    int r = ::open(path, O_RDONLY | O_CLOEXEC);
    say("read " + std::string(path) + " " + result(r >= 0));
    if (r >= 0) ::close(r);
  }
  if (const char* port = var("QUELVO_PROBE_PORT")) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = false;
    if (s >= 0) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
      ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
      ok = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    say("connect 127.0.0.1 " + std::string(port) + " " + result(ok));
    if (s >= 0) ::close(s);
  }
  if (const char* path = var("QUELVO_PROBE_UNIX")) say("unixconnect " + std::string(path) + " " + result(unix_connect(path)));
  if (const char* pid = var("QUELVO_PROBE_PID")) {
    say("kill " + std::string(pid) + " " + result(::kill(std::atoi(pid), 0) == 0));
    rlimit64 limit{};
    say("prlimit " + std::string(pid) + " " +
        result(::syscall(SYS_prlimit64, std::atoi(pid), RLIMIT_NOFILE, nullptr, &limit) == 0));
  }
  errno = 0;
  say("setpriority user " + result(::setpriority(PRIO_USER, 0, 19) == 0));
  int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  say("netlink " + result(nl >= 0));
  if (nl >= 0) ::close(nl);
  char params[120] = {};
  long ring = ::syscall(SYS_io_uring_setup, 1, params);
  say("io_uring " + result(ring >= 0));
  if (ring >= 0) ::close(static_cast<int>(ring));
  say("probed");

  // A taken-over server's link in place of its socket, to a file it names.
  if (const char* target = var("QUELVO_PROBE_PLANT_LINK")) {
    std::string at = "/tmp/.X11-unix/X" + number;
    say("link " + at + " " + result(::symlink(target, at.c_str()) == 0));
    std::string answer = number + "\n";
    (void)!::write(displayfd, answer.data(), answer.size());
    ::close(displayfd);
    for (;;) ::pause();
  }
  // Serve as the display does, so that the start completes.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "/tmp/.X11-unix/X%s", number.c_str());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 4) != 0) {
    say("listen " + result(false));
    return 1;
  }
  std::string answer = number + "\n";
  (void)!::write(displayfd, answer.data(), answer.size());
  ::close(displayfd);
  for (;;) ::pause();
}
