// start_script_by_id on a signed bundle against fence_spawn of the same host
// with the same arguments, each until it answers (the launcher's answer
// comes after the registration) and until the bundle's first act (a file it
// writes in its data folder). Medians of runs taken alternately.
#include <quelvo/bench/result.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/sandbox_host/supervise.h>
#include <quelvo/testing/signed_bundle.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace nr = quelvo::node_runner;
namespace sh = quelvo::sandbox_host;
using quelvo::bench::print_result;
using quelvo::bench::reference_failed;
using Steady = std::chrono::steady_clock;

namespace {

double ms_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// The first act's time: polled finely, bounded so a broken run ends.
double until_exists(const fs::path& p, Steady::time_point t0) {
  // Each pass sleeps at least 100 microseconds, so the wait gives up after no less than 20
  // seconds, and a file is noticed roughly 0.1 ms or more after it appears.
  for (int i = 0; i < 200'000; ++i) {
    if (::access(p.c_str(), F_OK) == 0) return ms_since(t0);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // No real time is negative, so callers test for a value below zero.
  return -1;
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty. Of 15
// values it picks the eighth; for an even count it picks the upper of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/quelvo-bench-launcher-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path local = root / "local";
  fs::create_directories(local);
  // Must outlive the runner's use of `verification_key`, which reads the public key through a
  // reference. The bundle below is signed with the same signer, which is how it passes the
  // runner's check.
  auto signer = quelvo::testing::EnvelopeSigner::throwaway();

  nr::NodeRunnerDeps d;
  d.local_data_dir = [&]() -> quelvo::Result<fs::path, std::string> { return local; };
  d.verification_key = [&] {
    std::array<std::uint8_t, 32> k{};
    std::copy(signer.public_key().begin(), signer.public_key().end(), k.begin());
    return std::optional(k);
  };
  // Drops the runner's events and reports success, as nobody listens here.
  d.emit = [](const std::string&, quelvo::json::Value) -> quelvo::Result<void, std::string> { return {}; };
  d.host_read_only_dirs = nr::default_host_read_only_dirs();
  d.sample_machine_state = [] { return quelvo::bundle_spec::MachineState{}; };
  auto runner = nr::NodeRunner::create(std::move(d));

  const std::string id = "bench.launcher";
  // The launched bundle and the directly spawned host both write to this folder, so one path
  // serves for both waits. It has to exist before `canonical` below, which throws on a missing
  // path.
  const fs::path data = local / "bundle-host" / id;
  fs::create_directories(data);
  const std::string data_real = fs::canonical(data).string();
  using quelvo::json::Value;
  Value grant = Value::object().set(
      "script", Value::object().set("fs", Value::object()
                                              .set("allow_read", Value::array().push(Value::from_string(data_real)))
                                              .set("allow_write", Value::array().push(Value::from_string(data_real)))));
  // The entry writes its file first, which is the moment being timed, then keeps an interval
  // running so the host stays up until it is stopped.
  quelvo::testing::BundleFiles spec;
  spec.bundle_id = id;
  spec.files = {{"index.js",
                 "require('fs').writeFileSync(process.env.HOST_DATA_DIR + '/first-act.txt', 'done');\n"
                 "setInterval(() => {}, 1000);\n"}};
  spec.extra_caps = grant;
  // Written before the canonical path is taken and before the first launch, since both need the
  // bundle on disk.
  quelvo::testing::write_signed_bundle(root / "bundles" / id, signer, spec);
  const fs::path entry = root / "bundles" / id / "content" / "index.js";
  const std::string bundle_real = fs::canonical(root / "bundles" / id).string();
  auto exe = nr::bundle_host_exe();
  if (!exe) reference_failed("quelvo-bundle-host is not beside this program");
  const fs::path act = data / "first-act.txt";

  // The reference: the same command line the launcher builds, straight to the fence.
  sh::ConfinedLaunch direct;
  direct.exe = exe->string();
  direct.data_dir = data_real;
  direct.install_dir = bundle_real;
  // Goes together with the `--state-channel` argument below.
  direct.keep_state_channel = true;
  // The same list the runner was given, so the fence is set up alike on both sides.
  direct.read_only_dirs = nr::default_host_read_only_dirs();
  direct.args = {"--bundle",        bundle_real,
                 "--pubkey-hex",    nr::pubkey_hex(signer.public_key()),
                 "--machine-state", quelvo::bundle_spec::write_machine_state(quelvo::bundle_spec::MachineState{}),
                 "--state-channel"};

  std::vector<double> ours_answer, ours_act, ref_answer, ref_act;
  // One pass more than `runs`: with 15 there are 16 launches of each kind, and pass 0 is thrown
  // away.
  for (int i = 0; i <= runs; ++i) {
    {
      // Without this the file from the previous launch would end the wait at once. It comes before
      // `t0`, so it is not timed.
      fs::remove(act);
      // Taken before the request is filled in, so that small cost counts as the launcher's.
      auto t0 = Steady::now();
      nr::StartScriptByIdRequest q;
      q.script_id = id;
      q.script_path = entry.string();
      q.caller = "bench";
      auto started = nr::start_script_by_id(*runner, q);
      const double answered = ms_since(t0);
      // A host that was already running would give the time of a lookup, not of a start.
      if (!started || started->already_running) reference_failed("the launcher did not start the bundle");
      // Measured from the same `t0`, so it includes the time to the answer rather than following
      // on from it.
      const double acted = until_exists(act, t0);
      if (acted < 0) reference_failed("the launched bundle never acted");
      (void)nr::stop_script_by_id_and_wait(*runner, id, std::chrono::milliseconds(5000));
      if (i > 0) {  // the first run of each warms the caches
        ours_answer.push_back(answered);
        ours_act.push_back(acted);
      }
    }
    {
      // The launcher's half has just left this file behind, and its host was stopped before this
      // half starts, so the two do not compete.
      fs::remove(act);
      auto t0 = Steady::now();
      auto child = sh::fence_spawn(direct);
      const double answered = ms_since(t0);
      if (!child) reference_failed("fence_spawn: " + sh::fence_error_text(child.error()));
      // Polled in the same way as the launcher's half, so the polling delay weighs on both alike.
      const double acted = until_exists(act, t0);
      if (acted < 0) reference_failed("the host spawned by the fence never acted");
      (void)sh::terminate_process(child->process);
      if (i > 0) {
        ref_answer.push_back(answered);
        ref_act.push_back(acted);
      }
    }
  }
  nr::halt_all_hosts(*runner);
  // Medians, so that one slow launch does not move the figure.
  const double oa = median(ours_answer), ra = median(ref_answer), oc = median(ours_act), rc = median(ref_act);
  std::printf("%-40s %12s %12s\n", "median of runs (ms)", "launcher", "fence alone");
  std::printf("%-40s %12.2f %12.2f\n", "until it answers (registered)", oa, ra);
  std::printf("%-40s %12.2f %12.2f\n", "until the bundle's first act", oc, rc);
  // Launcher over fence, so lower is better: 22 ms against 20 ms gives 1.10, inside both goals.
  print_result("start_script_by_id until registration", "fence_spawn of the same host", oa / ra, "<= 1.2");
  print_result("start_script_by_id until the bundle's first act", "the host spawned by the fence", oc / rc, "<= 1.1");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
