#pragma once
#include <quelvo/platform/process/fd.h>
#include <quelvo/sandbox_host/fence.h>

namespace quelvo::sandbox_host::detail {

// The bundle host's system-call filter, an allow-list, as a BPF program in a
// memory file read from its start. `namespaces` false: the road without
// them, where the child shares the host's network and files, so no internet
// or netlink sockets, no bind, no watches and no metadata changes (a mode
// only when it widens nothing). The calls that name a process are
// listed for any process here; quelvo-fence-enter --own-process keeps them to
// the child's own.
Result<platform::process::UniqueFd, FenceError> build_allow_list(bool namespaces);

}  // namespace quelvo::sandbox_host::detail
