// Reading what a confined child reported, and starting the fence's stand-in
// parent, for the fence's tests.
#pragma once

#include <quelvo/platform/process/spawn.h>
#include <quelvo/sandbox_host/fence.h>

#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

namespace quelvo::sandbox_host::test_io {

// Whether this machine gives a child namespaces of its own (the road the tests take).
inline bool namespaces() { return user_namespace_support().offered; }

inline std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::vector<std::string> lines_of(int fd) { return lines_of(read_to_end(fd)); }

// Starts the stand-in parent, which starts the probe in the fence with
// `parent_args` (INSTALL DATA [render]) and the report's write end as its
// descriptor 3; that end is closed here. Answers once the parent says the
// probe is started.
inline Result<platform::process::Process, std::string> start_fence_parent(std::vector<std::string> parent_args,
                                                                          platform::process::UniqueFd& report_write) {
  namespace pp = platform::process;
  auto out = pp::make_pipe();
  if (!out) return fail(out.error().message());
  pp::SpawnRequest req;
  req.exe = FENCE_PARENT;
  req.argv = {FENCE_PARENT, FENCE_PROBE};
  req.argv.insert(req.argv.end(), parent_args.begin(), parent_args.end());
  req.env = pp::current_environment();
  req.fds = {{1, out->write.get()}, {3, report_write.get()}};
  auto parent = pp::spawn(req);
  out->write.reset();
  report_write.reset();
  if (!parent) return fail(parent.error().message());
  char ready = 0;
  if (::read(out->read.get(), &ready, 1) != 1) return fail(std::string("the parent ended before it was ready"));
  return std::move(*parent);
}

}  // namespace quelvo::sandbox_host::test_io
