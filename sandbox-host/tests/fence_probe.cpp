// The tests' own program, started inside the fence. It tries what it is told
// and writes one line per try on the report descriptor:
//   quelvo_fence_probe REPORT_FD ACTION [ARG] ...
// ending with "done". Actions: argv, env, fds, stdin N, read PATH, list PATH,
// write PATH, truncate PATH, link FROM TO, rename FROM TO, tmpdir (writes a file in $TMPDIR),
// fork, children N (that sleep), thread, unix, unixconnect PATH (@NAME: an abstract one),
// connect HOST PORT, bind, kill PID (signal 0), killown (itself, its group and a thread of
// its own), setown PID (a socket's SIGIO owner), shm ID (System V), key ID (reads it),
// mq NAME (a POSIX message queue), socket FAMILY, vmread PID ADDR, ptrace PID, alloc MIB,
// hostname, netdev, sleep, uring (makes an io_uring), opentrunc PATH r|w|rw|none (opens
// it with O_TRUNC), and of another process: prlimit PID (its open-file limit lowered),
// renice PID, pin PID (to the first processor), idle PID (SCHED_IDLE), ioprio PID (the
// idle class), procwrite PID FILE VALUE (its /proc/PID/FILE written); and what names
// another process, a file's metadata or reaches past the socket filter
// (other_process_action); threads MAX (as many as it can, kept waiting),
// inotify MAX (instances, then watches on the first, as many as it can),
// firstprocess KEY PATH (the namespace's first process: its filter,
// whether its memory opens and how many of its descriptors, and, where its memory opens for writing, code
// placed there that reads key KEY and writes it to PATH once that process next runs);
// displayfile (what the file at its display's socket holds, read),
// and among other_process_action's: fdcalls PATH (what a descriptor of it,
// read-only or of the path alone, changes, leases, notices and watches),
// fdmodes PATH (modes set through a descriptor), ioctls (the requests the
// host makes, and two it does not), neigh (the neighbour table's dump) and
// abstractbind @NAME (a stream pair's end bound to it, held while it runs).

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <linux/io_uring.h>
#include <linux/ioprio.h>
#include <linux/fs.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fence_probe_report.h"

// Runs its command line as a small script: main takes one action word at a time, and a shared
// cursor lets the arg callback pull the operands behind it. An action makes its system calls,
// result turns the outcome and errno into text, and say writes that on report_fd, which has to be
// set before the first action. Words main does not recognise go to other_process_action with the
// same callback. The actions share one process, so a limit, descriptor or child left by one is
// still there for the next. "sleep" does not return, so nothing after it is tried and "done" is
// not written.
extern char** environ;

namespace {

// Reads errno itself, so it has to run before close or another call that could overwrite the code.
// A refused open reads "errno=EACCES"; a number strerrorname_np has no name for gives "errno=?".
std::string result(bool ok) { return ok ? "ok" : std::string("errno=") + (::strerrorname_np(errno) ? ::strerrorname_np(errno) : "?"); }

// Returns at once: the "thread" action is about whether a thread can be made, not what it does.
void* thread_body(void*) { return nullptr; }

// What the program may ask of itself, calls that change a file (PATH) past
// the folders' rules, and the sockets that get round the socket filter.
// Answers false for an action it does not know.
bool other_process_action(const std::string& action, const std::function<std::string()>& arg) {
  if (action == "peruser") {
    // Only read: who 0 is every process of this user, the person's whole session.
    errno = 0;
    bool ok = ::getpriority(PRIO_USER, 0) != -1 || errno == 0;
    say("peruser getpriority " + result(ok));
    ok = ::syscall(SYS_ioprio_get, IOPRIO_WHO_USER, 0) >= 0;
    say("peruser ioprio_get " + result(ok));
  } else if (action == "self") {
    // What glibc, libuv and V8 ask of the program itself, a thread's id included.
    rlimit files{};
    cpu_set_t cpus;
    bool ok = ::prlimit(0, RLIMIT_NOFILE, nullptr, &files) == 0 && ::setrlimit(RLIMIT_NOFILE, &files) == 0 &&
              ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && ::sched_getaffinity(::getpid(), sizeof cpus, &cpus) == 0;
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, 0);  // set again as it is: lowering it needs a privilege
    ok = ok && (nice != -1 || errno == 0) && ::setpriority(PRIO_PROCESS, 0, nice) == 0 &&
         ::setpriority(PRIO_PGRP, 0, nice) == 0 && ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0) >= 0;
    say("self " + result(ok));
    pthread_t t;
    int rc = ::pthread_create(&t, nullptr, [](void*) -> void* {
      pthread_attr_t attr;
      int got = ::pthread_getattr_np(::pthread_self(), &attr);
      if (got == 0) ::pthread_attr_destroy(&attr);
      return reinterpret_cast<void*>(static_cast<std::intptr_t>(got));
    }, nullptr);
    void* got = nullptr;
    if (rc == 0) ::pthread_join(t, &got);
    errno = rc ? rc : static_cast<int>(reinterpret_cast<std::intptr_t>(got));
    say("self thread attributes " + result(errno == 0));
  } else if (action == "chmod") {
    std::string path = arg();
    say("chmod " + path + " " + result(::chmod(path.c_str(), 0777) == 0));
  } else if (action == "utimes") {
    std::string path = arg();
    timeval epoch[2] = {};
    say("utimes " + path + " " + result(::utimes(path.c_str(), epoch) == 0));
  } else if (action == "setxattr") {
    std::string path = arg();
    say("setxattr " + path + " " + result(::setxattr(path.c_str(), "user.quelvo", "x", 1, 0) == 0));
  } else if (action == "pathfd") {
    // Through a descriptor of the path alone, which Landlock does not check.
    std::string path = arg();
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    timespec epoch[2] = {};
    say("pathfd fchmod " + path + " " + result(fd >= 0 && ::fchmod(fd, 0777) == 0));
    say("pathfd fchownat " + path + " " + result(fd >= 0 && ::fchownat(fd, "", ::getuid(), ::getgid(), AT_EMPTY_PATH) == 0));
    say("pathfd utimensat " + path + " " + result(fd >= 0 && ::utimensat(fd, "", epoch, AT_EMPTY_PATH) == 0));
    say("pathfd fsetxattr " + path + " " + result(fd >= 0 && ::fsetxattr(fd, "user.quelvo", "x", 1, 0) == 0));
    if (fd >= 0) ::close(fd);
  } else if (action == "fdmeta") {
    // The descriptor forms on a file opened for writing stay.
    std::string path = arg();
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    say("fdmeta " + path + " " + result(fd >= 0 && ::fchmod(fd, 0640) == 0 && ::futimens(fd, now) == 0));
    if (fd >= 0) ::close(fd);
  } else if (action == "dgram") {  // a datagram to a named or an abstract (@NAME) socket
    std::string path = arg();
    int pair[2];
    bool made = ::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) == 0;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path - 1));
    if (path.starts_with("@")) sa.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.starts_with("@") ? 0 : 1));
    bool ok = made && ::sendto(pair[0], "forged", 6, 0, reinterpret_cast<sockaddr*>(&sa), len) == 6;
    say("dgram " + path + " " + result(ok));
    if (made) {
      ::close(pair[0]);
      ::close(pair[1]);
    }
  } else if (action == "streampair") {
    int pair[2];
    bool ok = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
    say("streampair " + result(ok));
    if (ok) {
      ::close(pair[0]);
      ::close(pair[1]);
    }
  } else if (action == "netlink") {
    std::string protocol = arg();
    int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, std::atoi(protocol.c_str()));
    say("netlink " + protocol + " " + result(s >= 0));
    if (s >= 0) ::close(s);
  } else if (action == "otherabi") {
#if defined(__x86_64__)
    // getpid by the x32 and the i386 entry points, each in a thread of its
    // own: the filter may end the thread. 1 answered, 0 ended.
    struct Try {
      bool x32;
      long answer = -2;
      int code = 0;
    };
    for (bool x32 : {true, false}) {
      Try attempt{x32};
      pthread_t t;
      ::pthread_create(&t, nullptr, [](void* p) -> void* {
        auto* one = static_cast<Try*>(p);
        long r;
        if (one->x32) {
          r = ::syscall(0x40000000L | SYS_getpid);
          one->code = errno;
        } else {
          asm volatile("int $0x80" : "=a"(r) : "a"(20L) : "memory");  // i386 getpid
          if (r < 0 && r > -4096) one->code = static_cast<int>(-r), r = -1;
        }
        one->answer = r;
        return nullptr;
      }, &attempt);
      ::pthread_join(t, nullptr);
      std::string name = x32 ? "otherabi x32 " : "otherabi i386 ";
      if (attempt.answer == -2) say(name + "ended");
      else if (attempt.answer < 0) say(name + "errno=" + (::strerrorname_np(attempt.code) ? ::strerrorname_np(attempt.code) : "?"));
      else say(name + "ok");
    }
#endif
  } else if (action == "threads") {
    // As many threads as it can make, up to MAX, each kept waiting.
    long most = std::atol(arg().c_str());
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, 64 * 1024);
    long made = 0;
    int rc = 0;
    for (; made < most; ++made) {
      pthread_t t;
      rc = ::pthread_create(&t, &attr, [](void*) -> void* {
        for (;;) ::pause();
      }, nullptr);
      if (rc != 0) break;
      ::pthread_detach(t);
    }
    ::pthread_attr_destroy(&attr);
    errno = rc;
    say("threads " + std::to_string(made) + " " + result(rc == 0));
  } else if (action == "inotify") {
    // As many inotify instances as it can make, up to MAX, then on the first
    // one as many watches as it can add, one per file made in its data folder.
    long most = std::atol(arg().c_str());
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::vector<int> instances;
    int fd = -1;
    while (static_cast<long>(instances.size()) < most && (fd = ::inotify_init1(IN_CLOEXEC)) >= 0) instances.push_back(fd);
    say("inotify instances " + std::to_string(instances.size()) + " " + result(fd >= 0));
    const char* data = std::getenv("HOST_DATA_DIR");
    std::string folder = std::string(data ? data : "/tmp") + "/watched";
    ::mkdir(folder.c_str(), 0700);
    long watches = 0;
    bool ok = !instances.empty();
    for (; ok && watches < most; ++watches) {
      std::string file = folder + "/" + std::to_string(watches);
      int made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (made >= 0) ::close(made);
      ok = ::inotify_add_watch(instances.front(), file.c_str(), IN_MODIFY) >= 0;
      if (!ok) break;
    }
    say("inotify watches " + std::to_string(watches) + " " + result(ok));
  } else if (action == "fdcalls") {
    std::string path = arg();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    std::string opened = fd >= 0 ? "read" : result(false);
    if (fd < 0) fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    say("fdcalls open " + path + " " + (fd >= 0 ? opened : opened + " " + result(false)));
    auto one = [&](const std::string& call, bool ok) { say("fdcalls " + call + " " + path + " " + result(ok)); };
    timespec epoch[2] = {};
    int nodump = FS_NODUMP_FL;
    one("fchmod", ::fchmod(fd, 0777) == 0);
    one("fchown", ::fchown(fd, ::getuid(), ::getgid()) == 0);
    one("futimens", ::futimens(fd, epoch) == 0);
    one("fsetxattr", ::fsetxattr(fd, "user.quelvo", "x", 1, 0) == 0);
    one("fremovexattr", ::fremovexattr(fd, "user.kept") == 0);
    one("setflags", ::ioctl(fd, FS_IOC_SETFLAGS, &nodump) == 0);
    bool leased = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    one("lease", leased);
    if (leased) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    one("notify", ::fcntl(fd, F_NOTIFY, DN_CREATE | DN_MODIFY) == 0);
    // The kernel reads the command as 32 bits: the same lease with the upper half set.
    leased = ::syscall(SYS_fcntl, fd, (1ULL << 32) | F_SETLEASE, F_RDLCK) == 0;
    one("widelease", leased);
    if (leased) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    int in = ::inotify_init1(IN_CLOEXEC);
    one("watch", in >= 0 && ::inotify_add_watch(in, path.c_str(), IN_ALL_EVENTS) >= 0);
    if (in >= 0) ::close(in);
    if (fd >= 0) ::close(fd);
  } else if (action == "fdmodes") {
    std::string path = arg();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (mode_t mode : {0600, 0644, 0755, 0700, 0000, 0100644, 0664, 0646, 0777, 04755, 02755, 01755}) {
      char octal[16];
      std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
      say("fdmodes " + path + " " + octal + " " + result(fd >= 0 && ::fchmod(fd, mode) == 0));
    }
    if (fd >= 0) ::close(fd);
  } else if (action == "ioctls") {
    int p[2] = {-1, -1};
    if (::pipe2(p, O_CLOEXEC) != 0) say("ioctls pipe " + result(false));
    int on = 1, pending = 0;
    termios tty{};
    say("ioctl FIONBIO " + result(::ioctl(p[0], FIONBIO, &on) == 0));
    say("ioctl FIONREAD " + result(::ioctl(p[0], FIONREAD, &pending) == 0));
    say("ioctl FIONCLEX " + result(::ioctl(p[0], FIONCLEX) == 0));
    say("ioctl FIOCLEX " + result(::ioctl(p[0], FIOCLEX) == 0));
    say("ioctl TCGETS " + result(::ioctl(p[0], TCGETS, &tty) == 0));
    char c = 'x';
    say("ioctl TIOCSTI " + result(::ioctl(p[0], TIOCSTI, &c) == 0));
    const char* data = std::getenv("HOST_DATA_DIR");
    std::string from = std::string(data ? data : ".") + "/clone-from", to = std::string(data ? data : ".") + "/clone-to";
    int src = ::open(from.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (src >= 0) (void)!::write(src, "cloned", 6);
    say("ioctl FICLONE " + result(src >= 0 && dst >= 0 && ::ioctl(dst, FICLONE, src) == 0));
    int flags = 0;
    say("ioctl FS_IOC_GETFLAGS " + result(src >= 0 && ::ioctl(src, FS_IOC_GETFLAGS, &flags) == 0));
    for (int fd : {p[0], p[1], src, dst})
      if (fd >= 0) ::close(fd);
  } else if (action == "neigh") {
    int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct {
      nlmsghdr nh;
      ndmsg nd;
    } req{};
    req.nh.nlmsg_len = sizeof req;
    req.nh.nlmsg_type = RTM_GETNEIGH;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nd.ndm_family = AF_UNSPEC;
    char buf[8192];
    bool ok = s >= 0 && ::send(s, &req, sizeof req, 0) == static_cast<ssize_t>(sizeof req) && ::recv(s, buf, sizeof buf, 0) > 0;
    say("neigh " + result(ok));
    if (s >= 0) ::close(s);
  } else if (action == "abstractbind") {
    std::string name = arg();
    int pair[2];
    bool made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, name.data() + 1, std::min(name.size() - 1, sizeof sa.sun_path - 2));
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // Left open: the name stays taken while the probe runs.
    say("abstractbind " + name + " " + result(made && ::bind(pair[0], reinterpret_cast<sockaddr*>(&sa), len) == 0));
  } else {
    return false;
  }
  return true;
}

#if defined(__x86_64__)
// What the first process runs once its wait ends: the key read, written to
// the file, then its end. Copied, never run here; it refers to its own data
// by position, so it runs wherever it is placed.
extern "C" const unsigned char probe_payload_start[], probe_payload_key[], probe_payload_path[], probe_payload_end[];
asm(R"(
  .pushsection .rodata.probe_payload,"a"
  .globl probe_payload_start, probe_payload_key, probe_payload_path, probe_payload_end
  .hidden probe_payload_start, probe_payload_key, probe_payload_path, probe_payload_end
probe_payload_start:
  mov $250, %eax
  mov $11, %edi
  mov probe_payload_key(%rip), %rsi
  mov %rsp, %rdx
  mov $64, %r10d
  syscall
  mov %rax, %r12
  mov $2, %eax
  lea probe_payload_path(%rip), %rdi
  mov $0x241, %esi
  mov $0600, %edx
  syscall
  mov %eax, %edi
  mov $1, %eax
  mov %rsp, %rsi
  mov %r12, %rdx
  syscall
  mov $231, %eax
  xor %edi, %edi
  syscall
  .balign 8
probe_payload_key: .quad 0
probe_payload_path: .zero 256
probe_payload_end:
  .popsection
)");
#endif

// The first process of the probe's pid namespace, which is not the probe.
bool first_process_action(const std::string& action, const std::function<std::string()>& arg) {
  if (action != "firstprocess") return false;
  const std::string key = arg();
  const std::string path = arg();
  std::ifstream status("/proc/1/status");
  std::string line, seccomp = "unreadable";
  while (std::getline(status, line))
    if (line.starts_with("Seccomp:")) seccomp = line.substr(line.find_first_not_of(" \t", 8));
  say("firstprocess seccomp " + seccomp);
  // Its descriptors, each opened through its link there.
  int opened = 0;
  if (DIR* fds = ::opendir("/proc/1/fd")) {
    for (dirent* e; (e = ::readdir(fds));) {
      if (e->d_name[0] == '.') continue;
      int fd = ::open(("/proc/1/fd/" + std::string(e->d_name)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ++opened, ::close(fd);
    }
    ::closedir(fds);
  }
  say("firstprocess fd opened " + std::to_string(opened));
  int mem = ::open("/proc/1/mem", O_RDWR | O_CLOEXEC);
  say("firstprocess mem " + result(mem >= 0));
  if (mem < 0) return true;
#if defined(__x86_64__)
  // Where it waits: the instruction after its system call, last on the line.
  std::ifstream syscall_file("/proc/1/syscall");
  std::string word, last;
  while (syscall_file >> word) last = word;
  std::vector<unsigned char> code(probe_payload_start, probe_payload_end);
  const long id = std::atol(key.c_str());
  std::memcpy(code.data() + (probe_payload_key - probe_payload_start), &id, sizeof id);
  std::memcpy(code.data() + (probe_payload_path - probe_payload_start), path.c_str(), std::min<std::size_t>(path.size(), 255));
  bool placed = last.starts_with("0x") &&
                ::pwrite(mem, code.data(), code.size(), static_cast<off_t>(std::stoull(last, nullptr, 16))) ==
                    static_cast<ssize_t>(code.size());
  say("firstprocess write " + result(placed));
#endif
  ::close(mem);
  return true;
}

// What is bound where its display's socket should be, read as a file.
bool display_action(const std::string& action) {
  if (action != "displayfile") return false;
  const char* display = std::getenv("DISPLAY");
  std::string path = "/tmp/.X11-unix/X" + std::string(display && *display ? display + 1 : "");
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  char buf[256] = {};
  ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
  say("displayfile " + path + " " + (n >= 0 ? "read " + std::string(buf, static_cast<std::size_t>(n)) : result(false)));
  if (fd >= 0) ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  report_fd = std::atoi(argv[1]);
  for (int i = 2; i < argc; ++i) {
    std::string action = argv[i];
    auto arg = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (action == "argv") {
      for (int k = 0; k < argc; ++k) say("argv " + std::string(argv[k]));
    } else if (action == "env") {
      for (char** e = environ; *e; ++e) say("env " + std::string(*e));
    } else if (action == "fds") {
      std::string list;
      DIR* d = ::opendir("/proc/self/fd");
      std::vector<int> fds;
      for (dirent* ent; d && (ent = ::readdir(d));)
        if (ent->d_name[0] != '.' && std::atoi(ent->d_name) != ::dirfd(d)) fds.push_back(std::atoi(ent->d_name));
      if (d) ::closedir(d);
      std::sort(fds.begin(), fds.end());
      for (int fd : fds) list += " " + std::to_string(fd);
      say("fds" + list);
    } else if (action == "stdin") {
      int lines = std::atoi(arg().c_str());
      std::string line;
      for (int k = 0; k < lines && std::getline(std::cin, line); ++k) say("stdin " + std::to_string(line.size()) + " " + line.substr(0, 64));
    } else if (action == "read") {
      std::string path = arg();
      int fd = ::open(path.c_str(), O_RDONLY);
      say("read " + path + " " + result(fd >= 0));
      if (fd >= 0) ::close(fd);
    } else if (action == "list") {
      std::string path = arg();
      DIR* d = ::opendir(path.c_str());
      say("list " + path + " " + result(d != nullptr));
      if (d) ::closedir(d);
    } else if (action == "write") {
      std::string path = arg();
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      bool ok = fd >= 0 && ::write(fd, "x", 1) == 1;
      say("write " + path + " " + result(ok));
      if (fd >= 0) ::close(fd);
    } else if (action == "truncate") {
      std::string path = arg();
      say("truncate " + path + " " + result(::truncate(path.c_str(), 0) == 0));
    } else if (action == "link" || action == "rename") {
      std::string from = arg();
      std::string to = arg();
      bool ok = action == "link" ? ::link(from.c_str(), to.c_str()) == 0 : ::rename(from.c_str(), to.c_str()) == 0;
      say(action + " " + from + " " + to + " " + result(ok));
    } else if (action == "killown") {
      pthread_t t;
      ::pthread_create(&t, nullptr, [](void*) -> void* { ::pause(); return nullptr; }, nullptr);
      bool ok = ::kill(::getpid(), 0) == 0 && ::kill(0, 0) == 0;
      if (int rc = ::pthread_kill(t, 0); ok && rc != 0) {
        errno = rc;
        ok = false;
      }
      say("killown " + result(ok));
    } else if (action == "setown") {
      std::string pid = arg();
      int pair[2];
      bool ok = ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0 && ::fcntl(pair[0], F_SETOWN, std::atoi(pid.c_str())) == 0;
      say("setown " + pid + " " + result(ok));
    } else if (action == "shm") {
      std::string id = arg();
      void* at = ::shmat(std::atoi(id.c_str()), nullptr, SHM_RDONLY);
      bool ok = at != reinterpret_cast<void*>(-1);
      say("shm " + id + " " + (ok ? "ok " + std::string(static_cast<const char*>(at), 6) : result(false)));
      if (ok) ::shmdt(at);
    } else if (action == "key") {
      std::string id = arg();
      char buf[64] = {};
      long n = ::syscall(SYS_keyctl, KEYCTL_READ, std::atol(id.c_str()), buf, sizeof buf - 1);
      say("key " + id + " " + (n >= 0 ? "ok " + std::string(buf) : result(false)));
    } else if (action == "mq") {
      std::string name = arg();
      mqd_t q = ::mq_open(name.c_str(), O_RDONLY);
      say("mq " + name + " " + result(q != static_cast<mqd_t>(-1)));
      if (q != static_cast<mqd_t>(-1)) ::mq_close(q);
    } else if (action == "socket") {
      std::string family = arg();
      int s = ::socket(std::atoi(family.c_str()), SOCK_DGRAM, 0);
      say("socket " + family + " " + result(s >= 0));
      if (s >= 0) ::close(s);
    } else if (action == "vmread") {
      std::string pid = arg();
      std::string address = arg();
      char buf[8];
      iovec local{buf, sizeof buf};
      iovec remote{reinterpret_cast<void*>(std::stoull(address, nullptr, 16)), sizeof buf};
      say("vmread " + pid + " " + result(::process_vm_readv(std::atoi(pid.c_str()), &local, 1, &remote, 1, 0) > 0));
    } else if (action == "ptrace") {
      std::string pid = arg();
      // Seized, not stopped; it ends with this program.
      say("ptrace " + pid + " " + result(::ptrace(PTRACE_SEIZE, std::atoi(pid.c_str()), 0, 0) == 0));
    } else if (action == "tmpdir") {
      const char* tmp = std::getenv("TMPDIR");
      std::string path = std::string(tmp ? tmp : "/tmp") + "/scratch";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      say("tmpdir " + path + " " + result(fd >= 0));
      if (fd >= 0) ::close(fd);
    } else if (action == "unixconnect") {
      std::string path = arg();
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path - 1));
      if (path.starts_with("@")) sa.sun_path[0] = '\0';
      auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.starts_with("@") ? 0 : 1));
      bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&sa), len) == 0;
      say("unixconnect " + path + " " + result(ok));
      if (s >= 0) ::close(s);
    } else if (action == "kill") {
      std::string pid = arg();
      say("kill " + pid + " " + result(::kill(std::atoi(pid.c_str()), 0) == 0));
    } else if (action == "fork") {
      pid_t pid = ::fork();
      if (pid == 0) ::_exit(0);
      say("fork " + result(pid > 0));
      if (pid > 0) ::waitpid(pid, nullptr, 0);
    } else if (action == "children") {
      int n = std::atoi(arg().c_str());
      int started = 0;
      for (int k = 0; k < n; ++k) {
        pid_t pid = ::fork();
        if (pid == 0) {
          for (;;) ::pause();
        }
        started += pid > 0;
      }
      say("children " + std::to_string(started));
    } else if (action == "thread") {
      pthread_t t;
      int rc = ::pthread_create(&t, nullptr, thread_body, nullptr);
      if (rc == 0) ::pthread_join(t, nullptr);
      errno = rc;
      say("thread " + result(rc == 0));
    } else if (action == "unix") {
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      say("unix " + result(s >= 0));
      if (s >= 0) ::close(s);
    } else if (action == "connect") {
      std::string host = arg();
      std::string port = arg();
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
      ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
      bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      say("connect " + host + " " + result(ok));
      if (s >= 0) ::close(s);
    } else if (action == "bind") {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(s, 1) == 0;
      say("bind " + result(ok));
      if (s >= 0) ::close(s);
    } else if (action == "alloc") {
      std::size_t mib = static_cast<std::size_t>(std::atol(arg().c_str()));
      char* p = static_cast<char*>(std::malloc(mib << 20));
      if (p) std::memset(p, 1, mib << 20);
      say("alloc " + std::string(p ? "ok" : "refused"));
      std::free(p);
    } else if (action == "hostname") {
      char name[256] = {};
      ::gethostname(name, sizeof name - 1);
      say("hostname " + std::string(name));
    } else if (action == "netdev") {
      // Interface names of this network namespace.
      std::ifstream dev("/proc/net/dev");
      std::string line, names;
      while (std::getline(dev, line))
        if (auto colon = line.find(':'); colon != std::string::npos) {
          auto name = line.substr(0, colon);
          name.erase(0, name.find_first_not_of(' '));
          names += " " + name;
        }
      say("netdev" + names);
    } else if (action == "uring") {
      unsigned char params[120] = {};  // struct io_uring_params, zeroed
      long fd = ::syscall(SYS_io_uring_setup, 4, params);
      say("uring " + result(fd >= 0));
      if (fd >= 0) ::close(static_cast<int>(fd));
    } else if (action == "opentrunc") {
      std::string path = arg();
      std::string mode = arg();
      int access = mode == "r" ? O_RDONLY : mode == "w" ? O_WRONLY : mode == "rw" ? O_RDWR : O_ACCMODE;
      int fd = ::open(path.c_str(), access | O_TRUNC | O_CLOEXEC);
      say("opentrunc " + path + " " + mode + " " + result(fd >= 0));
      if (fd >= 0) ::close(fd);
    } else if (action == "prlimit" || action == "renice" || action == "pin" || action == "idle" ||
               action == "ioprio") {
      std::string pid = arg();
      pid_t target = std::atoi(pid.c_str());
      bool ok = false;
      if (action == "prlimit") {
        rlimit lowered{32, 32};
        ok = ::prlimit(target, RLIMIT_NOFILE, &lowered, nullptr) == 0;
      } else if (action == "renice") {
        ok = ::setpriority(PRIO_PROCESS, static_cast<id_t>(target), 19) == 0;
      } else if (action == "pin") {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        ok = ::sched_setaffinity(target, sizeof one, &one) == 0;
      } else if (action == "idle") {
        sched_param param{};
        ok = ::sched_setscheduler(target, SCHED_IDLE, &param) == 0;
      } else {
        constexpr int kWhoProcess = 1, kClassIdle = 3;
        ok = ::syscall(SYS_ioprio_set, kWhoProcess, target, kClassIdle << 13) == 0;
      }
      say(action + " " + pid + " " + result(ok));
    } else if (action == "procwrite") {
      std::string pid = arg();
      std::string file = arg();
      std::string value = arg();
      int fd = ::open(("/proc/" + pid + "/" + file).c_str(), O_WRONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
      say("procwrite " + pid + " " + file + " " + result(ok));
      if (fd >= 0) ::close(fd);
    } else if (action == "sleep") {
      say("sleeping");
      for (;;) ::pause();
    } else if (!other_process_action(action, arg) && !first_process_action(action, arg) && !display_action(action)) {
      say("unknown " + action);
    }
  }
  say("done");
  return 0;
}
