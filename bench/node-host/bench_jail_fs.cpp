// quelvo-bench-jail-fs [runs]
//
// File-system calls per second inside the bundle jail against the same calls
// in plain Node (the bare libnode 18 embedder, no jail): a statSync and a
// readFileSync of one small file, 20000 times each; median of `runs`
// (default 5), printed with the ratio jailed / plain (goal at least 0.35) and
// each call's own time in both.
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

std::string loop_script(const fs::path& file) {
  return "const fs = require('fs'); const p = " + quelvo::json::write(Value::from_string(file.string())) +
         "; const n = 20000; const t = process.hrtime.bigint();"
         " for (let i = 0; i < n; i++) { fs.statSync(p); fs.readFileSync(p); }"
         " const ms = Number(process.hrtime.bigint() - t) / 1e6;"
         " const each = (f) => { const s = process.hrtime.bigint(); for (let i = 0; i < n; i++) f(p);"
         " return Number(process.hrtime.bigint() - s) / n / 1e3; };"
         " const st = each(fs.statSync), rd = each(fs.readFileSync);"
         " console.log('QUELVO_FS_OPS ' + Math.round(2 * n / ms * 1000) + ' ' + st + ' ' + rd);";
}

// Calls per second that the run printed (negative when it printed none),
// and the microseconds of one statSync and of one readFileSync.
struct Ops {
  double per_second = -1;
  double stat_us = 0;
  double read_us = 0;
};

Ops ops_of(std::vector<std::string> argv, std::vector<std::string> env) {
  auto pipe = proc::make_pipe().value();
  proc::SpawnRequest req;
  req.exe = argv.front();
  req.argv = std::move(argv);
  req.env = std::move(env);
  req.fds = {{1, pipe.write.get()}};
  auto p = proc::spawn(req);
  pipe.write.reset();
  Ops ops;
  if (!p) return ops;
  std::string seen;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe.read.get(), buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
  (void)p->wait();
  auto at = seen.find("QUELVO_FS_OPS ");
  if (at == std::string::npos) return ops;
  char* end = nullptr;
  ops.per_second = std::strtod(seen.c_str() + at + 14, &end);
  ops.stat_us = std::strtod(end, &end);
  ops.read_us = std::strtod(end, &end);
  return ops;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  // The file's path is known only once the folder exists: write the entry after.
  SignedBundle bundle("jail", {{"data.txt", "small file"}});
  const fs::path content = bundle.root / "bundle" / "content";
  std::string script = loop_script(content / "data.txt");
  std::ofstream(content / "index.js") << script << "\n";
  const auto& env = bundle.env;
  std::vector<double> jailed, plain, jailed_stat, jailed_read, plain_stat, plain_read;
  for (int i = 0; i < runs; ++i) {
    Ops j = ops_of(bundle.host_argv(BUNDLE_HOST_EXE), env);
    Ops p = ops_of({BARE_EMBEDDER_EXE, script}, env);
    jailed.push_back(j.per_second);
    jailed_stat.push_back(j.stat_us);
    jailed_read.push_back(j.read_us);
    plain.push_back(p.per_second);
    plain_stat.push_back(p.stat_us);
    plain_read.push_back(p.read_us);
  }
  auto never = [](const std::vector<double>& v) { return std::any_of(v.begin(), v.end(), [](double x) { return x <= 0; }); };
  if (never(jailed)) {
    fmt::print(stderr, "a run inside the jail never printed its count\n");
    return 1;
  }
  if (never(plain)) quelvo::bench::reference_failed("a run of the bare embedder never printed its count");
  double j = median(jailed), p = median(plain);
  fmt::print("fs calls per second (statSync + readFileSync), median of {} runs\n", runs);
  fmt::print("  jailed  {:10.0f}\n  plain   {:10.0f}\n  jailed / plain  {:.2f}  (goal >= 0.35)\n", j, p, j / p);
  // A plain name (no link on its way) is checked by the jail's own open of
  // it, and the call acts on that descriptor: statSync is that open, an
  // fstat and a close where plain Node makes one stat; readFileSync makes
  // the same calls as plain Node.
  fmt::print("  one call, microseconds      jailed   plain\n");
  fmt::print("    statSync                {:8.2f} {:7.2f}\n", median(jailed_stat), median(plain_stat));
  fmt::print("    readFileSync            {:8.2f} {:7.2f}\n", median(jailed_read), median(plain_read));
  quelvo::bench::print_result(fmt::format("fs calls per second in the jail, {:.0f}", j),
                              fmt::format("bare libnode 18 embedder without a jail, {:.0f}", p), j / p, ">= 0.35");
  return 0;
}
