// quelvo-fence-enter: the last step inside the fence before the confined
// program runs. It applies the Landlock rule set (the same folders the mount
// namespace shows), says "ready" on the status descriptor and execs the
// program. Landlock cannot go before the namespaces are built (it forbids the
// mounts), so it runs here, inside them.
//
//   quelvo-fence-enter STATUS_FD [--ro PATH]... [--rw PATH]... [--dev PATH]...
//                      [--unix PATH]... [--proc-self] [--no-tcp-bind] [--no-network] [--own-ipc]
//                      [--own-abstract-unix] [--own-process] [--landlock-only] [--landlock-abi-cap N]
//                      [--first-process] [--seccomp FD] [--stderr-null | --stderr FD] -- PROGRAM ARGS...
//
// Without the namespace layer Landlock carries more: --no-network refuses
// every TCP and UDP bind and connect the kernel's Landlock knows, --own-ipc
// keeps signals and named unix sockets to the program's own (a --unix PATH
// socket stays reachable), --own-abstract-unix abstract unix sockets too (a
// display a program uses must then offer none: libxcb gives up on the
// display's named socket when its abstract one is refused, and takes it when
// there is none), --sockets PATH lets it make sockets there and nothing
// else, --new-files PATH make, read and write files there (the filter keeps
// writes to new files), and --proc-self
// grants its own folder of /proc (this process's: the program keeps its id)
// but its network's files.
//
// --landlock-only: no mount namespace shows the folders, Landlock alone holds
// them: without Landlock the start fails, and what the kernel's Landlock
// cannot refuse yet the filter of this program refuses (truncation by path,
// and by an open for reading with O_TRUNC, below version 3; with --own-ipc,
// signals to other processes below version 6). A program with one thread
// group keeps signals to itself and its group.
// --own-process: the calls that name a process (its limits, priorities,
// scheduling, processors, disk priority) keep to this one, on both roads; a
// filter built before the start cannot know its id. Another id answers EPERM,
// except sched_getaffinity, which glibc asks of each thread by its id and
// where it takes only ENOSYS for "none".
// --landlock-abi-cap N: use Landlock as if the kernel offered version N at
// most (0: none). Only tests pass it, to walk older kernels' roads.
// --first-process: this is the first process of the program's pid namespace
// (bubblewrap's --as-pid-1). It stays, as the namespace's reaper, under the
// same Landlock domain, not dumpable (so its memory, descriptors and
// tracing are closed to the program through /proc, with or without
// Landlock) and under a filter of its own that lets it wait and end; the
// program runs in a process of its own and the first process ends with it,
// with its exit code (128 and the signal's number for a signal).
//
// The system-call filter is loaded here too, last, so that nothing between it
// and the program needs a call it refuses.
//
// Status lines: "warn <text>", "fail <call> <errno>", "ready".
//
//   quelvo-fence-enter --routes USERNS_FD NETNS_FD
//
// joins a child's user and network namespaces (from outside, before the child
// runs) and makes the private address ranges unreachable there; the exit code
// is 0 or the errno of the failed step.
//
//   quelvo-fence-enter --in-userns USERNS_FD [NAME=VALUE]... [--private-run [--keep-run DIR]...]
//                      [-- PROGRAM ARGS...]
//
// joins a child's user namespace from outside, sets that namespace's own
// bounds (NAME under /proc/sys/user: what the child's processes may hold of
// the person's per-user pools) and runs PROGRAM there, as that namespace's
// root and nothing more outside it; --private-run gives it a mount namespace
// whose /run holds only the folders named. Without a program the exit code
// is 0 or the errno of the failed step.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Declared here: the system headers may predate the kernel's rule set fields.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

constexpr std::uint64_t kExecute = 1ULL << 0, kWriteFile = 1ULL << 1, kReadFile = 1ULL << 2, kReadDir = 1ULL << 3;
constexpr std::uint64_t kMakeReg = 1ULL << 8, kMakeSock = 1ULL << 9;
constexpr std::uint64_t kRefer = 1ULL << 13, kTruncate = 1ULL << 14, kIoctlDev = 1ULL << 15;
constexpr std::uint64_t kResolveUnix = 1ULL << 16;
constexpr std::uint64_t kNetBindTcp = 1ULL << 0, kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kNetBindUdp = 1ULL << 2, kNetConnectSendUdp = 1ULL << 3;
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0, kScopeSignal = 1ULL << 1;
constexpr int kRulePathBeneath = 1;
constexpr unsigned kCreateRulesetVersion = 1U << 0;

int status_fd = -1;

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(status_fd, text.data(), text.size());
}

[[noreturn]] void fail_with(const char* call, int code) {
  say(std::string("fail ") + call + " " + std::to_string(code));
  ::_exit(127);
}

std::uint64_t fs_rights(long abi) {
  std::uint64_t all = (1ULL << 13) - 1;
  if (abi >= 2) all |= kRefer;
  if (abi >= 3) all |= kTruncate;
  if (abi >= 5) all |= kIoctlDev;
  return all;
}

struct Rule {
  std::string path;
  std::uint64_t access;
};

struct Limits {
  bool no_tcp_bind = false;
  bool no_network = false;
  bool own_ipc = false;
  bool own_abstract_unix = false;
  bool landlock_only = false;
  bool own_process = false;
  bool first_process = false;
  long abi_cap = -1;  // -1: the kernel's own
};

// Each entry of this process's folder of /proc but its network's files (on
// the road where they are the machine's: every connection of every user),
// and of its main thread's folder the same. Links are left out: a rule is
// placed on what a path resolves to, and `root` and `cwd` resolve outside.
// Later threads' folders are not there; what they read is the process's.
void add_own_proc(std::vector<Rule>& rules) {
  const std::uint64_t access = kReadFile | kWriteFile | kReadDir | kTruncate;
  const std::string self = "/proc/" + std::to_string(::getpid());
  auto entries_of = [&](const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) fail_with("opendir(/proc)", errno);
    for (dirent* e; (e = ::readdir(d));) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == "net" || name == "task" || e->d_type == DT_LNK) continue;
      rules.push_back({folder + "/" + name, access});
    }
    ::closedir(d);
  };
  entries_of(self);
  entries_of(self + "/task/" + std::to_string(::getpid()));
}

int make_ruleset(RulesetAttr attr, std::size_t size) {
  return static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
}

// The Landlock version in force afterwards, 0 for none.
long apply_landlock(const std::vector<Rule>& rules, const Limits& limits) {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  int absent = errno;
  if (abi >= 0 && limits.abi_cap >= 0 && abi > limits.abi_cap) {
    abi = limits.abi_cap;
    absent = ENOSYS;
  }
  if (abi <= 0) {
    if (abi < 0 && absent != ENOSYS && absent != EOPNOTSUPP) fail_with("landlock_create_ruleset", absent);
    // Nothing else would hold the folders back.
    if (limits.landlock_only) fail_with("landlock_create_ruleset", absent);
    say("warn Landlock is not offered by this kernel; the mount namespace alone limits the folders");
    return 0;
  }
  std::uint64_t handled = fs_rights(abi);
  if (limits.own_ipc && abi >= 9) handled |= kResolveUnix;
  RulesetAttr attr{handled, 0, 0};
  if (abi >= 4) {
    if (limits.no_tcp_bind) attr.handled_access_net |= kNetBindTcp;
    if (limits.no_network) attr.handled_access_net |= kNetBindTcp | kNetConnectTcp | kNetBindUdp | kNetConnectSendUdp;
  }
  if (abi >= 6) {
    if (limits.own_ipc) attr.scoped |= kScopeSignal;
    if (limits.own_abstract_unix) attr.scoped |= kScopeAbstractUnix;
  }
  std::size_t attr_size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
  if (limits.no_tcp_bind && abi < 4) say("warn Landlock of this kernel has no network rules; TCP listening stays possible");
  if (limits.no_network && abi < 4)
    say("warn Landlock of this kernel has no network rules; the system-call filter alone keeps the network out");
  int ruleset = make_ruleset(attr, attr_size);
  // UDP rules came after TCP ones: a kernel that knows TCP only refuses them.
  if (ruleset < 0 && errno == EINVAL && (attr.handled_access_net & (kNetBindUdp | kNetConnectSendUdp))) {
    attr.handled_access_net &= ~(kNetBindUdp | kNetConnectSendUdp);
    ruleset = make_ruleset(attr, attr_size);
  }
  if (ruleset < 0) fail_with("landlock_create_ruleset", errno);
  for (const auto& rule : rules) {
    int fd = ::open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // an optional folder this system lacks
      fail_with("open(O_PATH)", errno);
    }
    struct stat st{};
    ::fstat(fd, &st);
    std::uint64_t allowed = rule.access & handled;
    // Rules on a file may hold only the rights that apply to files.
    if (!S_ISDIR(st.st_mode)) allowed &= kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev | kResolveUnix;
    if (allowed == 0) {
      ::close(fd);
      continue;
    }
    PathBeneathAttr beneath{allowed, fd};
    if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &beneath, 0) != 0)
      fail_with("landlock_add_rule", errno);
    ::close(fd);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail_with("prctl(PR_SET_NO_NEW_PRIVS)", errno);
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) fail_with("landlock_restrict_self", errno);
  ::close(ruleset);
  return abi;
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the fence's own filter knows x86_64 and aarch64"
#endif

// A small filter of what Landlock of this version leaves open. Every branch
// starts with the call's number in the accumulator and ends in a return.
class OwnFilter {
 public:
  bool empty() const { return code_.empty(); }
  // The call fails with `code`.
  void refuse(int nr, int code) { on_call(nr, {stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(code))}); }
  // Allowed when argument `arg` (its low 32 bits) is one of `values`; `code` (EPERM) otherwise.
  void only(int nr, unsigned arg, std::vector<std::uint32_t> values, std::uint32_t code = EPERM) {
    on_call(nr, only_block(arg, values, code));
  }
  // Allowed when argument 0 is one of `kinds` and argument 1 one of `values`; EPERM otherwise.
  void only_pair(int nr, const std::vector<std::uint32_t>& kinds, const std::vector<std::uint32_t>& values) {
    std::vector<sock_filter> block{load_arg(0)};
    const auto n = kinds.size();
    for (std::size_t k = 0; k < n; ++k) block.push_back(jump(kinds[k], static_cast<std::uint8_t>(n - k), 0));
    block.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    auto rest = only_block(1, values);
    block.insert(block.end(), rest.begin(), rest.end());
    on_call(nr, block);
  }
  // fcntl: F_SETOWN to others refused, F_SETOWN_EX (a pointer) refused whole.
  void fcntl_owner(std::uint32_t pid) {
    std::vector<sock_filter> block{load_arg(1), jump(F_SETOWN_EX, 2, 0), jump(F_SETOWN, 2, 0),
                                   stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                                   stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM)};
    auto owner = only_block(2, {pid, static_cast<std::uint32_t>(-static_cast<std::int32_t>(pid)), 0});
    block.insert(block.end(), owner.begin(), owner.end());
    on_call(SYS_fcntl, block);
  }
  // Refused when argument `arg` masked with `mask` is one of `values`.
  void refuse_masked(int nr, unsigned arg, std::uint32_t mask, const std::vector<std::uint32_t>& values, int code) {
    std::vector<sock_filter> b{load_arg(arg), stmt(BPF_ALU | BPF_AND | BPF_K, mask)};
    const auto n = values.size();
    for (std::size_t k = 0; k < n; ++k) b.push_back(jump(values[k], static_cast<std::uint8_t>(n - k), 0));
    b.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    b.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(code)));
    on_call(nr, b);
  }
  // ioctl: the socket's and file's owner calls refused.
  void ioctl_owner() {
    on_call(SYS_ioctl, {load_arg(1), jump(FIOSETOWN, 2, 0), jump(SIOCSPGRP, 1, 0),
                        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW), stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM)});
  }
  std::vector<sock_filter> program() const {
    std::vector<sock_filter> p{stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                               jump(kAuditArch, 1, 0), stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
                               stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
#if defined(__x86_64__)
    // The x32 calls, which no program of ours makes, by other numbers.
    p.push_back(sock_filter{BPF_JMP | BPF_JGE | BPF_K, 0, 1, 0x40000000U});
    p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
#endif
    p.insert(p.end(), code_.begin(), code_.end());
    p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return p;
  }

 private:
  static sock_filter stmt(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }
  static sock_filter jump(std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, jt, jf, k};
  }
  static sock_filter load_arg(unsigned arg) {
    // The low half on a little-endian machine: pids, commands and flags are 32-bit.
    return stmt(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * arg));
  }
  static std::vector<sock_filter> only_block(unsigned arg, const std::vector<std::uint32_t>& values,
                                             std::uint32_t code = EPERM) {
    std::vector<sock_filter> b{load_arg(arg)};
    const auto n = values.size();
    for (std::size_t k = 0; k < n; ++k) b.push_back(jump(values[k], static_cast<std::uint8_t>(n - k), 0));
    b.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | code));
    b.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return b;
  }
  void on_call(int nr, const std::vector<sock_filter>& block) {
    code_.push_back(jump(static_cast<std::uint32_t>(nr), 0, static_cast<std::uint8_t>(block.size())));
    code_.insert(code_.end(), block.begin(), block.end());
  }
  std::vector<sock_filter> code_;
};

// What the filter holds where Landlock of version `abi` cannot.
OwnFilter filter_for(long abi, const Limits& limits) {
  OwnFilter f;
  if (limits.own_process) {
    // 0 or its own id; its group is its own (a new session), so the same id.
    std::vector<std::uint32_t> self{0, static_cast<std::uint32_t>(::getpid())};
    for (int nr : {SYS_prlimit64, SYS_sched_setaffinity, SYS_sched_getparam, SYS_sched_setparam,
                   SYS_sched_getscheduler, SYS_sched_setscheduler, SYS_sched_getattr, SYS_sched_setattr,
                   SYS_sched_rr_get_interval})
      f.only(nr, 0, self);
    f.only(SYS_sched_getaffinity, 0, self, ENOSYS);
    constexpr std::uint32_t kIoprioWhoProcess = 1, kIoprioWhoPgrp = 2;
    f.only_pair(SYS_getpriority, {PRIO_PROCESS, PRIO_PGRP}, self);
    f.only_pair(SYS_setpriority, {PRIO_PROCESS, PRIO_PGRP}, self);
    f.only_pair(SYS_ioprio_get, {kIoprioWhoProcess, kIoprioWhoPgrp}, self);
    f.only_pair(SYS_ioprio_set, {kIoprioWhoProcess, kIoprioWhoPgrp}, self);
  }
  if (!limits.landlock_only) return f;
  if (abi < 3) {
    f.refuse(SYS_truncate, EPERM);
    // An open for writing is Landlock's to refuse before O_TRUNC cuts; one for
    // reading only (or for neither, access mode 3) is checked as a read, and
    // then cuts the file. openat2's flags are out of the filter's sight: the
    // caller falls back to openat.
    constexpr std::uint32_t kMask = O_TRUNC | O_ACCMODE;
#ifdef SYS_open
    f.refuse_masked(SYS_open, 1, kMask, {O_TRUNC | O_RDONLY, O_TRUNC | O_ACCMODE}, EPERM);
#endif
    f.refuse_masked(SYS_openat, 2, kMask, {O_TRUNC | O_RDONLY, O_TRUNC | O_ACCMODE}, EPERM);
    f.refuse(SYS_openat2, ENOSYS);
  }
  if (limits.own_ipc && abi < 6) {
    // Its own process, and its own group (which it cannot leave): its id
    // stays the program's through the exec.
    auto pid = static_cast<std::uint32_t>(::getpid());
    auto group = static_cast<std::uint32_t>(-static_cast<std::int32_t>(pid));
    f.only(SYS_kill, 0, {pid, 0, group});
    f.only(SYS_tgkill, 0, {pid});
    f.only(SYS_rt_sigqueueinfo, 0, {pid});
    f.only(SYS_rt_tgsigqueueinfo, 0, {pid});
    f.refuse(SYS_tkill, EPERM);  // a thread id alone may be anyone's
    f.refuse(SYS_pidfd_send_signal, EPERM);
    f.fcntl_owner(pid);  // SIGIO and SIGURG go to a file's owner
    f.ioctl_owner();
  }
  return f;
}

void load_filter(const std::vector<sock_filter>& program) {
  sock_fprog prog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail_with("prctl(PR_SET_NO_NEW_PRIVS)", errno);
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) fail_with("prctl(PR_SET_SECCOMP)", errno);
}

// The first process's own filter: waiting, closing its descriptors and ending.
std::vector<sock_filter> first_process_filter() {
  auto stmt = [](std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; };
  std::vector<sock_filter> p{stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                             sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 1, 0, kAuditArch},
                             stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
                             stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (long nr : {SYS_waitid, SYS_wait4, SYS_close_range, SYS_exit, SYS_exit_group, SYS_rt_sigreturn,
                  SYS_restart_syscall}) {
    p.push_back(sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<std::uint32_t>(nr)});
    p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  return p;
}

// Returns in the program's own process; the first process stays here until
// the program ends, and ends with its exit code. Not dumpable from before
// the fork, so the program never finds it open; the program's exec makes
// the program's own process dumpable again.
void become_first_process() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail_with("prctl(PR_SET_DUMPABLE)", errno);
  ::signal(SIGCHLD, SIG_DFL);  // what it starts stays to be waited for
  pid_t program = ::fork();
  if (program < 0) fail_with("fork", errno);
  if (program == 0) return;
  load_filter(first_process_filter());
  // Nothing of the program's: its standard input ends when it does.
  ::syscall(SYS_close_range, 0U, ~0U, 0U);
  // Ended by the call itself: a library's own exit work (a sanitizer's leak
  // check starts a thread) is past this filter and would change the code.
  auto end_with = [](int code) {
    for (;;) ::syscall(SYS_exit_group, code);
  };
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED) != 0) {
      if (errno == EINTR) continue;
      end_with(127);
    }
    if (info.si_pid != program) continue;  // a process the program left behind
    end_with(info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status);
  }
}

// No capabilities for the program, even when the desktop application runs as
// root: bubblewrap drops them inside its namespaces, this holds them down on
// the road without. The bounding set goes first (it needs CAP_SETPCAP, which
// only a process that has it can drop), so no later exec gains any back.
void drop_capabilities() {
  for (int cap = 0; cap <= 63; ++cap)
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) fail_with("capset", errno);
}

void load_seccomp(int fd) {
  std::string program;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_with("read(seccomp)", errno);
    if (n == 0) break;
    program.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (program.empty() || program.size() % sizeof(sock_filter) != 0) fail_with("seccomp", EINVAL);
  std::vector<sock_filter> code(program.size() / sizeof(sock_filter));
  std::memcpy(code.data(), program.data(), program.size());
  load_filter(code);
}

// LAN, link-local and carrier-grade NAT ranges. The user-mode network's own
// 10.0.2.0/24 keeps its more specific route, so its gateway and DNS stay reachable.
constexpr struct {
  const char* net;
  unsigned char bits;
} kPrivate[] = {{"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"169.254.0.0", 16}, {"100.64.0.0", 10}};

int add_unreachable(int sock, const char* net, unsigned char bits, unsigned seq) {
  struct {
    nlmsghdr nh;
    rtmsg rt;
    char attrs[64];
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_NEWROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  req.nh.nlmsg_seq = seq;
  req.rt.rtm_family = AF_INET;
  req.rt.rtm_dst_len = bits;
  req.rt.rtm_table = RT_TABLE_MAIN;
  req.rt.rtm_protocol = RTPROT_STATIC;
  req.rt.rtm_scope = RT_SCOPE_UNIVERSE;
  req.rt.rtm_type = RTN_UNREACHABLE;
  auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
  attr->rta_type = RTA_DST;
  attr->rta_len = RTA_LENGTH(4);
  if (::inet_pton(AF_INET, net, RTA_DATA(attr)) != 1) return EINVAL;
  req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_ALIGN(attr->rta_len);
  if (::send(sock, &req, req.nh.nlmsg_len, 0) < 0) return errno;
  char buf[4096];
  ssize_t n = ::recv(sock, buf, sizeof buf, 0);
  if (n < 0) return errno;
  auto* reply = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(reply, static_cast<unsigned>(n)) || reply->nlmsg_type != NLMSG_ERROR) return EPROTO;
  return -static_cast<nlmsgerr*>(NLMSG_DATA(reply))->error;
}

int refuse_private_ranges(int userns, int netns) {
  if (::setns(userns, CLONE_NEWUSER) != 0) return errno;
  if (::setns(netns, CLONE_NEWNET) != 0) return errno;
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return errno;
  unsigned seq = 1;
  for (const auto& range : kPrivate)
    if (int e = add_unreachable(sock, range.net, range.bits, seq++); e && e != EEXIST) return e;
  return 0;
}

// A mount namespace of its own whose /run is empty but for `keep` (what
// /etc/resolv.conf leads to): the person's session bus, keyring and other
// sockets are not there. The folders are held open before /run is covered,
// and in the new namespace: a bind's source must be one of its own mounts.
int private_run(const std::vector<std::string>& keep) {
  for (const auto& dir : keep)
    if (!dir.starts_with("/run/") || dir.find("/../") != std::string::npos) return EINVAL;
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  std::vector<int> held;
  for (const auto& dir : keep) {
    int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    held.push_back(fd);
  }
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=64k") != 0) return errno;
  for (std::size_t k = 0; k < keep.size(); ++k) {
    for (std::size_t at = 5; (at = keep[k].find('/', at + 1)) != std::string::npos;)
      ::mkdir(keep[k].substr(0, at).c_str(), 0755);
    if (::mkdir(keep[k].c_str(), 0755) != 0 && errno != EEXIST) return errno;
    std::string from = "/proc/self/fd/" + std::to_string(held[k]);
    if (::mount(from.c_str(), keep[k].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
    ::close(held[k]);
  }
  return 0;
}

int in_user_namespace(int argc, char** argv) {
  int userns = std::atoi(argv[2]);
  if (::setns(userns, CLONE_NEWUSER) != 0) return errno;
  ::close(userns);
  bool own_run = false;
  std::vector<std::string> keep;
  int i = 3;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    std::string setting = argv[i];
    if (setting == "--private-run") {
      own_run = true;
      continue;
    }
    if (setting == "--keep-run" && i + 1 < argc) {
      keep.push_back(argv[++i]);
      continue;
    }
    auto eq = setting.find('=');
    if (eq == std::string::npos || setting.find('/') != std::string::npos) return EINVAL;
    int fd = ::open(("/proc/sys/user/" + setting.substr(0, eq)).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::string value = setting.substr(eq + 1);
    bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    int code = written ? 0 : (errno ? errno : EIO);
    ::close(fd);
    if (code) return code;
  }
  if (own_run)
    if (int code = private_run(keep)) return code;
  if (i + 1 >= argc) return 0;
  ::execv(argv[i + 1], argv + i + 1);
  return errno;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--routes") == 0) return refuse_private_ranges(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "--in-userns") == 0) return in_user_namespace(argc, argv);
  if (argc < 4) return 127;
  status_fd = std::atoi(argv[1]);
  ::fcntl(status_fd, F_SETFD, FD_CLOEXEC);
  std::vector<Rule> rules;
  Limits limits;
  bool stderr_null = false;
  int stderr_fd = -1;
  int seccomp_fd = -1;
  int i = 2;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "--no-tcp-bind") limits.no_tcp_bind = true;
    else if (arg == "--no-network") limits.no_network = true;
    else if (arg == "--own-ipc") limits.own_ipc = true;
    else if (arg == "--own-abstract-unix") limits.own_abstract_unix = true;
    else if (arg == "--landlock-only") limits.landlock_only = true;
    else if (arg == "--own-process") limits.own_process = true;
    else if (arg == "--first-process") limits.first_process = true;
    if (arg == "--no-tcp-bind" || arg == "--no-network" || arg == "--own-ipc" || arg == "--own-abstract-unix" ||
        arg == "--landlock-only" || arg == "--own-process" || arg == "--first-process")
      continue;
    if (arg == "--proc-self") {
      add_own_proc(rules);
      continue;
    }
    if (arg == "--stderr-null") {
      stderr_null = true;
      continue;
    }
    if (i + 1 >= argc) return 127;
    const std::uint64_t read_exec = kExecute | kReadFile | kReadDir;
    if (arg == "--ro") rules.push_back({argv[++i], read_exec});
    else if (arg == "--rw") rules.push_back({argv[++i], ~0ULL});
    else if (arg == "--seccomp") seccomp_fd = std::atoi(argv[++i]);
    else if (arg == "--landlock-abi-cap") limits.abi_cap = std::atol(argv[++i]);
    else if (arg == "--stderr") stderr_fd = std::atoi(argv[++i]);
    else if (arg == "--dev") rules.push_back({argv[++i], kReadFile | kWriteFile | kReadDir | kTruncate | kIoctlDev});
    else if (arg == "--unix") rules.push_back({argv[++i], kResolveUnix});
    else if (arg == "--sockets") rules.push_back({argv[++i], kMakeSock});
    else if (arg == "--new-files") rules.push_back({argv[++i], kReadFile | kWriteFile | kMakeReg});
    else return 127;
  }
  if (i + 1 >= argc) return 127;
  drop_capabilities();
  const long abi = apply_landlock(rules, limits);
  if (limits.first_process) become_first_process();
  OwnFilter own = filter_for(abi, limits);
  char** program = argv + i + 1;
  if (::access(program[0], X_OK) != 0) fail_with("execve", errno);
  if (stderr_null) {
    // Until here our stderr carried the fence's own complaints to the parent.
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, 2) < 0) fail_with("dup2(/dev/null)", errno);
    ::close(null_fd);
  }
  if (stderr_fd > 2) {
    // The program's own standard error, in place of the fence's.
    if (::dup2(stderr_fd, 2) < 0) fail_with("dup2(stderr)", errno);
    ::close(stderr_fd);
  }
  if (!own.empty()) load_filter(own.program());
  if (seccomp_fd >= 0) load_seccomp(seccomp_fd);
  say("ready");
  ::execv(program[0], program);
  fail_with("execve", errno);
}
