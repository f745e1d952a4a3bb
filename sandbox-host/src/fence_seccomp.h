#pragma once
#include <quelvo/platform/process/fd.h>
#include <quelvo/sandbox_host/fence.h>

namespace quelvo::sandbox_host::detail {

// The profile's system-call filter as a BPF program in a memory file, read
// from its start. Every profile's refuses the kernel's key calls and io_uring
// (which makes sockets past the filter).
// `namespaces` false: the child shares the host's network and sessions, so
// the filter also refuses network sockets, leaving the child's process
// group, System V IPC and other processes' memory.
// A filter made with libseccomp, exported into a memory file read from its
// start.
Result<platform::process::UniqueFd, FenceError> export_filter(void* ctx);

Result<platform::process::UniqueFd, FenceError> build_seccomp_filter(const FenceProfile& profile,
                                                                     bool namespaces = true);

}  // namespace quelvo::sandbox_host::detail
