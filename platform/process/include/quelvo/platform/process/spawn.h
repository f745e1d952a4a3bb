#pragma once
// The one way to start a child program. The child gets exactly the listed
// descriptors at the listed numbers, exactly the given environment, and dies
// with this process unless told otherwise.

#include <quelvo/platform/process/process.h>

#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

namespace quelvo::platform::process {

// Descriptor `parent_fd` of this process becomes `child_fd` in the child. The
// parent's descriptor is left as it is (close-on-exec or not).
struct FdMapping {
  int child_fd;
  int parent_fd;
};

struct ResourceLimit {
  int resource;  // RLIMIT_*
  rlim_t soft;
  rlim_t hard;
};

struct SpawnRequest {
  std::string exe;                // run with execve: no PATH search
  std::vector<std::string> argv;  // the whole argv, argv[0] included; empty means {exe}
  std::vector<std::string> env;   // NAME=VALUE entries: the child's entire environment
  // The child's descriptors. 0, 1 and 2 that are not listed are /dev/null;
  // every other descriptor is closed.
  std::vector<FdMapping> fds;
  std::vector<ResourceLimit> limits;
  std::optional<std::string> cwd;
  // The child stops just before exec until Process::release(); the parent can
  // place it (cgroups, pipes) before any of its code runs. Dropping a gated
  // Process ends the child without running the program.
  bool start_gated = false;
  // SIGKILL when this process ends. Children are forked from one long-lived
  // thread, because the kernel ties this signal to the forking thread.
  bool die_with_parent = true;
  bool new_session = false;  // setsid()
};

// Starts the child. Without a start gate, answers once the program runs (or
// with the reason it could not: a missing program shows as "execve" ENOENT).
Result<Process, SysError> spawn(const SpawnRequest& request);

// The environment of this process as NAME=VALUE entries, in system order.
std::vector<std::string> current_environment();

}  // namespace quelvo::platform::process
