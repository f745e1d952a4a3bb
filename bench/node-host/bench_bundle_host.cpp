// quelvo-bench-bundle-host [runs]
//
// Times, for each of three programs, how long a cold start takes until the
// one-line script's line arrives on standard output; median of `runs`
// (default 15), interleaved so that machine noise hits all three alike:
//   bundle host   quelvo-bundle-host on a signed fixture bundle whose entry is the line
//   bare          quelvo-bench-bare-embedder running the same line
//   node -e       the machine's node running the same line
// The goal is bundle host / bare at most 1.2.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quelvo/base/json.h"
#include "quelvo/bench/result.h"
#include "quelvo/platform/process/spawn.h"
#include "signed_bundle.h"

namespace {

namespace fs = std::filesystem;
namespace proc = quelvo::platform::process;
using quelvo::json::Value;
using Clock = std::chrono::steady_clock;

constexpr const char* kLine = "console.log('QUELVO_FIRST_LINE');";

// Milliseconds from the start to the first output line holding the marker;
// negative when it never came.
double time_to_line(std::vector<std::string> argv, std::vector<std::string> env) {
  auto pipe = proc::make_pipe().value();
  proc::SpawnRequest req;
  req.exe = argv.front();
  req.argv = std::move(argv);
  req.env = std::move(env);
  req.fds = {{1, pipe.write.get()}};
  auto start = Clock::now();
  auto p = proc::spawn(req);
  pipe.write.reset();
  if (!p) return -1;
  std::string seen;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe.read.get(), buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("QUELVO_FIRST_LINE") != std::string::npos) {
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      (void)p->wait();
      return ms;
    }
  }
  (void)p->wait();
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  SignedBundle bundle("host", {{"index.js", kLine}});
  const auto& env = bundle.env;
  std::vector<double> host, bare, node;
  for (int i = 0; i < runs; ++i) {
    host.push_back(time_to_line(bundle.host_argv(BUNDLE_HOST_EXE), env));
    bare.push_back(time_to_line({BARE_EMBEDDER_EXE, kLine}, env));
    node.push_back(time_to_line({"/usr/bin/node", "-e", kLine}, env));
  }
  auto never = [](const std::vector<double>& v) { return std::any_of(v.begin(), v.end(), [](double x) { return x < 0; }); };
  if (never(host)) {
    fmt::print(stderr, "a run of the bundle host never printed its line\n");
    return 1;
  }
  if (never(bare)) quelvo::bench::reference_failed("a run of the bare embedder never printed its line");
  if (never(node)) quelvo::bench::reference_failed("a run of /usr/bin/node -e never printed its line");
  double h = median(host), b = median(bare), n = median(node);
  fmt::print("cold start to first line, median of {} runs\n", runs);
  fmt::print("  bundle host  {:8.1f} ms\n  bare         {:8.1f} ms\n  node -e      {:8.1f} ms\n", h, b, n);
  fmt::print("  bundle host / bare     {:.2f}  (goal <= 1.20)\n", h / b);
  fmt::print("  bundle host / node -e  {:.2f}\n", h / n);
  quelvo::bench::print_result(fmt::format("cold start to first line, {:.1f} ms", h),
                              fmt::format("bare libnode 18 embedder, {:.1f} ms", b), h / b, "<= 1.20");
  quelvo::bench::print_result(fmt::format("cold start to first line, {:.1f} ms", h),
                              fmt::format("node -e, {:.1f} ms", n), h / n);
  return 0;
}
