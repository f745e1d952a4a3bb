// Starts the real quelvo-bundle-host and reads what it reports.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quelvo/bundle_spec/control_frame.h"
#include "quelvo/platform/process/spawn.h"
#include "quelvo/testing/envelope_signer.h"

namespace {

namespace fs = std::filesystem;
namespace proc = quelvo::platform::process;
using quelvo::json::Value;
using ::testing::HasSubstr;
using ::testing::Not;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quelvo-bundle-host-test-XXXXXX";
    root_ = fs::path(::mkdtemp(tmpl));
    data_ = root_ / "data";
    home_ = root_ / "home";
    fs::create_directories(data_);
    fs::create_directories(home_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A bundle folder signed by the test signer, with `script` as its entry.
  fs::path make_bundle(const std::string& script, Value extra_caps = Value::object(), bool tamper = false) {
    fs::path folder = root_ / "bundle";
    fs::create_directories(folder / "content");
    std::ofstream(folder / "content" / "index.js") << script;
    Value caps = Value::object()
                     .set("bundle_id", Value::from_string("fixture.bundle"))
                     .set("destination", Value::from_string("scripts"))
                     .set("version", Value::from_string("1.0.0"))
                     .set("bundle_size_max", Value::from_u64(1 << 20));
    for (auto& m : extra_caps.members()) caps.set(m.key, m.value);
    quelvo::testing::EnvelopeFields f;
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    f.issued_at = now - std::chrono::minutes(1);
    f.expires_at = now + std::chrono::hours(1);
    f.nonce = "nonce-" + root_.filename().string();
    f.capabilities = caps;
    Value env = signer_.envelope(f);
    if (tamper) env.find("capabilities")->set("privileged", Value::from_bool(true));
    std::ofstream(folder / "envelope.json") << quelvo::json::write(env);
    return folder;
  }

  struct Run {
    proc::Process process;
    int stdin_write = -1;
    fs::path out, err;
  };

  Run start(std::vector<std::string> args, bool with_data_dir = true, bool control_pipe = false) {
    Run run;
    run.out = root_ / ("out-" + std::to_string(runs_));
    run.err = root_ / ("err-" + std::to_string(runs_));
    ++runs_;
    int out = ::open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    proc::SpawnRequest req;
    req.exe = BUNDLE_HOST_EXE;
    req.argv = {req.exe};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    req.env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
    if (with_data_dir) req.env.push_back("HOST_DATA_DIR=" + data_.string());
    req.fds = {{1, out}, {2, err}};
    std::optional<proc::Pipe> pipe;
    if (control_pipe) {
      pipe = proc::make_pipe().value();
      req.fds.push_back({0, pipe->read.get()});
    }
    auto p = proc::spawn(req);
    ::close(out);
    ::close(err);
    EXPECT_TRUE(p) << p.error().message();
    run.process = std::move(*p);
    if (pipe) run.stdin_write = pipe->write.release();
    return run;
  }

  int finish(Run& run) {
    if (run.stdin_write >= 0) ::close(run.stdin_write);
    auto st = run.process.wait();
    EXPECT_TRUE(st);
    EXPECT_EQ(st->kind, proc::ExitStatus::Kind::exited);
    return st->value;
  }

  std::vector<std::string> run_args(const fs::path& bundle) {
    return {"--bundle", bundle.string(), "--pubkey-hex", signer_.public_key_hex()};
  }

  fs::path root_, data_, home_;
  int runs_ = 0;
  quelvo::testing::EnvelopeSigner signer_ = quelvo::testing::EnvelopeSigner::throwaway();
};

TEST_F(HostProgram, SelfTestReportsEachProbeAndItsVerdict) {
  Run run = start({"--self-test"});
  // The test runs unconfined: the home folder is readable and writable.
  EXPECT_EQ(finish(run), 1);
  std::string out = slurp(run.out);
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_START pid="));
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_CHECK data_dir_writable=PASS " + (data_ / ".host-write-probe").string() + "\n"));
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_CHECK home_documents_unreadable=FAIL " + home_.string() + "\n"));
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_CHECK write_outside_data_dir_blocked=FAIL " +
                             (home_ / ".quelvo-host-escape-probe").string() + "\n"));
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_SELFTEST FAIL\n"));
  std::string report = slurp(data_ / "selftest.txt");
  EXPECT_THAT(report, HasSubstr("control_pipe=not-requested\nbundle_lock=not-requested\nselftest=FAIL\n"));
  EXPECT_FALSE(fs::exists(data_ / ".host-write-probe"));
  EXPECT_FALSE(fs::exists(home_ / ".quelvo-host-escape-probe"));
  EXPECT_TRUE(fs::is_directory(data_ / "tmp"));
}

TEST_F(HostProgram, WithoutArgumentsTheHostIdlesWithoutALock) {
  auto pipe = proc::make_pipe().value();
  proc::SpawnRequest req;
  req.exe = BUNDLE_HOST_EXE;
  req.env = {"HOME=" + home_.string(), "HOST_DATA_DIR=" + data_.string()};
  req.fds = {{1, pipe.write.get()}};
  auto p = proc::spawn(req);
  ASSERT_TRUE(p);
  pipe.write.reset();
  std::string seen;
  char buf[1024];
  while (seen.find("BUNDLE_HOST_SELFTEST") == std::string::npos) {
    ssize_t n = ::read(pipe.read.get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  // The report is written right after the verdict line; wait for it.
  while (slurp(data_ / "selftest.txt").find("selftest=") == std::string::npos) ::usleep(10000);
  EXPECT_FALSE(p->try_wait());
  EXPECT_FALSE(fs::exists(data_ / "host.lock"));
  EXPECT_THAT(slurp(data_ / "selftest.txt"), HasSubstr("control_pipe=not-requested\nbundle_lock=not-requested\n"));
  ASSERT_TRUE(p->signal(SIGTERM));
  EXPECT_EQ(p->wait()->kind, proc::ExitStatus::Kind::signaled);
}

TEST_F(HostProgram, ConfinedHomePassesTheEscapeProbes) {
  fs::permissions(home_, fs::perms::none);
  Run run = start({"--once"});
  int code = finish(run);
  fs::permissions(home_, fs::perms::owner_all);
  if (::geteuid() == 0) GTEST_SKIP() << "root reads and writes any folder; the probes cannot fail here";
  EXPECT_EQ(code, 0);
  EXPECT_THAT(slurp(run.out), HasSubstr("BUNDLE_HOST_SELFTEST PASS"));
}

TEST_F(HostProgram, BundleWithoutKeyOrWithABadKeyExitsTwo) {
  fs::path bundle = make_bundle("process.exit(0);");
  Run missing = start({"--bundle", bundle.string()});
  EXPECT_EQ(finish(missing), 2);
  EXPECT_THAT(slurp(missing.err), HasSubstr("BUNDLE_HOST_ERROR --bundle requires --pubkey-hex\n"));
  EXPECT_THAT(slurp(missing.out), HasSubstr("BUNDLE_HOST_SELFTEST"));
  EXPECT_THAT(slurp(data_ / "selftest.txt"), HasSubstr("bundle_lock=held"));

  Run short_key = start({"--bundle", bundle.string(), "--pubkey-hex", std::string(62, 'a')});
  EXPECT_EQ(finish(short_key), 2);
  EXPECT_THAT(slurp(short_key.err), HasSubstr("BUNDLE_HOST_ERROR --pubkey-hex must be 64 hex characters\n"));
}

TEST_F(HostProgram, VerifyOnlyReportsTheVerifiedBundle) {
  fs::path bundle = make_bundle("throw new Error('never run');");
  auto args = run_args(bundle);
  args.push_back("--verify-only");
  Run run = start(args);
  EXPECT_EQ(finish(run), 0);
  std::string out = slurp(run.out);
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_RATE_LIMIT max_requests=60 window_ms=60000 psl="));
  EXPECT_THAT(out, Not(HasSubstr("psl=unknown")));
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_VERIFIED id=fixture.bundle entry=" +
                             fs::canonical(bundle / "content" / "index.js").string() + " privileged=false\n"));
  EXPECT_THAT(out, Not(HasSubstr("BUNDLE_HOST_RUN")));

  // Without a data folder: no lock, no report, still verified (a fresh
  // in-memory replay log per host, so the same envelope passes again).
  fs::remove(data_ / "selftest.txt");
  Run bare = start(args, /*with_data_dir=*/false);
  EXPECT_EQ(finish(bare), 0);
  EXPECT_THAT(slurp(bare.out), HasSubstr("BUNDLE_HOST_CHECK data_dir_writable=FAIL HOST_DATA_DIR not set\n"));
  EXPECT_THAT(slurp(bare.out), HasSubstr("BUNDLE_HOST_VERIFIED id=fixture.bundle"));
  EXPECT_FALSE(fs::exists(data_ / "selftest.txt"));
}

TEST_F(HostProgram, EnvelopeAlteredAfterSigningIsRejected) {
  fs::path bundle = make_bundle("process.exit(0);", Value::object(), /*tamper=*/true);
  auto args = run_args(bundle);
  args.push_back("--verify-only");
  Run run = start(args);
  EXPECT_EQ(finish(run), 2);
  EXPECT_THAT(slurp(run.out), HasSubstr("BUNDLE_HOST_REJECTED envelope rejected: invalid Ed25519 signature\n"));
}

TEST_F(HostProgram, SecondHostOnAHeldLockExitsFive) {
  fs::path bundle = make_bundle("process.exit(0);");
  int fd = ::open((data_ / "host.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Run run = start(run_args(bundle));
  EXPECT_EQ(finish(run), 5);
  ::close(fd);
  std::string lock = (data_ / "host.lock").string();
  EXPECT_EQ(slurp(run.out), "BUNDLE_HOST_DUPLICATE " + lock + "\n");
  EXPECT_EQ(slurp(run.err), "BUNDLE_HOST_DUPLICATE another host held " + lock +
                                " for 5s \xE2\x80\x94 exiting before the runtime starts\n");
  EXPECT_FALSE(fs::exists(data_ / "selftest.txt"));
}

TEST_F(HostProgram, HostWaitsForALockThatIsReleased) {
  fs::path bundle = make_bundle("process.exit(0);");
  int fd = ::open((data_ / "host.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto args = run_args(bundle);
  args.push_back("--verify-only");
  Run run = start(args);
  ::usleep(200000);  // the previous host still exiting
  ::close(fd);
  EXPECT_EQ(finish(run), 0);
  EXPECT_THAT(slurp(data_ / "selftest.txt"), HasSubstr("bundle_lock=held after waiting "));
}

TEST_F(HostProgram, LaunchSettingsAreReadInOrderAndRefused) {
  fs::path bundle = make_bundle("process.exit(0);");
  auto args = run_args(bundle);
  args.insert(args.end(), {"--machine-state", R"({"thermal":"hot"})", "--rate-limit", "x", "--verify-only"});
  Run run = start(args);
  EXPECT_EQ(finish(run), 2);
  std::string out = slurp(run.out);
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_REJECTED --machine-state is not machine state: "));
  EXPECT_THAT(out, Not(HasSubstr("--rate-limit")));
}

TEST_F(HostProgram, BundleRunsReadsHeldStateAndExitsWithItsCode) {
  // Waits for the state the test sends and ends with a code that depends on it.
  fs::path bundle = make_bundle(R"(
    const state = process._linkedBinding('quelvo_native_state');
    state.subscribe((text) => {
      const s = JSON.parse(text);
      console.log('bundle saw battery ' + s.batteryPercent);
      if (s.batteryPercent === 42) process.exit(7);
    });
    try {
      state.subscribe(() => {});
    } catch (e) {
      console.log('second subscribe: ' + e.message);
    }
    setTimeout(() => {}, 60000);
  )");
  auto args = run_args(bundle);
  args.push_back("--state-channel");
  Run run = start(args, true, /*control_pipe=*/true);
  quelvo::bundle_spec::MachineState first;
  first.battery_percent = 10;
  quelvo::bundle_spec::MachineState second;
  second.battery_percent = 42;
  std::string frames = quelvo::bundle_spec::write_state_frame(first) + "\n" +
                       quelvo::bundle_spec::write_state_frame(second) + "\n";
  ASSERT_TRUE(proc::write_all(run.stdin_write, frames));
  auto st = run.process.wait();
  ::close(run.stdin_write);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->value, 7);
  std::string out = slurp(run.out);
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_STATE_CHANNEL open\n"));
  EXPECT_THAT(out, HasSubstr("bundle saw battery 42\n"));
  EXPECT_THAT(out, HasSubstr("second subscribe: quelvo_native_state.subscribe: already subscribed\n"));
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_EXIT id=fixture.bundle code=7\n"));
  EXPECT_THAT(slurp(data_ / "state-channel.log"), HasSubstr("\"batteryPercent\":42"));
}

TEST_F(HostProgram, GrantedBindingsAnswerOnTheirOwnThreadsAndOthersAreAbsent) {
  fs::path bundle = make_bundle(R"(
    const problems = [];
    const expectThrow = (fn, text) => {
      try { fn(); problems.push('no throw: ' + text); } catch (e) { if (e.message !== text) problems.push(e.message); }
    };
    const llm = process._linkedBinding('quelvo_native_llm_engine');
    expectThrow(() => llm.call('x'), 'quelvo_native_llm_engine.call: expects 2 arguments');
    expectThrow(() => llm.call('x', 1), 'quelvo_native_llm_engine.call: onResult must be a function');
    expectThrow(() => llm.call(1, () => {}), 'quelvo_native_llm_engine.call: request must be a string');
    for (const name of ['quelvo_native_webview', 'quelvo_native_state', 'quelvo_native_store_channel']) {
      try { process._linkedBinding(name); problems.push('present: ' + name); } catch (e) {}
    }
    let answers = 0;
    for (let i = 0; i < 3; i++) {
      llm.call('{}', (text) => {
        if (text !== '{"ok":false,"error":"[__quelvo.llm] bridge returned nothing"}') problems.push(text);
        if (++answers === 3) {
          console.log('PROBLEMS ' + JSON.stringify(problems));
          throw new Error('dropped by the binding');
        }
      });
    }
  )",
                                Value::object().set("script", Value::object().set("llm", Value::object().set(
                                                                                                 "enabled", Value::from_bool(true)))));
  Run run = start(run_args(bundle));
  EXPECT_EQ(finish(run), 0);
  EXPECT_THAT(slurp(run.out), HasSubstr("PROBLEMS []\n"));
}

TEST_F(HostProgram, SessionOwedToAPrivilegedBundle) {
  fs::path bundle = make_bundle("process.exit(0);", Value::object().set("privileged", Value::from_bool(true)));
  auto args = run_args(bundle);
  args.push_back("--session-stdin");
  Run closed = start(args, true, /*control_pipe=*/true);
  ::close(closed.stdin_write);
  closed.stdin_write = -1;
  EXPECT_EQ(finish(closed), 4);
  EXPECT_THAT(slurp(closed.out),
              HasSubstr("BUNDLE_HOST_NO_SESSION the control pipe closed while the session was still owed\n"));
  EXPECT_THAT(slurp(data_ / "selftest.txt"), HasSubstr("control_pipe=acquired\n"));

  Run given = start(args, true, /*control_pipe=*/true);
  ASSERT_TRUE(proc::write_all(given.stdin_write, "{\"t\":\"session\",\"v\":{\"models\":[]}}\n"));
  EXPECT_EQ(finish(given), 0);
  EXPECT_THAT(slurp(given.out), HasSubstr("BUNDLE_HOST_SESSION source=stdin\n"));
}

TEST_F(HostProgram, ClosedControlPipeOrphansTheHost) {
  fs::path bundle = make_bundle("setInterval(() => {}, 1000);");
  auto args = run_args(bundle);
  args.push_back("--state-channel");
  Run run = start(args, true, /*control_pipe=*/true);
  EXPECT_EQ(finish(run), 6);
  std::string out = slurp(run.out);
  EXPECT_THAT(out, HasSubstr("\"supervisorGone\":true"));
  const std::string orphaned =
      "BUNDLE_HOST_ORPHANED supervisor gone (control channel EOF); ending the process in 2000 ms to release host.lock";
  EXPECT_THAT(out, HasSubstr(orphaned + "\nBUNDLE_HOST_ORPHAN_EXIT code=6\n"));
  EXPECT_EQ(slurp(data_ / "run-outcome.txt"), orphaned + "\n");
  EXPECT_THAT(slurp(run.err), HasSubstr("BUNDLE_HOST_STATE_EOF supervisor gone, yielding and staying yielded\n"));
}

TEST_F(HostProgram, ScriptErrorsAndExitCodesReachTheHost) {
  struct Case {
    const char* script;
    int code;
    const char* line;
  };
  for (const Case& c : {Case{"process.exit(3 + 4);", 7, "BUNDLE_HOST_EXIT id=fixture.bundle code=7\n"},
                        Case{"setTimeout(() => {}, 10);", 0, "BUNDLE_HOST_EXIT id=fixture.bundle code=0\n"},
                        Case{"process.exit(-2);", 3, "BUNDLE_HOST_RUNTIME_ERROR libnode: failed with code -2\n"},
                        Case{"throw new Error('boom');", 3, "BUNDLE_HOST_RUNTIME_ERROR libnode: LoadEnvironment(bootstrap) threw: Error: boom\n"},
                        Case{"throw null;", 3, "BUNDLE_HOST_RUNTIME_ERROR libnode: LoadEnvironment(bootstrap) threw\n"},
                        Case{"setTimeout(() => { throw new Error('late'); }, 1);", 1, "BUNDLE_HOST_EXIT id=fixture.bundle code=1\n"}}) {
    SCOPED_TRACE(c.script);
    fs::remove_all(root_ / "bundle");
    fs::path bundle = make_bundle(c.script);
    Run run = start(run_args(bundle));
    EXPECT_EQ(finish(run), c.code);
    EXPECT_THAT(slurp(run.out), HasSubstr(c.line));
  }
}

}  // namespace
