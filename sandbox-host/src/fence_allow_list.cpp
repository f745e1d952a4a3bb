#include "fence_allow_list.h"
#include "fence_seccomp.h"

#include <seccomp.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <vector>

namespace quelvo::sandbox_host::detail {

using platform::process::UniqueFd;

namespace {

// What the bundle host (its own code, libnode, libuv, V8 and glibc's loader)
// calls. Measured: anything else answers ENOSYS, as on a kernel without it.
constexpr int kAllowed[] = {
    // Files, by descriptor and by path (Landlock or the mount namespace holds the paths).
    SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64), SCMP_SYS(pwrite64),
    SCMP_SYS(preadv), SCMP_SYS(pwritev), SCMP_SYS(preadv2), SCMP_SYS(pwritev2), SCMP_SYS(open), SCMP_SYS(openat),
    SCMP_SYS(openat2), SCMP_SYS(close), SCMP_SYS(close_range), SCMP_SYS(lseek), SCMP_SYS(stat), SCMP_SYS(fstat),
    SCMP_SYS(lstat),
    SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(statfs), SCMP_SYS(fstatfs), SCMP_SYS(access),
    SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getdents64),
    SCMP_SYS(mkdir), SCMP_SYS(mkdirat), SCMP_SYS(rmdir), SCMP_SYS(unlink), SCMP_SYS(unlinkat), SCMP_SYS(rename),
    SCMP_SYS(renameat), SCMP_SYS(renameat2), SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink),
    SCMP_SYS(symlinkat), SCMP_SYS(truncate), SCMP_SYS(ftruncate), SCMP_SYS(fsync), SCMP_SYS(fdatasync),
    SCMP_SYS(fallocate), SCMP_SYS(fadvise64), SCMP_SYS(flock), SCMP_SYS(dup),
    SCMP_SYS(dup2), SCMP_SYS(dup3), SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(chdir), SCMP_SYS(fchdir),
    SCMP_SYS(getcwd), SCMP_SYS(umask), SCMP_SYS(copy_file_range), SCMP_SYS(sendfile),
    // Memory.
    SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(brk),
    SCMP_SYS(msync), SCMP_SYS(mincore), SCMP_SYS(membarrier), SCMP_SYS(memfd_create),
    SCMP_SYS(pkey_alloc), SCMP_SYS(pkey_free), SCMP_SYS(pkey_mprotect),  // V8's write protection of its code
    // Threads, time, waiting.
    SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(set_tid_address), SCMP_SYS(set_robust_list), SCMP_SYS(rseq),
    SCMP_SYS(futex), SCMP_SYS(gettid), SCMP_SYS(getpid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid),
    SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getresuid), SCMP_SYS(getresgid), SCMP_SYS(getgroups),
    SCMP_SYS(getpgrp), SCMP_SYS(capget), SCMP_SYS(sched_yield), SCMP_SYS(sched_get_priority_max),
    SCMP_SYS(sched_get_priority_min),
    SCMP_SYS(getrlimit), SCMP_SYS(setrlimit), SCMP_SYS(getrusage), SCMP_SYS(times), SCMP_SYS(sysinfo),
    SCMP_SYS(uname), SCMP_SYS(prctl), SCMP_SYS(arch_prctl), SCMP_SYS(getrandom), SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(gettimeofday),
    SCMP_SYS(time), SCMP_SYS(timerfd_create), SCMP_SYS(timerfd_settime), SCMP_SYS(timerfd_gettime),
    SCMP_SYS(eventfd), SCMP_SYS(eventfd2), SCMP_SYS(epoll_create), SCMP_SYS(epoll_create1), SCMP_SYS(epoll_ctl),
    SCMP_SYS(epoll_wait), SCMP_SYS(epoll_pwait), SCMP_SYS(epoll_pwait2), SCMP_SYS(poll), SCMP_SYS(ppoll),
    SCMP_SYS(select), SCMP_SYS(pselect6), SCMP_SYS(pause), SCMP_SYS(wait4), SCMP_SYS(waitid),
    SCMP_SYS(restart_syscall),
    SCMP_SYS(execve),  // the fence's last step, after the filter is in place
    // Signals (to others: Landlock's scope, the pid namespace or the fence's own filter).
    SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigpending),
    SCMP_SYS(rt_sigsuspend), SCMP_SYS(rt_sigtimedwait), SCMP_SYS(sigaltstack), SCMP_SYS(kill), SCMP_SYS(tgkill),
    SCMP_SYS(tkill),
    // Sockets: which ones may be made is decided at socket() and socketpair().
    SCMP_SYS(connect), SCMP_SYS(listen), SCMP_SYS(accept), SCMP_SYS(accept4),
    SCMP_SYS(getsockname), SCMP_SYS(getpeername), SCMP_SYS(setsockopt), SCMP_SYS(getsockopt), SCMP_SYS(sendto),
    SCMP_SYS(recvfrom), SCMP_SYS(sendmsg), SCMP_SYS(recvmsg), SCMP_SYS(sendmmsg), SCMP_SYS(recvmmsg),
    SCMP_SYS(shutdown),
    // Calls that name a process: the fence's own filter keeps them to this one,
    // whose id it knows (it becomes the program).
    SCMP_SYS(prlimit64), SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_setaffinity), SCMP_SYS(sched_getparam),
    SCMP_SYS(sched_setparam), SCMP_SYS(sched_getscheduler), SCMP_SYS(sched_setscheduler), SCMP_SYS(sched_getattr),
    SCMP_SYS(sched_setattr), SCMP_SYS(sched_rr_get_interval),
};

// Changes of a file's mode, owner, times and attributes by path: no Landlock
// right covers them. The newer ones (fchmodat2, setxattrat…) are not listed
// at all, so glibc falls back to these.
constexpr int kMetadataByPath[] = {
    SCMP_SYS(chmod),   SCMP_SYS(fchmodat),  SCMP_SYS(chown),    SCMP_SYS(lchown),
    SCMP_SYS(fchownat), SCMP_SYS(utime),    SCMP_SYS(utimes),    SCMP_SYS(futimesat), SCMP_SYS(setxattr),
    SCMP_SYS(lsetxattr), SCMP_SYS(removexattr), SCMP_SYS(lremovexattr),
};

}  // namespace

Result<UniqueFd, FenceError> build_allow_list(bool namespaces) {
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> ctx(seccomp_init(SCMP_ACT_ERRNO(ENOSYS)), seccomp_release);
  if (!ctx) return fail(FenceError::call_error("seccomp_init", ENOMEM));
  int rc = 0;
  auto add = [&](std::uint32_t action, int call, std::initializer_list<scmp_arg_cmp> args = {}) {
    // A call this architecture does not have (a negative pseudo-number) has nothing to list.
    if (rc || call < 0) return;
    rc = seccomp_rule_add_array(ctx.get(), action, call, static_cast<unsigned>(args.size()), args.begin());
  };
  const std::uint32_t allow = SCMP_ACT_ALLOW;
  const std::uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  // `listed` for the given values of argument `arg`, `rest` for every other.
  // The kernel reads these arguments as 32 bits and callers leave the upper
  // half clear; a value with it set is refused.
  auto split = [&](int call, unsigned arg, std::vector<scmp_datum_t> values, std::uint32_t listed, std::uint32_t rest) {
    std::sort(values.begin(), values.end());
    auto span = [&](std::uint32_t action, scmp_datum_t first, scmp_datum_t last) {
      // One rule compares an argument once, so a span is aligned blocks.
      for (scmp_datum_t at = first; at <= last;) {
        scmp_datum_t size = 1;
        while (at % (size * 2) == 0 && at + size * 2 - 1 <= last) size *= 2;
        add(action, call, {SCMP_CMP(arg, SCMP_CMP_MASKED_EQ, ~(size - 1), at)});
        at += size;
      }
    };
    scmp_datum_t next = 0;
    for (scmp_datum_t value : values) {
      if (value > next) span(rest, next, value - 1);
      add(listed, call, {SCMP_CMP(arg, SCMP_CMP_EQ, value)});
      next = value + 1;
    }
    constexpr scmp_datum_t kLast32 = 0xffffffff;
    if (rest == allow) span(rest, next, kLast32);
    add(eperm, call, {SCMP_CMP(arg, SCMP_CMP_GT, rest == allow ? kLast32 : values.back())});
  };

  for (int call : kAllowed) add(allow, call);

  // Threads stay possible; new processes do not. clone3 answers ENOSYS so
  // that glibc falls back to clone, where the flags can be seen.
  add(allow, SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
  add(eperm, SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)});
  for (int call : {SCMP_SYS(fork), SCMP_SYS(vfork)}) add(eperm, call);
  // The whole group is killed with the child: nothing may leave it.
  for (int call : {SCMP_SYS(setsid), SCMP_SYS(setpgid)}) add(eperm, call);
  // The session keyring is inherited and no namespace takes it away.
  for (int call : {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)}) add(eperm, call);
  for (int call : {SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev)}) add(eperm, call);

  // Priorities of this process or its group, never of every process of the person.
  for (int call : {SCMP_SYS(getpriority), SCMP_SYS(setpriority)}) {
    add(allow, call, {SCMP_A0(SCMP_CMP_EQ, PRIO_PROCESS)});
    add(allow, call, {SCMP_A0(SCMP_CMP_EQ, PRIO_PGRP)});
    add(eperm, call, {SCMP_A0(SCMP_CMP_EQ, PRIO_USER)});
  }
  constexpr scmp_datum_t kIoprioWhoProcess = 1, kIoprioWhoPgrp = 2, kIoprioWhoUser = 3;
  for (int call : {SCMP_SYS(ioprio_get), SCMP_SYS(ioprio_set)}) {
    add(allow, call, {SCMP_A0(SCMP_CMP_EQ, kIoprioWhoProcess)});
    add(allow, call, {SCMP_A0(SCMP_CMP_EQ, kIoprioWhoPgrp)});
    add(eperm, call, {SCMP_A0(SCMP_CMP_EQ, kIoprioWhoUser)});
  }

  // Without namespaces the folders are Landlock's, which checks neither a
  // file's mode, owner, times nor attributes, by path or through a
  // descriptor (a read-only open is enough for any of them): none is
  // changed, in the child's own folders too. A mode may still be set when
  // it lets no one else write and sets no set-id or sticky bit: the host's
  // own writes and a copy's mode set theirs so. The newer calls (fchmodat2,
  // setxattrat…) are not listed at all, so glibc falls back to these.
  // With namespaces what is not granted is not there, and read-only grants
  // are read-only mounts.
  for (int call : kMetadataByPath) add(namespaces ? allow : eperm, call);
  add(namespaces ? allow : eperm, SCMP_SYS(utimensat));
  add(namespaces ? allow : eperm, SCMP_SYS(fchown));
  if (namespaces) {
    add(allow, SCMP_SYS(fchmod));
  } else {
    constexpr scmp_datum_t kWidening[] = {S_IWGRP, S_IWOTH, S_ISUID, S_ISGID, S_ISVTX};
    scmp_datum_t widening = 0;
    for (scmp_datum_t bit : kWidening) {
      add(eperm, SCMP_SYS(fchmod), {SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit)});
      widening |= bit;
    }
    add(allow, SCMP_SYS(fchmod), {SCMP_A1(SCMP_CMP_MASKED_EQ, widening, 0)});
    for (int call : {SCMP_SYS(fsetxattr), SCMP_SYS(fremovexattr)}) add(eperm, call);
  }

  // Requests to a device or a file system: only those the host makes (the
  // terminal query behind isatty, libuv's own, and the clone a copy may ask
  // for, which writes only the file the copy opened for writing).
  split(SCMP_SYS(ioctl), 1, {TCGETS, FIONREAD, FIONBIO, FIONCLEX, FIOCLEX, FICLONE}, allow, eperm);
  // A lease holds up the person's own openers of the file, read-only as it
  // may be to the child; a change notice reports what happens in a folder.
  split(SCMP_SYS(fcntl), 1, {F_SETLEASE, F_NOTIFY}, eperm, allow);

  // Without namespaces the child shares the machine's network and has none
  // of its own: no watch of a folder (Landlock has no right for it), no
  // name bound (an abstract one is the machine's, and another program's
  // bind of it would fail).
  for (int call : {SCMP_SYS(inotify_init1), SCMP_SYS(inotify_add_watch), SCMP_SYS(inotify_rm_watch)})
    add(namespaces ? allow : eperm, call);
  const std::uint32_t eacces = SCMP_ACT_ERRNO(EACCES);
  add(namespaces ? allow : eacces, SCMP_SYS(bind));

  // Of the socket families only, in a network namespace of its own, netlink's
  // routing protocol (its interfaces and addresses, read by glibc's
  // getaddrinfo and getifaddrs) and the internet ones; without one, none
  // (the machine's neighbours and counters are not its to read). No unix
  // socket is made: a display or a session bus is reached through one, and
  // the filter cannot see socket paths. Every other family reaches a network,
  // a bus or a hypervisor that no network namespace keeps apart (vsock, TIPC,
  // CAN…), and the other netlink protocols the machine's sockets, devices
  // and other users' listeners.
  if (namespaces) {
    add(allow, SCMP_SYS(socket), {SCMP_A0(SCMP_CMP_EQ, AF_NETLINK), SCMP_A2(SCMP_CMP_EQ, NETLINK_ROUTE)});
    add(eacces, SCMP_SYS(socket), {SCMP_A0(SCMP_CMP_EQ, AF_NETLINK), SCMP_A2(SCMP_CMP_NE, NETLINK_ROUTE)});
  } else {
    add(eacces, SCMP_SYS(socket), {SCMP_A0(SCMP_CMP_EQ, AF_NETLINK)});
  }
  for (int family = 0; family < AF_MAX; ++family) {
    if (family == AF_NETLINK) continue;
    bool internet = family == AF_INET || family == AF_INET6;
    add(namespaces && internet ? allow : eacces, SCMP_SYS(socket),
        {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))});
  }
  add(eacces, SCMP_SYS(socket), {SCMP_A0(SCMP_CMP_GE, AF_MAX)});
  // A connected pair of stream sockets (libuv's own), never datagram ones: a
  // datagram socket sends to any named or abstract address it is given.
  add(allow, SCMP_SYS(socketpair),
      {SCMP_A0(SCMP_CMP_EQ, AF_UNIX), SCMP_A1(SCMP_CMP_MASKED_EQ, 0xf, SOCK_STREAM)});
  add(eacces, SCMP_SYS(socketpair), {SCMP_A0(SCMP_CMP_NE, AF_UNIX)});
  add(eacces, SCMP_SYS(socketpair), {SCMP_A0(SCMP_CMP_EQ, AF_UNIX), SCMP_A1(SCMP_CMP_MASKED_EQ, 0xf, SOCK_DGRAM)});
  add(eacces, SCMP_SYS(socketpair),
      {SCMP_A0(SCMP_CMP_EQ, AF_UNIX), SCMP_A1(SCMP_CMP_MASKED_EQ, 0xf, SOCK_SEQPACKET)});
  // Not listed, so refused with the default's ENOSYS: io_uring (which makes
  // sockets and opens files past this filter), System V IPC, message queues.
  if (rc) return fail(FenceError::call_error("seccomp_rule_add", -rc));

  return export_filter(ctx.get());
}

}  // namespace quelvo::sandbox_host::detail
