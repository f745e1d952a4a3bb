#pragma once
// What a child that could not reach its program writes back on its
// close-on-exec status pipe: the failing stage and the errno. End of file
// without a report means the program is running.

#include <optional>
#include <string>

namespace quelvo::platform::process::detail {

enum class ExecStage : int { pdeathsig, setsid, rlimit, descriptors, chdir, execve };

struct ExecReport {
  ExecStage stage;
  int code;
};

std::string exec_stage_name(ExecStage stage);

// Blocks until the child execs or reports; answers the report, if any.
std::optional<ExecReport> read_exec_report(int fd);

}  // namespace quelvo::platform::process::detail
