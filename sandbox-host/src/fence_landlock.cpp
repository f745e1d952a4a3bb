#include <quelvo/sandbox_host/fence.h>

#include "fence_plan.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace quelvo::sandbox_host {

namespace {

// Negative leaves the kernel's version as it is; 0 hides Landlock altogether.
std::atomic<int> version_cap{-1};

struct Found {
  int version = 0;
  std::string absent;  // why there is none
};

// With a null attribute and size 0 the call returns the version and makes no rule set, so there is
// no descriptor to close.
Found kernel_landlock() {
  constexpr unsigned kVersion = 1U << 0;  // LANDLOCK_CREATE_RULESET_VERSION
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kVersion);
  if (abi > 0) return {static_cast<int>(abi), {}};
  if (errno == EOPNOTSUPP) return {0, "Landlock is turned off at this kernel's start"};
  return {0, "this kernel has no Landlock"};
}

Found landlock_in_use() {
  Found found = kernel_landlock();
  int cap = version_cap.load();
  // The cap only lowers: on a version 6 kernel, 3 gives 3 and 9 leaves 6.
  if (cap >= 0 && found.version > cap) {
    found.version = cap;
    if (cap == 0) found.absent = "Landlock is held back for a test";
  }
  return found;
}

}  // namespace

namespace detail {

void cap_landlock_version(int version) { version_cap = version; }
int landlock_version_cap() { return version_cap.load(); }

std::string landlock_refusal(const NamespaceSupport& support) {
  if (support.offered) return {};
  Found landlock = landlock_in_use();
  if (landlock.version > 0) return {};
  return "bundles cannot run on this computer: it offers neither user namespaces nor Landlock (" + support.cause +
         "; " + landlock.absent + ")";
}

std::string landlock_road_summary(int version) {
  std::string landlock = "at this kernel's Landlock version " + std::to_string(version) +
                         ", Landlock keeps them to their folders";
  if (version >= 6) landlock += " and their signals to their own";
  // Neither Landlock nor a filter sees the path a stat names.
  landlock += " (of a path of the person's outside them they can still learn whether it exists, its size, mode, "
              "owner and times, never its contents or its folder's list)";
  std::string filter = "the system-call filter keeps them from ";
  if (version < 3) filter += "cutting files short by path, ";
  if (version < 6) filter += "signalling other processes, ";
  filter += "changing other processes' limits and priorities or files' modes, owners, times and attributes by path, "
            "files' owners, times and attributes through a descriptor, modes that let another user write or set a "
            "set-id or sticky bit, leases and change notices on files, device requests other than the few the "
            "bundle host makes, watching folders, netlink sockets, binding socket names, "
            "System V IPC, the keyrings and other processes' memory";
  return landlock + "; " + filter;
}

std::string road_refusal(const FenceProfile& profile) {
  if (auto refused = landlock_refusal(user_namespace_support()); !refused.empty()) return refused;
  // A program with helper processes: each of them needs its own folder of
  // /proc, which does not exist yet when the rule set is made, and the
  // engine sets its threads' scheduling by thread id, which the filter
  // cannot tell from another process's id. Below 9 its display's socket
  // cannot be told from other unix sockets either.
  int version = landlock_version();
  if (profile.active_process_limit > 1)
    return "the render host cannot run on this computer: it offers no user namespaces, and its Landlock (version " +
           std::to_string(version) + ") cannot keep the " + (version < 9 ? "signals, unix sockets, " : "") +
           "files in /proc, limits and priorities of a program's processes to their own";
  return {};
}

}  // namespace detail

int landlock_version() { return landlock_in_use().version; }

std::string fence_refusal() { return detail::landlock_refusal(user_namespace_support()); }

}  // namespace quelvo::sandbox_host
