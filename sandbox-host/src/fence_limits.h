#pragma once
// What a child may hold of the person's per-user pools of threads and
// processes. Those are counted for the person's whole user (their desktop's
// and the child's alike), so a child's own limit stands a margin below the
// person's: when the child has made all it can, the person still has the
// margin. As the person starts more, the child's headroom shrinks, and the
// child fails first.

#include <quelvo/sandbox_host/fence.h>

#include <sys/resource.h>

#include <cstdint>
#include <optional>

namespace quelvo::sandbox_host::detail {

// The margin is a quarter of the person's limit, and never less than this.
inline constexpr rlim_t kProcessMargin = 64;

// The child's RLIMIT_NPROC for the person's own; none where theirs is
// unlimited (there is no per-user pool to use up then).
std::optional<rlim_t> child_process_limit(rlim_t own);

// A cgroup leaf's pids.max, which counts threads: room for a bundle host's
// runtime and its workers, or for a web view's processes and their threads.
inline constexpr std::uint64_t kSingleProcessTasks = 1024;
inline constexpr std::uint64_t kMultiProcessTasks = 4096;
std::uint64_t task_limit(const FenceProfile& profile);

}  // namespace quelvo::sandbox_host::detail
