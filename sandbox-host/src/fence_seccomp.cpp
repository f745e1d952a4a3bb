#include "fence_seccomp.h"

#include "fence_allow_list.h"

#include <seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace quelvo::sandbox_host::detail {

using platform::process::UniqueFd;

namespace {

// The display server listens on its named socket and reaches nothing else:
// no network or netlink socket, no io_uring, nothing of another process.
// Without namespaces its keyboard compiler writes in a shared folder, so
// there a file is opened for writing only when the open makes it.
int add_display_server_rules(scmp_filter_ctx ctx, bool namespaces) {
  int rc = 0;
  auto refuse = [&](int code, int call, std::initializer_list<scmp_arg_cmp> args) {
    if (rc) return;
    rc = args.size() ? seccomp_rule_add_array(ctx, static_cast<uint32_t>(SCMP_ACT_ERRNO(code)), call,
                                              static_cast<unsigned>(args.size()), args.begin())
                     : seccomp_rule_add(ctx, static_cast<uint32_t>(SCMP_ACT_ERRNO(code)), call, 0);
  };
  for (scmp_datum_t family : {AF_NETLINK, AF_INET, AF_INET6})
    refuse(EACCES, SCMP_SYS(socket), {SCMP_A0(SCMP_CMP_EQ, family)});
  for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)})
    refuse(ENOSYS, call, {});
  // Calls that name a process: its own only (0).
  for (int call : {SCMP_SYS(prlimit64), SCMP_SYS(sched_setscheduler), SCMP_SYS(sched_setparam),
                   SCMP_SYS(sched_setattr), SCMP_SYS(migrate_pages), SCMP_SYS(move_pages)})
    refuse(EPERM, call, {SCMP_A0(SCMP_CMP_NE, 0)});
  // PRIO_PROCESS is 0 and IOPRIO_WHO_PROCESS 1; who 0 is itself.
  for (auto [call, process] : {std::pair{SCMP_SYS(setpriority), 0}, std::pair{SCMP_SYS(ioprio_set), 1}}) {
    refuse(EPERM, call, {SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(process))});
    refuse(EPERM, call, {SCMP_A1(SCMP_CMP_NE, 0)});
  }
  if (!namespaces) {
    const scmp_datum_t mask = O_ACCMODE | O_CREAT | O_EXCL;
    for (scmp_datum_t access : {O_WRONLY, O_RDWR, O_ACCMODE})
      for (scmp_datum_t made : {0, O_CREAT, O_EXCL}) {
        refuse(EACCES, SCMP_SYS(open), {SCMP_A1(SCMP_CMP_MASKED_EQ, mask, access | made)});
        refuse(EACCES, SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, mask, access | made)});
      }
    refuse(ENOSYS, SCMP_SYS(openat2), {});
    refuse(EACCES, SCMP_SYS(creat), {});
    // A file's mode, owner, times and attributes by its name, which no
    // Landlock right covers.
    for (const char* name : {"chmod", "fchmodat", "fchmodat2", "chown", "lchown", "fchownat", "utime", "utimes",
                             "futimesat", "utimensat", "setxattr", "lsetxattr", "removexattr", "lremovexattr"})
      if (int call = seccomp_syscall_resolve_name(name); call != __NR_SCMP_ERROR) refuse(EPERM, call, {});
  }
  return rc;
}

}  // namespace

Result<UniqueFd, FenceError> export_filter(void* ctx) {
  UniqueFd memfd(::memfd_create("quelvo-fence-seccomp", MFD_CLOEXEC));
  if (!memfd) return fail(FenceError::call_error("memfd_create", errno));
  if (int e = seccomp_export_bpf(ctx, memfd.get()); e) return fail(FenceError::call_error("seccomp_export_bpf", -e));
  if (::lseek(memfd.get(), 0, SEEK_SET) != 0) return fail(FenceError::call_error("lseek", errno));
  return memfd;
}

Result<UniqueFd, FenceError> build_seccomp_filter(const FenceProfile& profile, bool namespaces) {
  // The bundle host lists what it calls; the display server and the render
  // host keep a list of what they may not.
  if (profile.ui_restrictions && !profile.display_server) return build_allow_list(namespaces);
  bool single_process = profile.active_process_limit <= 1;

  std::unique_ptr<void, void (*)(scmp_filter_ctx)> ctx(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
  if (!ctx) return fail(FenceError::call_error("seccomp_init", ENOMEM));
  auto add = [&](int action, int syscall, unsigned count, const scmp_arg_cmp* arg) -> int {
    return count ? seccomp_rule_add_array(ctx.get(), static_cast<uint32_t>(action), syscall, count, arg)
                 : seccomp_rule_add(ctx.get(), static_cast<uint32_t>(action), syscall, 0);
  };
  int rc = 0;
  // The session keyring is inherited and no namespace takes it away: the
  // person's keys (of encrypted folders, network shares, tickets) stay theirs.
  for (int call : {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)})
    if (!rc) rc = add(static_cast<int>(SCMP_ACT_ERRNO(EPERM)), call, 0, nullptr);
  if (single_process) {
    // Threads stay possible; new processes do not. clone3 answers ENOSYS so
    // that glibc falls back to clone, where the flags can be seen.
    scmp_arg_cmp not_thread = SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0);
    if (!rc) rc = add(static_cast<int>(SCMP_ACT_ERRNO(EPERM)), SCMP_SYS(fork), 0, nullptr);
    if (!rc) rc = add(static_cast<int>(SCMP_ACT_ERRNO(EPERM)), SCMP_SYS(vfork), 0, nullptr);
    if (!rc) rc = add(static_cast<int>(SCMP_ACT_ERRNO(EPERM)), SCMP_SYS(clone), 1, &not_thread);
    if (!rc) rc = add(static_cast<int>(SCMP_ACT_ERRNO(ENOSYS)), SCMP_SYS(clone3), 0, nullptr);
  }
  if (profile.ui_restrictions && !profile.display_server) {
    // A display or a session bus is reached through a unix socket; the filter
    // cannot see socket paths, so no unix socket is made at all.
    scmp_arg_cmp unix_family = SCMP_A0(SCMP_CMP_EQ, AF_UNIX);
    if (!rc) rc = add(static_cast<int>(SCMP_ACT_ERRNO(EACCES)), SCMP_SYS(socket), 1, &unix_family);
  }
  {
    // Of the socket families only unix (where the profile allows it), netlink
    // (the machine's own interfaces, read) and, in a network namespace of its
    // own, the internet ones: every other one reaches a network, a bus or a
    // hypervisor that no network namespace keeps apart (vsock, TIPC, CAN…).
    auto allowed = [&](int family) {
      return family == AF_UNIX || family == AF_NETLINK || (namespaces && (family == AF_INET || family == AF_INET6));
    };
    for (int family = 0; family < AF_MAX; ++family) {
      if (allowed(family)) continue;
      scmp_arg_cmp refused = SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family));
      if (!rc) rc = add(static_cast<int>(SCMP_ACT_ERRNO(EACCES)), SCMP_SYS(socket), 1, &refused);
    }
    scmp_arg_cmp beyond = SCMP_A0(SCMP_CMP_GE, static_cast<scmp_datum_t>(AF_MAX));
    if (!rc) rc = add(static_cast<int>(SCMP_ACT_ERRNO(EACCES)), SCMP_SYS(socket), 1, &beyond);
  }
  // A ring's operations (a socket of any family, an open) run past the
  // filter: no ring at all, on either road.
  for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)})
    if (!rc) rc = add(static_cast<int>(SCMP_ACT_ERRNO(ENOSYS)), call, 0, nullptr);
  if (!namespaces) {
    // The whole group is killed with the child: nothing may leave it.
    for (int call : {SCMP_SYS(setsid), SCMP_SYS(setpgid)})
      if (!rc) rc = add(static_cast<int>(SCMP_ACT_ERRNO(EPERM)), call, 0, nullptr);
    // No IPC namespace: System V objects are the machine's, found by small
    // ids whatever key made them, and message queues by name, so none at all
    // (as on a kernel without them).
    for (int call : {SCMP_SYS(shmget), SCMP_SYS(shmat), SCMP_SYS(shmctl), SCMP_SYS(msgget), SCMP_SYS(msgsnd),
                     SCMP_SYS(msgrcv), SCMP_SYS(msgctl), SCMP_SYS(semget), SCMP_SYS(semop), SCMP_SYS(semtimedop),
                     SCMP_SYS(semctl), SCMP_SYS(mq_open), SCMP_SYS(mq_unlink)})
      if (!rc) rc = add(static_cast<int>(SCMP_ACT_ERRNO(ENOSYS)), call, 0, nullptr);
  }
  // Other processes' memory, on both roads, also where Landlock's own rule is
  // missing: in its pid namespace too, nothing of another process is its to change.
  for (int call : {SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev)})
    if (!rc) rc = add(static_cast<int>(SCMP_ACT_ERRNO(EPERM)), call, 0, nullptr);
  if (profile.display_server && !rc) rc = add_display_server_rules(ctx.get(), namespaces);
  if (rc) return fail(FenceError::call_error("seccomp_rule_add", -rc));

  return export_filter(ctx.get());
}

}  // namespace quelvo::sandbox_host::detail
