#pragma once
// The confinement fence: starts one child program of the desktop application
// (a bundle host or the render host) inside its own user, pid, mount, network,
// IPC and UTS namespaces, with a system-call filter, a Landlock rule set and
// memory limits, a fixed environment and exactly the listed descriptors.
// Where user namespaces are refused, the filter and Landlock hold the folders
// and keep the child off the network, and its process group holds what it starts.
//
// The start runs in this order: prepare, write the first frames into the
// child's standard input, place the child in its limits, then let it run (it
// waits at a start gate until then).

#include <quelvo/base/result.h>
#include <quelvo/platform/process/process.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quelvo::sandbox_host {

inline constexpr std::string_view kLogTarget = "quelvo_sandbox_host::fence";

// The caller's request.
struct ConfinedLaunch {
  std::string exe;
  std::vector<std::string> args;  // without the program itself
  std::string data_dir;           // the child's writable data folder
  std::string install_dir;        // for a bundle host, the installed bundle's folder
  std::vector<std::string> first_frames;  // lines placed on standard input before the child runs
  // Descriptors the child inherits at the same numbers, besides its standard ones.
  std::vector<int> inherit_handles;
  bool keep_state_channel = false;
  // Further folders the child may read and run from (the folder of a linked
  // library that lives outside /usr, such as a libnode unpacked by the set-up).
  std::vector<std::string> read_only_dirs;
  // NAME=VALUE entries of our own programs' variables (QUELVO_…, never the
  // fence's own QUELVO_FENCE_…) added to the child's environment; others are dropped.
  std::vector<std::string> environment;
};

struct DirectoryGrant {
  enum class Access { read_execute, modify };
  std::string path;
  Access access = Access::read_execute;
  friend bool operator==(const DirectoryGrant&, const DirectoryGrant&) = default;
};

inline constexpr std::uint64_t kMemoryLimit = 4294967296ULL;

// Derived from a ConfinedLaunch by validate_fence_paths; the paths in it are
// resolved (no links, no trailing slashes).
struct FenceProfile {
  // "QuelvoLite.BundleHost." and 16 hex digits, from the install folder: the
  // child's host name and log label.
  std::string app_container_name;
  std::string display_name = "Quelvo Lite bundle host";
  // Always exactly one: outbound internet access.
  std::vector<std::string> capabilities{"internet_client"};
  // The program's folder and the install folder read-only, the data folder writable.
  std::vector<DirectoryGrant> grants;
  std::string data_dir;
  std::string install_dir;
  std::string exe;
  std::vector<std::string> args;
  std::vector<std::string> environment;  // the launch's own entries
  std::uint64_t memory_limit = kMemoryLimit;
  std::uint32_t active_process_limit = 1;  // 32 for the multi-process profile
  bool kill_on_job_close = true;
  bool die_on_unhandled_exception = true;  // no core dumps
  bool ui_restrictions = true;             // no display, no session bus, no unix sockets
  bool use_restricted_token = true;        // no capabilities, no new privileges
  // The private display server of a child that draws: its named socket and
  // nothing of the network, its keyboard compiler's files, no display of its own.
  bool display_server = false;
};

struct FenceError {
  // refused: this computer cannot confine the child; `message` says why, in plain words.
  enum class Kind { executable_missing, parameter_rejected, spawn_failed, call_failed, refused };
  Kind kind = Kind::call_failed;
  std::string path;     // executable_missing; the folder of a failed call, if any
  std::string field;    // parameter_rejected: data_dir, install_dir or exe
  std::string message;  // parameter_rejected, spawn_failed, refused; call_failed: what the fence said on its stderr
  std::string call;     // call_failed
  int code = 0;         // call_failed: errno, or the exit code of a helper program
  bool program = false; // call_failed: `call` is a helper program and `code` its exit code

  static FenceError rejected(std::string field, std::string message);
  static FenceError call_error(std::string call, int code, std::string path = {});
  static FenceError program_error(std::string program, int exit_code);
  static FenceError refusal(std::string message);
  friend bool operator==(const FenceError&, const FenceError&) = default;
};

// The error's text as shown to the person and logged.
std::string fence_error_text(const FenceError& error);

// Whether this process can make a user namespace, the fence's first layer.
// Found out once per run by making one in a short child: a chroot or a
// container refuses where the kernel's settings say yes, and root is no
// exception. `why` says what refused, in words for a person.
struct NamespaceSupport {
  bool offered = false;
  std::string why;
  std::string cause;  // what refused, without the leading words
};
const NamespaceSupport& user_namespace_support();

// Without user namespaces confined children start without network (nothing
// else holds the host's loopback and private ranges back). Empty when they
// have network; otherwise the plain reason a job that needs it fails with
// (the refusal, where no child starts at all).
std::string network_refusal();

// The Landlock version the fence uses here, 0 where there is none.
int landlock_version();

// Without user namespaces Landlock alone holds the folders: where it is
// missing too, no confined child starts, and this says why in plain words.
// Empty where a child may start.
std::string fence_refusal();

// One line: what the node keeps and what it gives up on such a machine, and
// which layer holds what at this kernel's Landlock version (or the refusal);
// empty where user namespaces are offered. Logged once, on the first ask.
std::string fence_road_summary(const NamespaceSupport& support);

// Kills a child's whole process group when dropped, while its leader is
// still unreaped (the road without a pid namespace).
class ProcessGroupGuard {
 public:
  ProcessGroupGuard() = default;
  // Keeps its own copy of the leader's pidfd.
  ProcessGroupGuard(int group, int leader_pidfd);
  ProcessGroupGuard(ProcessGroupGuard&& other) noexcept;
  ProcessGroupGuard& operator=(ProcessGroupGuard&& other) noexcept;
  ~ProcessGroupGuard();
  int group() const noexcept { return group_; }

 private:
  void kill_group() noexcept;
  int group_ = -1;
  platform::process::UniqueFd leader_;
};

// The host's standard-input pipe kept after the start for control lines.
struct StateChannel {
  bool launched_with_channel = false;
  std::mutex lock;
  bool open = false;
  platform::process::UniqueFd write_end;
};

// The running child. Dropping it kills the child and everything it started.
class CgroupLeaf;

struct ConfinedChild {
  platform::process::Process process;
  std::uint32_t pid = 0;
  std::shared_ptr<StateChannel> state_channel = std::make_shared<StateChannel>();
  // The child's own pid namespace (its inode number), 0 without one.
  std::uint64_t pid_namespace = 0;
  // Helpers that live as long as the child (user-mode networking), and the
  // read ends of bubblewrap's status and error pipes: it may write them until
  // it ends, and must not meet a closed pipe then.
  std::vector<platform::process::Process> companions;
  std::vector<platform::process::UniqueFd> sandbox_pipes;
  // Its own cgroup leaf where a delegated subtree exists: what is left in it
  // is killed, and the leaf removed, when the child is dropped.
  std::shared_ptr<CgroupLeaf> cgroup;
  // Its own display server, where it draws: ended with it.
  std::shared_ptr<void> display;
  // Declared after `process`, so the group goes before the leader is reaped.
  ProcessGroupGuard group;
};

// Checks data_dir, then install_dir, then exe, then each read-only folder,
// and derives the profile.
Result<FenceProfile, FenceError> validate_fence_paths(const ConfinedLaunch& launch, bool multi_process);

// The child's identity for an already resolved install folder.
std::string derive_app_container_name(std::string_view resolved_install_dir);

// Starts the child. Descriptors given for stdin/stdout/stderr become 0, 1, 2;
// a standard-input pipe (made when there are first frames or a state channel
// is kept) takes 0; what is left is /dev/null.
Result<ConfinedChild, FenceError> spawn_confined_host(const FenceProfile& profile,
                                                      const std::vector<std::string>& first_frames,
                                                      bool keep_state_channel, const std::vector<int>& inherit_handles,
                                                      std::optional<int> stdin_fd = std::nullopt,
                                                      std::optional<int> stdout_fd = std::nullopt,
                                                      std::optional<int> stderr_fd = std::nullopt);

// validate_fence_paths (bundle-host profile), then spawn_confined_host.
Result<ConfinedChild, FenceError> fence_spawn(const ConfinedLaunch& launch);

}  // namespace quelvo::sandbox_host
