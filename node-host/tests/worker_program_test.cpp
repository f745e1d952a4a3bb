// A privileged bundle may start worker threads; a worker's environment must
// not hand out the host's raw bindings that the main environment withdrew.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "host_fixture.h"

namespace {

using namespace host_test;

// The worker asks for every binding name both ways and posts "name: result"
// lines back to the main thread, which prints them.
constexpr const char* kWorkerBundle = R"(
const { Worker } = require('worker_threads');
const workerSource = `
  const { parentPort } = require('worker_threads');
  const lines = [];
  const P = (name, fn) => {
    try { lines.push(name + ': ' + fn()); } catch (e) { lines.push(name + ': ' + e.message); }
  };
  const reached = (b) => 'REACHED ' + Object.keys(b).sort().join('|');
  for (const n of ['quelvo_native_webview', 'quelvo_native_llm_engine', 'quelvo_native_state',
                   'quelvo_native_module_gate', 'quelvo_native_fs_jail', 'quelvo_native_scrape', 'quelvo_native_llm', 'quelvo_native_pause']) {
    P('linked ' + n, () => reached(process._linkedBinding(n)));
    P('linked again ' + n, () => reached(process._linkedBinding(n)));
    P('binding ' + n, () => reached(process.binding(n)));
  }
  parentPort.postMessage(lines);
`;
const w = new Worker(workerSource, { eval: true });
w.on('message', (lines) => { for (const l of lines) console.log(l); });
w.on('error', (e) => { console.log('worker_error: ' + e.message); process.exit(1); });
w.on('exit', () => {
  // The main thread's view is unchanged by the worker.
  for (const n of ['quelvo_native_webview', 'quelvo_native_llm_engine', 'quelvo_native_state', 'quelvo_native_module_gate',
                   'quelvo_native_fs_jail']) {
    try { process._linkedBinding(n); console.log('main ' + n + ': REACHED'); }
    catch (e) { console.log('main ' + n + ': ' + e.message); }
  }
  const kinds = ['scrape', 'llm', 'pause'].map((k) => Object.keys(process._linkedBinding('quelvo_native_' + k)).length > 0);
  console.log('main surface: ' + kinds.join(','));
  process.exit(0);
});
)";

TEST_F(HostProgram, WorkerThreadsOfAPrivilegedBundleGetNoWithdrawnBinding) {
  auto on = [](Value v) { return v.set("enabled", Value::from_bool(true)); };
  Value script = Value::object()
                     .set("scrape", on(Value::object().set("allow_outbound", Value::array().push(Value::from_string("*")))))
                     .set("llm", on(Value::object().set("generate", Value::from_bool(true))))
                     .set("pause", on(Value::object()));
  fs::path bundle =
      make_bundle(kWorkerBundle, Value::object().set("script", script).set("privileged", Value::from_bool(true)));

  // Every raw binding is registered: a render wire, the inference grant and
  // the state channel.
  auto req = proc::make_pipe().value();
  auto ans = proc::make_pipe().value();
  auto args = run_args(bundle);
  args.insert(args.end(), {"--render-pipe-read", "3", "--render-pipe-write", "4", "--state-channel"});
  Run run = start(args, true, /*control_pipe=*/true, {}, {{3, ans.read.get()}, {4, req.write.get()}});
  ans.read.reset();
  req.write.reset();
  // The control pipe stays open until the bundle is done, so the host is not
  // orphaned while the worker runs.
  auto st = run.process.wait();
  ASSERT_TRUE(st);
  ::close(run.stdin_write);
  EXPECT_EQ(st->kind, proc::ExitStatus::Kind::exited);
  EXPECT_EQ(st->value, 0) << slurp(run.err);

  std::map<std::string, std::string> got;
  std::istringstream in(slurp(run.out));
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(": ");
    if (colon != std::string::npos && line.rfind("BUNDLE_HOST", 0) != 0) got[line.substr(0, colon)] = line.substr(colon + 2);
  }
  ASSERT_EQ(got.count("worker_error"), 0u) << got["worker_error"];
  // Claimed and withdrawn at boot: the same refusal on both threads, and a
  // refused lookup stays refused.
  for (const std::string n :
       {"quelvo_native_webview", "quelvo_native_llm_engine", "quelvo_native_state", "quelvo_native_module_gate",
        "quelvo_native_fs_jail"}) {
    const std::string withdrawn = "No such module was linked: " + n;
    EXPECT_EQ(got["main " + n], withdrawn);
    EXPECT_EQ(got["linked " + n], withdrawn);
    EXPECT_EQ(got["linked again " + n], withdrawn);
  }
  // The surface's own bindings live in the main environment only.
  for (const std::string n : {"quelvo_native_scrape", "quelvo_native_llm", "quelvo_native_pause"}) {
    EXPECT_EQ(got["linked " + n], "No such binding was linked: " + n);
  }
  EXPECT_EQ(got["main surface"], "true,true,true");
  // The legacy accessor never knew the host's bindings.
  for (const std::string n : {"quelvo_native_webview", "quelvo_native_llm_engine", "quelvo_native_state",
                              "quelvo_native_module_gate", "quelvo_native_fs_jail", "quelvo_native_scrape", "quelvo_native_llm",
                              "quelvo_native_pause"}) {
    EXPECT_EQ(got["binding " + n], "No such module: " + n);
  }
}

}  // namespace
