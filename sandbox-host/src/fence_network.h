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
  std::string resolver = "/etc/resolv.conf";  // the name servers' file the helper reads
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

// The network helper's sandbox shows the machine's /etc and, of /run, only
// the folders it is told to keep. The way to the name servers' file: each
// link's own place and then the file, every one with its folders' links
// resolved. An error when the way leads nowhere.
Result<std::vector<std::string>, std::string> resolver_way(const std::string& resolver);
// The folders of /run the sandbox must keep for that way (`keep`), or why
// its name lookups would go unanswered there (`unseen`).
struct ResolverSight {
  std::vector<std::string> keep;
  std::optional<std::string> unseen;
};
ResolverSight resolver_sight(const Result<std::vector<std::string>, std::string>& way);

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
