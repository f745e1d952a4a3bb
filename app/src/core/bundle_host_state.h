#pragma once
// The idle bundle host's slot: empty, or the supervised child of the one
// bundle-less quelvo-bundle-host, behind one mutex that serialises start,
// stop and status. The reaper never takes it.

#include <quelvo/sandbox_host/supervise.h>

#include <functional>
#include <mutex>
#include <optional>

namespace quelvo::app::core {

struct BundleHostState {
  std::mutex mu;
  std::optional<sandbox_host::LaunchedHost> slot;  // guarded by mu
  // The kill; tests put a failing one here.
  std::function<Result<void, sandbox_host::IoError>(sandbox_host::LaunchedHost&)> kill = sandbox_host::kill_host;
};

}  // namespace quelvo::app::core
