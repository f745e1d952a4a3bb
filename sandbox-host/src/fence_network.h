#pragma once
// What is set up from outside a child's namespaces while it waits at
// bubblewrap's block descriptor: the kernel's bounds on what its user
// namespace may hold of the person's per-user pools (inotify), and outbound
// networking (slirp4netns, itself confined) with the host's loopback refused.

#include <quelvo/platform/process/process.h>
#include <quelvo/sandbox_host/fence.h>

#include <optional>
#include <string>
#include <vector>

namespace quelvo::sandbox_host::detail {

struct NetworkPlan {
  std::string slirp;  // empty: no user-mode networking for this start
  std::string enter_exe;  // joins the child's namespaces from outside
  platform::process::Pipe block;  // the child reads `read`; none without namespaces
  // NAME=VALUE under /proc/sys/user, written in the child's user namespace.
  std::vector<std::string> bounds;

  bool active() const { return !slirp.empty(); }
  bool gated() const { return static_cast<bool>(block.write); }
  void close_child_ends();
};

// The settings that bound a child's user namespace: each a share of the
// machine's per-user limit (the text of its /proc/sys/fs/inotify file), so
// that the person keeps the rest whatever the child holds. A limit that
// cannot be read gives no setting.
struct PoolBound {
  const char* setting;  // under /proc/sys/user
  const char* machine;  // the per-user limit it is a share of
};
inline constexpr PoolBound kPoolBounds[] = {
    {"max_inotify_instances", "/proc/sys/fs/inotify/max_user_instances"},
    {"max_inotify_watches", "/proc/sys/fs/inotify/max_user_watches"},
};
inline constexpr long kPoolShare = 8;  // a child holds at most an eighth of each
std::optional<long> pool_bound(const std::string& machine_limit_text);

Result<NetworkPlan, FenceError> prepare_network(const FenceProfile& profile, bool namespaces);

// bubblewrap's first status document names the process that holds the new
// namespaces: {"child-pid": N, ...}. Nothing when bubblewrap ended first.
std::optional<long> read_child_pid(int json_fd);

// After bubblewrap runs: bounds the user namespace of `pid`, links its
// network namespace, then lets the child go on. Answers the user-mode
// network process, which lives as long as the child.
Result<std::optional<platform::process::Process>, FenceError> start_network(NetworkPlan& plan, long pid,
                                                                           const std::string& label);

}  // namespace quelvo::sandbox_host::detail
