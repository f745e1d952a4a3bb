#pragma once
// How a profile becomes one bubblewrap command line and one environment.
// Pure functions of their inputs, so the plan can be checked without starting
// anything.

#include <quelvo/sandbox_host/fence.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quelvo::sandbox_host::detail {

struct PlanInputs {
  std::string bwrap = "/usr/bin/bwrap";
  std::string enter_exe;  // quelvo-fence-enter
  int status_fd = -1;     // where quelvo-fence-enter reports
  int seccomp_fd = -1;    // -1: no filter
  int block_fd = -1;      // -1: the program does not wait for networking
  int json_status_fd = -1;
  bool use_namespaces = true;  // false: the kernel offers no user namespaces; the shim runs directly
  // Until the program runs, standard error is the fence's own (read by the
  // parent for the reason of a failed start); then the program's is moved to
  // 2 from here, or /dev/null when -1.
  int stderr_fd = -1;
  // The child's own display (the multi-process profile): its number, socket and cookie file.
  std::string display_number;
  std::string display_socket;  // where the child finds it
  // On the namespace road, a path descriptor of the socket in the display's
  // own folder (bound from it, so no link there is followed).
  int display_socket_fd = -1;
  std::string xauthority;
  int landlock_abi_cap = -1;   // >= 0: Landlock used as if the kernel's were no newer (tests only)
  // Without namespaces: the child has no network, and this says why (handed
  // in as QUELVO_FENCE_NO_NETWORK for the program to say so).
  std::string no_network_reason;
  std::vector<std::string> parent_env;  // NAME=VALUE
};

struct LaunchPlan {
  std::vector<std::string> argv;  // argv[0] is bwrap
  std::vector<std::string> env;
  std::uint32_t namespace_flags = 0;  // CLONE_NEW* the fence asks for
};

// Landlock used as if the kernel offered `version` at most (0: none), for
// this process's later starts; -1 lifts it. Only tests set it.
void cap_landlock_version(int version);
int landlock_version_cap();

// fence_refusal for that support (safe while it is being found out).
std::string landlock_refusal(const NamespaceSupport& support);

// Without namespaces, what this kernel's Landlock cannot hold for the
// profile and no filter can either, in plain words; empty when it may start.
// The render host's profile never starts there.
std::string road_refusal(const FenceProfile& profile);

// What holds what on the road without namespaces at that Landlock version:
// the end of the first start's line.
std::string landlock_road_summary(int version);

// The private temporary folder of a child started without namespaces.
std::string private_tmp_dir(const FenceProfile& profile);

// The child's environment: a fixed allow-list of the parent's variables (the
// display's never among them), the launch's own QUELVO_ entries in place of
// the parent's of those names, its own display when it has one, then HOME,
// HOST_DATA_DIR and HOST_INSTALL_DIR, each exactly once.
std::vector<std::string> fence_environment(const FenceProfile& profile, const std::vector<std::string>& parent_env,
                                           std::string_view display_number = {}, std::string_view xauthority = {});

LaunchPlan build_launch_plan(const FenceProfile& profile, const PlanInputs& inputs);

// Every element in double quotes; inner quotes and the backslashes before a
// quote escaped. Shown in the debug lines only: nothing parses it.
std::string quote_command_line(const std::vector<std::string>& argv);

struct DebugFacts {
  std::string exe;
  std::string command_line;
  std::uint32_t namespace_flags = 0;
  bool inherit = false;
  std::size_t env_len = 0;  // bytes of the NAME=VALUE\0 entries and the final \0
  std::size_t layers = 0;
  bool restricted = true;
  std::size_t caps = 0;
  std::string container;
  std::vector<int> child_fds;
  int in = -1, out = -1, err = -1;  // the parent's descriptors, -1 for /dev/null
};

// The five QUELVO_FENCE_DEBUG lines.
std::string debug_text(const DebugFacts& facts);

// The lowest descriptor number from 3 up that is not in `taken`.
int pick_free_fd(const std::vector<int>& taken);

}  // namespace quelvo::sandbox_host::detail
