#pragma once
#include <quelvo/platform/process/fd.h>
#include <quelvo/sandbox_host/fence.h>

namespace quelvo::sandbox_host::detail {

// The profile's system-call filter as a BPF program in a memory file, read
// from its start; an invalid descriptor when the profile needs no filter.
Result<platform::process::UniqueFd, FenceError> build_seccomp_filter(const FenceProfile& profile);

}  // namespace quelvo::sandbox_host::detail
