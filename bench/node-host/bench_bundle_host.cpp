// quelvo-bench-bundle-host [runs]
//
// Times, for each program, how long a cold start takes until the
// one-line script's line arrives on standard output; median of `runs`
// (default 15), interleaved so that machine noise hits all alike:
//   bundle host   quelvo-bundle-host on a signed fixture bundle whose entry is the line
//   bare          quelvo-bench-bare-embedder running the same line
//   bare, entry   the bare embedder requiring the bundle's entry file
//   node -e       the machine's node running the same line
// The goal is bundle host / bare at most 1.0; the host's own status lines
// and the runtime's milestones, which the bundle's entry reads after its
// line, split its time into steps, printed beside the figures.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
// The host's entry: the same line, with the clock read just before it and,
// once it is out, the runtime's own milestones on the same clock (the
// system's monotonic one, as steady_clock): the environment made, the
// runtime's bootstrap done (the boot source starts), the entry's first line.
constexpr const char* kHostEntry =
    "const entryAt = process.hrtime.bigint();\n"
    "console.log('QUELVO_FIRST_LINE');\n"
    "const perf = require('perf_hooks').performance;\n"
    "const nowMs = Number(process.hrtime.bigint()) / 1e6, sinceOrigin = perf.now();\n"
    "const at = (m) => (nowMs - (sinceOrigin - m)).toFixed(3);\n"
    "console.log('QUELVO_MARKS environment=' + at(perf.nodeTiming.environment) + ' boot=' +\n"
    "  at(perf.nodeTiming.bootstrapComplete) + ' entry=' + (Number(entryAt) / 1e6).toFixed(3));\n";

// The host's own status lines, in the order it prints them, that split its
// start: START (the program loaded, the lock taken), SELFTEST (the probes),
// VERIFIED (the replay log opened, the bundle read and checked), then the
// RUN (the channels configured), then the runtime to the first line.
constexpr const char* kMarks[] = {"BUNDLE_HOST_START", "BUNDLE_HOST_SELFTEST", "BUNDLE_HOST_VERIFIED", "BUNDLE_HOST_RUN"};
constexpr std::size_t kMarkCount = std::size(kMarks);

// The runtime's milestones that the host's entry prints after its line.
constexpr const char* kRuntimeMarks[] = {"environment=", "boot=", "entry="};
constexpr std::size_t kRuntimeMarkCount = std::size(kRuntimeMarks);

// Milliseconds from the start to the first output line holding the marker
// (negative when it never came), to each of kMarks seen before it, and to
// each runtime milestone when the program printed them.
struct Timing {
  double line = -1;
  double marks[kMarkCount] = {-1, -1, -1, -1};
  double runtime[kRuntimeMarkCount] = {-1, -1, -1};
};

// The milestones of a "QUELVO_MARKS" line, as milliseconds since `start`.
void read_runtime_marks(const std::string& seen, Clock::time_point start, Timing& t) {
  auto line_at = seen.find("QUELVO_MARKS ");
  if (line_at == std::string::npos) return;
  const std::string line = seen.substr(line_at, seen.find('\n', line_at) - line_at);
  const double start_ms = std::chrono::duration<double, std::milli>(start.time_since_epoch()).count();
  for (std::size_t i = 0; i < kRuntimeMarkCount; ++i) {
    auto at = line.find(kRuntimeMarks[i]);
    if (at != std::string::npos) t.runtime[i] = std::atof(line.c_str() + at + std::strlen(kRuntimeMarks[i])) - start_ms;
  }
}

Timing time_to_line(std::vector<std::string> argv, std::vector<std::string> env) {
  Timing t;
  auto pipe = proc::make_pipe().value();
  proc::SpawnRequest req;
  req.exe = argv.front();
  req.argv = std::move(argv);
  req.env = std::move(env);
  req.fds = {{1, pipe.write.get()}};
  auto start = Clock::now();
  auto p = proc::spawn(req);
  pipe.write.reset();
  if (!p) return t;
  auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  std::string seen;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe.read.get(), buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    double now = since();
    for (std::size_t i = 0; i < kMarkCount; ++i) {
      if (t.marks[i] < 0 && seen.find(kMarks[i]) != std::string::npos) t.marks[i] = now;
    }
    if (t.line < 0 && seen.find("QUELVO_FIRST_LINE") != std::string::npos) t.line = now;
  }
  (void)p->wait();
  read_runtime_marks(seen, start, t);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  SignedBundle bundle("host", {{"index.js", kHostEntry}});
  const auto& env = bundle.env;
  // The bare embedder loading the same entry file through the module loader,
  // as the host hands it over: what loading a file costs by itself.
  const std::string entry = (bundle.root / "bundle" / "content" / "index.js").string();
  const std::string entry_text = quelvo::json::write(Value::from_string(entry));
  const std::string bare_require = "require('module').createRequire(" + entry_text + ")(" + entry_text + ");";
  std::vector<double> host, bare, bare_entry, node;
  // The status lines' steps, then RUN split at the runtime's milestones.
  constexpr std::size_t kStepCount = kMarkCount + kRuntimeMarkCount + 1;
  std::vector<double> steps[kStepCount];
  for (int i = 0; i < runs; ++i) {
    Timing h = time_to_line(bundle.host_argv(BUNDLE_HOST_EXE), env);
    host.push_back(h.line);
    double before = 0;
    for (std::size_t m = 0; m < kStepCount; ++m) {
      double at = m < kMarkCount ? h.marks[m] : m < kStepCount - 1 ? h.runtime[m - kMarkCount] : h.line;
      if (at >= 0 && before >= 0) steps[m].push_back(at - before);
      before = at;
    }
    bare.push_back(time_to_line({BARE_EMBEDDER_EXE, kLine}, env).line);
    bare_entry.push_back(time_to_line({BARE_EMBEDDER_EXE, bare_require}, env).line);
    node.push_back(time_to_line({"/usr/bin/node", "-e", kLine}, env).line);
  }
  auto never = [](const std::vector<double>& v) { return std::any_of(v.begin(), v.end(), [](double x) { return x < 0; }); };
  if (never(host)) {
    fmt::print(stderr, "a run of the bundle host never printed its line\n");
    return 1;
  }
  if (never(bare)) quelvo::bench::reference_failed("a run of the bare embedder never printed its line");
  if (never(bare_entry)) quelvo::bench::reference_failed("a run of the bare embedder loading the entry never printed its line");
  if (never(node)) quelvo::bench::reference_failed("a run of /usr/bin/node -e never printed its line");
  double h = median(host), b = median(bare), be = median(bare_entry), n = median(node);
  fmt::print("cold start to first line, median of {} runs\n", runs);
  fmt::print("  bundle host               {:8.1f} ms\n  bare                      {:8.1f} ms\n", h, b);
  fmt::print("  bare, entry file required {:8.1f} ms\n  node -e                   {:8.1f} ms\n", be, n);
  constexpr const char* kStepNames[kStepCount] = {
      "to START (loaded, lock taken)",
      "START to SELFTEST (probes)",
      "SELFTEST to VERIFIED (replay log, bundle checked)",
      "VERIFIED to RUN (rate limiter, channels)",
      "RUN to environment (runtime initialised, isolate)",
      "environment to boot source (the runtime's bootstrap)",
      "boot source to entry (surface, jail, entry loaded)",
      "entry to first line (the line, its stdout)"};
  fmt::print("  where the bundle host's time goes (median of each step):\n");
  for (std::size_t m = 0; m < kStepCount; ++m) {
    if (steps[m].empty()) fmt::print("    {:<52} (not seen)\n", kStepNames[m]);
    else fmt::print("    {:<52} {:6.1f} ms\n", kStepNames[m], median(steps[m]));
  }
  fmt::print("  of which loading the entry file through the module loader (bare, entry required - bare) {:.1f} ms\n",
             be - b);
  fmt::print("  bundle host / bare     {:.2f}  (goal <= 1.00)\n", h / b);
  fmt::print("  bundle host / bare, entry file required  {:.2f}\n", h / be);
  fmt::print("  bundle host / node -e  {:.2f}\n", h / n);
  quelvo::bench::print_result(fmt::format("cold start to first line, {:.1f} ms", h),
                              fmt::format("bare libnode 18 embedder, {:.1f} ms", b), h / b, "<= 1.00");
  quelvo::bench::print_result(fmt::format("cold start to first line, {:.1f} ms", h),
                              fmt::format("bare libnode 18 embedder requiring the same entry file, {:.1f} ms", be), h / be);
  quelvo::bench::print_result(fmt::format("cold start to first line, {:.1f} ms", h),
                              fmt::format("node -e, {:.1f} ms", n), h / n);
  return 0;
}
