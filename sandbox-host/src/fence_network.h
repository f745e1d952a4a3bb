#pragma once
// Outbound networking for a child in its own network namespace: user-mode
// networking (slirp4netns) with the host's loopback refused. The child waits
// at bubblewrap's block descriptor until the link is up.

#include <quelvo/platform/process/process.h>
#include <quelvo/sandbox_host/fence.h>

#include <optional>

namespace quelvo::sandbox_host::detail {

struct NetworkPlan {
  std::string slirp;  // empty: no user-mode networking for this start
  std::string enter_exe;  // sets the routes that refuse private ranges
  platform::process::Pipe block;  // the child reads `read`

  bool active() const { return !slirp.empty(); }
  void close_child_ends();
};

Result<NetworkPlan, FenceError> prepare_network(const FenceProfile& profile, bool namespaces);

// bubblewrap's first status document names the process that holds the new
// namespaces: {"child-pid": N, ...}. Nothing when bubblewrap ended first.
std::optional<long> read_child_pid(int json_fd);

// After bubblewrap runs: links the namespaces of `pid`, then lets the child go
// on. Answers the user-mode network process, which lives as long as the child.
Result<std::optional<platform::process::Process>, FenceError> start_network(NetworkPlan& plan, long pid,
                                                                           const std::string& label);

}  // namespace quelvo::sandbox_host::detail
