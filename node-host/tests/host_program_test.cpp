// Starts the real quelvo-bundle-host and reads what it reports.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "quelvo/bundle_spec/control_frame.h"

namespace {

using namespace host_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Without a bundle the host only runs its probes; exit code 1 goes with the FAIL verdict.
TEST_F(HostProgram, SelfTestReportsEachProbeAndItsVerdict) {
  Run run = start({"--self-test"});
  // The test runs unconfined: the account's home (from the password
  // database, not HOME, which a confined host has set to its data folder)
  // is readable and writable.
  EXPECT_EQ(finish(run), 1);
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const fs::path account_home = pw->pw_dir;
  std::string out = slurp(run.out);
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_START pid="));
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_CHECK data_dir_writable=PASS " + (data_ / ".host-write-probe").string() + "\n"));
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_CHECK home_documents_unreadable=FAIL " + account_home.string() + "\n"));
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_CHECK write_outside_data_dir_blocked=FAIL " +
                             (account_home / ".quelvo-host-escape-probe").string() + "\n"));
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_SELFTEST FAIL\n"));
  std::string report = slurp(data_ / "selftest.txt");
  EXPECT_THAT(report, HasSubstr("control_pipe=not-requested\nbundle_lock=not-requested\nselftest=FAIL\n"));
  // The probe files must be gone again, also the one that was written outside the data folder.
  EXPECT_FALSE(fs::exists(data_ / ".host-write-probe"));
  EXPECT_FALSE(fs::exists(account_home / ".quelvo-host-escape-probe"));
  EXPECT_TRUE(fs::is_directory(data_ / "tmp"));
}

// Started by hand and not through start(), because the output has to be read while the host is
// still running.
TEST_F(HostProgram, WithoutArgumentsTheHostIdlesWithoutALock) {
  auto pipe = proc::make_pipe().value();
  proc::SpawnRequest req;
  req.exe = BUNDLE_HOST_EXE;
  req.env = {"HOME=" + home_.string(), "HOST_DATA_DIR=" + data_.string()};
  req.fds = {{1, pipe.write.get()}};
  auto p = proc::spawn(req);
  ASSERT_TRUE(p);
  // Drops this process's copy of the write end. If the host dies early, read then returns 0 and
  // the assertion below fails; with the copy open it would wait forever.
  pipe.write.reset();
  std::string seen;
  char buf[1024];
  // Searches all text so far, since one read may end in the middle of a line.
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

// Both mistakes end in exit code 2, but only after the self-test has run and the lock is taken:
// its lines are in the output and the report says held.
TEST_F(HostProgram, BundleWithoutKeyOrWithABadKeyExitsTwo) {
  fs::path bundle = make_bundle("process.exit(0);");
  Run missing = start({"--bundle", bundle.string()});
  EXPECT_EQ(finish(missing), 2);
  EXPECT_THAT(slurp(missing.err), HasSubstr("BUNDLE_HOST_ERROR --bundle requires --pubkey-hex\n"));
  EXPECT_THAT(slurp(missing.out), HasSubstr("BUNDLE_HOST_SELFTEST"));
  EXPECT_THAT(slurp(data_ / "selftest.txt"), HasSubstr("bundle_lock=held"));

  // 62 characters are valid hex but make 31 bytes, one short of a 32-byte key, so only the length
  // is wrong.
  Run short_key = start({"--bundle", bundle.string(), "--pubkey-hex", std::string(62, 'a')});
  EXPECT_EQ(finish(short_key), 2);
  EXPECT_THAT(slurp(short_key.err), HasSubstr("BUNDLE_HOST_ERROR --pubkey-hex must be 64 hex characters\n"));
}

// The script throws, so running it would show; with --verify-only the host must stop after
// checking the bundle.
TEST_F(HostProgram, VerifyOnlyReportsTheVerifiedBundle) {
  fs::path bundle = make_bundle("throw new Error('never run');");
  auto args = run_args(bundle);
  args.push_back("--verify-only");
  Run run = start(args);
  EXPECT_EQ(finish(run), 0);
  std::string out = slurp(run.out);
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_RATE_LIMIT max_requests=60 window_ms=60000 psl="));
  EXPECT_THAT(out, Not(HasSubstr("psl=unknown")));
  // The host prints the resolved path, so the expected one is made canonical too; a linked
  // temporary folder would differ otherwise.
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

// make_bundle sets privileged to true after signing, so the envelope still parses but its
// signature fails, and the host exits with 2.
TEST_F(HostProgram, EnvelopeAlteredAfterSigningIsRejected) {
  fs::path bundle = make_bundle("process.exit(0);", Value::object(), /*tamper=*/true);
  auto args = run_args(bundle);
  args.push_back("--verify-only");
  Run run = start(args);
  EXPECT_EQ(finish(run), 2);
  EXPECT_THAT(slurp(run.out), HasSubstr("BUNDLE_HOST_REJECTED envelope rejected: invalid Ed25519 signature\n"));
}

// flock belongs to the open file, not the process, so the child's own open of the same path
// conflicts with this one. The host tries for 5 seconds before it gives up, and so this test takes
// about that long.
TEST_F(HostProgram, SecondHostOnAHeldLockExitsFive) {
  fs::path bundle = make_bundle("process.exit(0);");
  int fd = ::open((data_ / "host.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Run run = start(run_args(bundle));
  EXPECT_EQ(finish(run), 5);
  ::close(fd);
  std::string lock = (data_ / "host.lock").string();
  // Compared whole: a host without the lock prints nothing else, not even its self-test lines.
  EXPECT_EQ(slurp(run.out), "BUNDLE_HOST_DUPLICATE " + lock + "\n");
  EXPECT_EQ(slurp(run.err), "BUNDLE_HOST_DUPLICATE another host held " + lock +
                                " for 5s \xE2\x80\x94 exiting before the runtime starts\n");
  EXPECT_FALSE(fs::exists(data_ / "selftest.txt"));
}

TEST_F(HostProgram, HostWaitsForALockThatIsReleased) {
  fs::path bundle = make_bundle("process.exit(0);");
  // O_CLOEXEC matters: a child that inherited this descriptor would share the open file, and the
  // lock would outlive the close below.
  int fd = ::open((data_ / "host.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto args = run_args(bundle);
  args.push_back("--verify-only");
  // The lock is let go after 200 ms, well inside the 5 seconds that the host waits.
  Run run = start(args);
  ::usleep(200000);  // the previous host still exiting
  ::close(fd);
  EXPECT_EQ(finish(run), 0);
  EXPECT_THAT(slurp(data_ / "selftest.txt"), HasSubstr("bundle_lock=held after waiting "));
}

// Both settings are bad. Only the first is reported, which shows that reading stops at the first
// refusal.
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

// Two frames go down the control pipe, and the bundle ends itself with code 7 once it hears the
// second one. That the first subscriber throws must not keep the second from being called.
TEST_F(HostProgram, HeldStateReachesTheBundleAsItsPosture) {
  // The raw state binding is the surface's alone; the bundle hears the posture.
  fs::path bundle = make_bundle(R"(
    try { process._linkedBinding('quelvo_native_state'); console.log('state reachable'); }
    catch (e) { console.log(e.message); }
    console.log('at start ' + JSON.stringify(__quelvo.pauseState()));
    __quelvo.onPause(() => { throw new Error('first subscriber fails'); });
    __quelvo.onPause((p) => {
      console.log('bundle saw ' + JSON.stringify(p));
      if (p.paused && p.reason === 'fullscreen') process.exit(7);
    });
    setTimeout(() => {}, 60000);
  )",
                                Value::object().set("script", Value::object().set("pause", Value::object().set(
                                                                                                 "enabled", Value::from_bool(true)))));
  auto args = run_args(bundle);
  args.push_back("--state-channel");
  // A link left at the log's name is replaced, not appended through.
  const fs::path person = data_.parent_path() / "person-file";
  { std::ofstream(person) << "person's own\n"; }
  fs::create_symlink(person, data_ / "state-channel.log");
  Run run = start(args, true, /*control_pipe=*/true);
  // A low battery frame goes first. The script exits only for the reason fullscreen, so a pause
  // with another reason is printed and the run goes on.
  quelvo::bundle_spec::MachineState first;
  first.battery_percent = 10;
  quelvo::bundle_spec::MachineState second;
  second.fullscreen = true;
  std::string frames = quelvo::bundle_spec::write_state_frame(first) + "\n" +
                       quelvo::bundle_spec::write_state_frame(second) + "\n";
  ASSERT_TRUE(proc::write_all(run.stdin_write, frames));
  // Waits here and not through finish(), which would close the pipe first: the host would then see
  // its supervisor leave and might end with code 6 instead of 7.
  auto st = run.process.wait();
  ::close(run.stdin_write);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->value, 7);
  std::string out = slurp(run.out);
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_STATE_CHANNEL open\n"));
  EXPECT_THAT(out, HasSubstr("No such module was linked: quelvo_native_state\n"));
  EXPECT_THAT(out, HasSubstr("at start {\"paused\":false,\"reason\":null}\n"));
  EXPECT_THAT(out, HasSubstr("bundle saw {\"paused\":true,\"reason\":\"fullscreen\"}\n"));
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_EXIT id=fixture.bundle code=7\n"));
  EXPECT_THAT(slurp(run.err), HasSubstr("[__quelvo.onPause] subscriber threw: first subscriber fails"));
  EXPECT_THAT(slurp(data_ / "state-channel.log"), HasSubstr("\"fullscreen\":true"));
  // symlink_status does not follow links, so this looks at the log's own entry; a link left in
  // place would fail.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data_ / "state-channel.log")));
  EXPECT_EQ(slurp(person), "person's own\n");
  fs::remove(person);
}

TEST_F(HostProgram, InferenceGoesThroughTheSurfaceAndRawBindingsAreWithdrawn) {
  // The script gathers each deviation in problems and prints it after three answers: two generate
  // calls for the allowed model m and one modelUnload. The call for the model other adds its own
  // check but is not counted. The second part makes six calls through __quelvo.llm, one after
  // another, and keeps each error text in that order, after three values that describe the
  // surface.
  fs::path bundle = make_bundle(R"(
    const problems = [];
    for (const name of ['quelvo_native_webview', 'quelvo_native_llm_engine', 'quelvo_native_state']) {
      try { process._linkedBinding(name); problems.push('present: ' + name); }
      catch (e) { if (e.message !== 'No such module was linked: ' + name) problems.push(e.message); }
    }
    try { process._linkedBinding('quelvo_native_store_channel'); problems.push('store channel present'); } catch (e) {}
    const llm = process._linkedBinding('quelvo_native_llm');
    if (llm.acceptsOptions !== true) problems.push('acceptsOptions');
    const none = '[__quelvo.llm] no inference sidecar is configured for this host (the application starts one and passes its endpoint on launch)';
    let answers = 0;
    const done = () => { if (++answers === 3) console.log('PROBLEMS ' + JSON.stringify(problems)); };
    for (let i = 0; i < 2; i++) {
      llm.generate('hi', 'm', (err, text) => {
        if (err !== none) problems.push(String(err) + ' ' + text);
        done();
      });
    }
    llm.generate('hi', 'other', (err) => {
      if (err !== "[__quelvo.llm.generate] modelId 'other' not in allowed_models") problems.push(String(err));
    });
    llm.modelUnload((err) => { if (err !== none) problems.push(String(err)); done(); });
    // The bundle-side shim over the same binding.
    (async () => {
      const q = __quelvo.llm;
      const texts = [];
      for (const call of [() => q.generate('hi', { modelId: 'm' }), () => q.generate('', {}),
                          () => q.generate('hi', { modelId: 'x' }), () => q('embed', { text: 'a' }), () => q('fly'),
                          () => q.loadModelById('m')]) {
        try { await call(); texts.push('resolved'); } catch (e) { texts.push(e.message); }
      }
      console.log('SHIM ' + JSON.stringify([q.isAvailable, typeof q.embed, typeof q.rerank].concat(texts)));
    })();
  )",
                                Value::object().set("script", Value::object().set("llm", Value::object()
                                                                                     .set("enabled", Value::from_bool(true))
                                                                                     .set("generate", Value::from_bool(true))
                                                                                     .set("load_models", Value::from_bool(true))
                                                                                     .set("allowed_models", Value::array().push(Value::from_string("m"))))));
  // The script never calls process.exit, so exit code 0 also shows that no pending call keeps the
  // event loop alive.
  Run run = start(run_args(bundle));
  EXPECT_EQ(finish(run), 0);
  EXPECT_THAT(slurp(run.out), HasSubstr("PROBLEMS []\n"));
  // The raw strings use the delimiter x where the text itself holds a closing parenthesis followed
  // by a quote, which would end a plain one. embed and rerank are undefined because the
  // capabilities do not grant them, and asking for embed by name gives an error as well.
  EXPECT_THAT(slurp(run.out),
              HasSubstr(R"x(SHIM [true,"undefined","undefined","[__quelvo.llm] no inference sidecar is configured for this host (the application starts one and passes its endpoint on launch)",)x"
                        R"("[__quelvo.llm.generate] prompt must be a non-empty string",)"
                        R"("[__quelvo.llm.generate] modelId 'x' not in allowed_models",)"
                        R"("[__quelvo.llm] command 'embed' not granted by this bundle's capabilities",)"
                        R"x("[__quelvo.llm] unknown command 'fly' (supported: generate, generateStream, generateStructured, embed, rerank, status, load, loaded, unload)",)x"
                        R"("[__quelvo.llm.loadModelById] 'm' is not in this build's model registry"])"));
}

// The same bundle is started twice: once with the pipe closed before a session arrives, then with
// the session frame sent.
TEST_F(HostProgram, SessionOwedToAPrivilegedBundle) {
  fs::path bundle = make_bundle("process.exit(0);", Value::object().set("privileged", Value::from_bool(true)));
  auto args = run_args(bundle);
  args.push_back("--session-stdin");
  Run closed = start(args, true, /*control_pipe=*/true);
  ::close(closed.stdin_write);
  // Keeps finish() from closing the number a second time, when it may already belong to something
  // else.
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

TEST_F(HostProgram, StoreOpsTravelTheRelayToAFakeHolder) {
  // The script makes four calls, but only three go over the relay: the first passes an object, not
  // a string, and is refused inside the host. Each call is awaited, so the requests come in a
  // fixed order and the test can answer them one by one.
  fs::path bundle = make_bundle(R"(
    (async () => {
      const out = [];
      try { await __quelvo.store.op({ a: 1 }); } catch (e) { out.push(e.message); }
      out.push(await __quelvo.store.op('{"op":"get","key":"k"}'));
      try { await __quelvo.store.op('{"op":"boom"}'); } catch (e) { out.push(e.message); }
      out.push(await __quelvo.store.declaration());
      console.log('STORE ' + JSON.stringify(out));
      process.exit(0);
    })();
  )",
                                Value::object().set("privileged", Value::from_bool(true)));
  auto op_req = proc::make_pipe().value();
  auto op_ans = proc::make_pipe().value();
  auto decl_req = proc::make_pipe().value();
  auto decl_ans = proc::make_pipe().value();
  auto args = run_args(bundle);
  args.insert(args.end(), {"--session-stdin", "--store-channel", "3,4,5,6"});
  // The option's order is op read, op write, declaration read, declaration write, so child
  // descriptor 3 reads op answers and 4 writes op requests.
  Run run = start(args, true, /*control_pipe=*/true, {},
                  {{3, op_ans.read.get()}, {4, op_req.write.get()}, {5, decl_ans.read.get()}, {6, decl_req.write.get()}});
  // The host has its own copies by now. Were this process to keep the write ends, line_from would
  // never see end of file if the host died.
  op_ans.read.reset();
  op_req.write.reset();
  decl_ans.read.reset();
  decl_req.write.reset();
  ASSERT_TRUE(proc::write_all(run.stdin_write, "{\"t\":\"session\",\"v\":{\"models\":[]}}\n"));
  // The fake holder: one answer per request line, in order.
  auto line_from = [](int fd) {
    // Reads one byte at a time so that nothing behind the newline is taken from the next request.
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  std::vector<std::string> requests;
  requests.push_back(line_from(op_req.read.get()));
  ASSERT_TRUE(proc::write_all(op_ans.write.get(), "{\"status\":200,\"body\":\"value-of-k\"}\n"));
  requests.push_back(line_from(op_req.read.get()));
  // An answer of 503 rejects the promise, and the script keeps the message, which names both the
  // status and the body.
  ASSERT_TRUE(proc::write_all(op_ans.write.get(), "{\"status\":503,\"body\":\"holder busy\"}\n"));
  requests.push_back(line_from(decl_req.read.get()));
  ASSERT_TRUE(proc::write_all(decl_ans.write.get(), "{\"status\":200,\"body\":\"{\\\"tables\\\":[]}\"}\n"));
  EXPECT_EQ(finish(run), 0);
  // The refused first call is missing here. The op text arrives as one escaped string, unchanged
  // inside.
  EXPECT_THAT(requests, ::testing::ElementsAre(R"({"t":"op","v":"{\"op\":\"get\",\"key\":\"k\"}"})",
                                               R"({"t":"op","v":"{\"op\":\"boom\"}"})", R"({"t":"declaration"})"));
  std::string out = slurp(run.out);
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_STORE channel=3,4,5,6\n"));
  EXPECT_THAT(out, HasSubstr(
                       R"(STORE ["[__quelvo.store.op] the op must be a JSON STRING — an object across the native boundary becomes \"[object Object]\" and reads as bad_json","value-of-k","[__quelvo.store] relay answered 503: holder busy","{\"tables\":[]}"])"));
}

TEST_F(HostProgram, ScrapesReachAFakeRenderHostThroughTheSurface) {
  // Three scrapes are asked for. a.example.com matches the granted *.example.com, elsewhere.test
  // does not, and the file address goes straight to the raw binding. The script exits in the last
  // callback, so a missing answer would hang the run.
  fs::path bundle = make_bundle(R"(
    (async () => {
      const out = [__quelvo.scrape.isAvailable];
      out.push(await __quelvo.scrape('https://a.example.com/page', { timeout: 20000 }));
      try { await __quelvo.scrape('https://elsewhere.test/'); } catch (e) { out.push(e.message); }
      // The surface holds the grant even for a caller that skips the shim.
      const raw = process._linkedBinding('quelvo_native_scrape');
      raw.scrape('file:///etc/passwd', '', 1, 1, true, (t) => {
        out.push(JSON.parse(t).error);
        console.log('SCRAPE ' + JSON.stringify(out));
        process.exit(0);
      });
    })();
  )",
                                Value::object().set("script", Value::object().set(
                                                                  "scrape", Value::object()
                                                                                .set("enabled", Value::from_bool(true))
                                                                                .set("allow_outbound", Value::array().push(Value::from_string("*.example.com"))))));
  auto req = proc::make_pipe().value();
  auto ans = proc::make_pipe().value();
  auto args = run_args(bundle);
  args.insert(args.end(), {"--render-pipe-read", "3", "--render-pipe-write", "4"});
  Run run = start(args, true, false, {}, {{3, ans.read.get()}, {4, req.write.get()}});
  ans.read.reset();
  req.write.reset();
  std::string line;
  char c;
  while (::read(req.read.get(), &c, 1) == 1 && c != '\n') line += c;
  // One answer is all that is sent, so both refused addresses must be settled without the render
  // host. The line ends in a carriage return and newline, which the host accepts.
  ASSERT_TRUE(proc::write_all(ans.write.get(), "{\"ok\":true,\"value\":\"<title>t</title>\"}\r\n"));
  EXPECT_EQ(finish(run), 0);
  // Only the url and the timeout come from the script; the other members are defaults, and the
  // keys are in alphabetical order.
  EXPECT_EQ(line, R"({"block_resources":true,"script":"document.body.outerHTML","timeout_ms":20000,"url":"https://a.example.com/page","warmup_ms":10000})");
  std::string out = slurp(run.out);
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_RENDER_PIPE adopted\n"));
  EXPECT_THAT(out, HasSubstr(R"(SCRAPE [true,{"ok":true,"value":"<title>t</title>"},)"
                             R"("[__quelvo.scrape] EACCES: scrape denied for \"https://elsewhere.test/\" by capability sandbox",)"
                             R"("[__quelvo.scrape] EACCES: scrape denied for \"file:///etc/passwd\" by capability sandbox"])"));
}

// Render handles past the descriptor range are refused as the store and
// inference ones are, never cut down to a small descriptor of this process.
TEST_F(HostProgram, RenderHandlesOutsideTheDescriptorRangeAreRefused) {
  struct Case {
    const char* read;
    const char* write;
    const char* warning;
  };
  // Cut to 32 bits, 4294967299 (2^32 + 3) would give 3 and 4294967300 would give 4, while 2^64 - 1
  // would become -1. In each row just one handle is out of range, and the warning names that one.
  const Case cases[] = {
      {"4294967299", "4", "read handle 4294967299 is not a real handle"},
      {"3", "4294967300", "write handle 4294967300 is not a real handle"},
      {"0", "4", "read handle 0 is not a real handle"},
      {"18446744073709551615", "4", "read handle 18446744073709551615 is not a real handle"},
  };
  fs::path bundle = make_bundle("process.exit(0);");
  for (const Case& c : cases) {
    auto args = run_args(bundle);
    args.insert(args.end(), {"--render-pipe-read", c.read, "--render-pipe-write", c.write});
    Run run = start(args);
    // A refused render pipe is a warning, not an error: the bundle still runs and ends with its
    // own code.
    EXPECT_EQ(finish(run), 0) << c.read << "," << c.write;
    EXPECT_THAT(slurp(run.err), HasSubstr(std::string("BUNDLE_HOST_WARN render pipe not adopted: ") + c.warning + "\n"));
    EXPECT_THAT(slurp(run.out), ::testing::Not(HasSubstr("BUNDLE_HOST_RENDER_PIPE")));
  }
}

// Every channel end the host takes is closed-on-exec from then on, so a child
// the bundle starts never inherits a line past the host's checks.
TEST_F(HostProgram, EveryChannelDescriptorIsCloseOnExecOnceTaken) {
  // The line HOLDING tells the test that start-up is over, and the interval keeps the process
  // alive while its descriptors are looked at.
  fs::path bundle = make_bundle("console.log('HOLDING'); setInterval(() => {}, 1000);");
  // Far apart, so no sweep over a run of open descriptors (the runtime's
  // start-up makes one) covers for the host: render 20,21; store 30,31,40,41;
  // inference 50,51.
  const int numbers[] = {20, 21, 30, 31, 40, 41, 50, 51};
  std::vector<proc::Pipe> pipes;
  std::vector<proc::FdMapping> fds;
  for (int i = 0; i < 4; ++i) pipes.push_back(proc::make_pipe().value());
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    // Even positions get a read end and odd ones a write end: i = 5 (number 41) takes the write
    // end of pipes[2]. No data is sent; the ends only have to be open.
    const proc::Pipe& p = pipes[i / 2];
    fds.push_back({numbers[i], i % 2 == 0 ? p.read.get() : p.write.get()});
  }
  auto args = run_args(bundle);
  args.insert(args.end(), {"--render-pipe-read", "20", "--render-pipe-write", "21", "--store-channel", "30,31,40,41",
                           "--llm-channel", "50,51"});
  Run run = start(args, true, false, {}, fds);
  bool holding = false;
  // Looks every 100 ms, at most 600 times, so it gives up after about a minute.
  for (int i = 0; i < 600 && !holding; ++i) {
    holding = slurp(run.out).find("HOLDING\n") != std::string::npos;
    if (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(holding) << slurp(run.out) << slurp(run.err);
  for (int n : numbers) {
    // Linux lists the open flags of a process's descriptor in this file, close-on-exec included.
    // If the descriptor is closed there is no such file, slurp gives an empty string and the next
    // assertion reports it.
    const std::string info = slurp("/proc/" + std::to_string(run.process.pid()) + "/fdinfo/" + std::to_string(n));
    const auto at = info.find("flags:");
    ASSERT_NE(at, std::string::npos) << "descriptor " << n << " is not open: " << info;
    // The flags are octal, hence base 8, and 6 is the length of "flags:"; stoul skips the blank
    // after it.
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    EXPECT_TRUE(flags & O_CLOEXEC) << "descriptor " << n << " stays inheritable: " << info;
  }
  (void)run.process.signal(SIGKILL);
  (void)run.process.wait();
}

TEST_F(HostProgram, BadStoreChannelOptionWarnsAndTheRunGoesOn) {
  // Ends with 9 if the store object is there, so code 0 shows that the bundle ran without it.
  fs::path bundle = make_bundle("process.exit(typeof __quelvo.store === 'undefined' ? 0 : 9);");
  auto args = run_args(bundle);
  args.insert(args.end(), {"--store-channel", "3,4,5"});
  Run run = start(args);
  EXPECT_EQ(finish(run), 0);
  EXPECT_THAT(slurp(run.err),
              HasSubstr("BUNDLE_HOST_WARN store channel not configured: 3,4,5 is not <opRead>,<opWrite>,<declRead>,<declWrite>\n"));
}

// finish() closes the control pipe at once, and the endless interval means that the bundle would
// never stop by itself. Code 6 therefore comes from the host.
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
  // The channel reader notices the EOF on its own thread, so start-up lines
  // may still come during the pause: only the order of these two is fixed.
  const auto orphaned_at = out.find(orphaned + "\n");
  const auto exit_at = out.find("\nBUNDLE_HOST_ORPHAN_EXIT code=6\n");
  ASSERT_NE(orphaned_at, std::string::npos) << out;
  ASSERT_NE(exit_at, std::string::npos) << out;
  EXPECT_LT(orphaned_at, exit_at) << out;
  EXPECT_EQ(slurp(data_ / "run-outcome.txt"), orphaned + "\n");
  EXPECT_THAT(slurp(run.err), HasSubstr("BUNDLE_HOST_STATE_EOF supervisor gone, yielding and staying yielded\n"));
}

TEST_F(HostProgram, ScriptErrorsAndExitCodesReachTheHost) {
  struct Case {
    const char* script;
    int code;
    const char* line;
    const char* report;  // on the error stream, or empty
  };
  // Codes from the script pass through, as 3 + 4 gives 7. A negative code or a throw during
  // start-up turns into 3 with a runtime error. Errors that come later, from a timer or a rejected
  // promise, are only reported and the run still ends with 0.
  for (const Case& c : {
           Case{"process.exit(3 + 4);", 7, "BUNDLE_HOST_EXIT id=fixture.bundle code=7\n", ""},
           Case{"setTimeout(() => {}, 10);", 0, "BUNDLE_HOST_EXIT id=fixture.bundle code=0\n", ""},
           Case{"process.exit(-2);", 3, "BUNDLE_HOST_RUNTIME_ERROR libnode: failed with code -2\n", ""},
           Case{"throw new Error('boom');", 3,
                "BUNDLE_HOST_RUNTIME_ERROR libnode: LoadEnvironment(bootstrap) threw: Error: boom\n",
                R"("message":"boom")"},
           Case{"throw null;", 3, "BUNDLE_HOST_RUNTIME_ERROR libnode: LoadEnvironment(bootstrap) threw\n",
                R"({"scriptId":"fixture.bundle","error":{"message":"null"},"context":{"trigger":"bootstrap-require")"},
           // Reported by the bootstrap's handlers; the runtime keeps running.
           Case{"setTimeout(() => { throw new Error('late'); }, 1);", 0, "BUNDLE_HOST_EXIT id=fixture.bundle code=0\n",
                R"("context":{"trigger":"uncaughtException"})"},
           Case{"Promise.reject(7);", 0, "BUNDLE_HOST_EXIT id=fixture.bundle code=0\n",
                R"("message":"7",)"}}) {
    SCOPED_TRACE(c.script);
    fs::remove_all(root_ / "bundle");
    fs::path bundle = make_bundle(c.script);
    Run run = start(run_args(bundle));
    EXPECT_EQ(finish(run), c.code);
    EXPECT_THAT(slurp(run.out), HasSubstr(c.line));
    // An empty report means that nothing is checked, not that the error stream has to be empty.
    if (*c.report != '\0') {
      EXPECT_THAT(slurp(run.err), HasSubstr("[__quelvo.report] {"));
      EXPECT_THAT(slurp(run.err), HasSubstr(c.report));
    }
  }
}

// The entry is a module as `require` loads it, whether the host takes the
// short way for a plain `.js` entry or the loader's own way for another name.
TEST_F(HostProgram, TheEntryIsTheModuleRequireWouldMake) {
  // Nine checks are printed in order. The third is module.loaded, still false while the entry runs
  // and true by the time setImmediate fires. The first 1 after them is early, read back by lib.js
  // through a circular require: it gets the cached, half-filled entry and does not run the script
  // again. The second 1 counts lib.js as the only child.
  const std::string entry_script = R"(
    const seen = [module.id === __filename, module.filename === __filename, module.loaded, require.main === undefined,
      module.parent.filename === __filename, module.parent.children[0] === module, require.cache[__filename] === module,
      module.paths[0] === require('path').join(__dirname, 'node_modules'), process.argv[1] === __filename];
    exports.early = 1;
    const lib = require('./lib.js');
    console.log('ENTRY ' + seen.join(',') + ' ' + lib.sawEntry + ' ' + module.children.length);
    setImmediate(() => console.log('AFTER ' + module.loaded + ',' + (Object.getPrototypeOf(module.exports) === Object.prototype)));
  )";
  struct Case {
    const char* entry;
    const char* package_json;  // in the content folder, or empty
    int code;
    std::vector<std::string> lines;
  };
  // main.cjs is the name that takes the loader's own way. With "type":"module" in package.json a
  // .js file is an ES module, which require refuses here with ERR_REQUIRE_ESM.
  for (const Case& c : {
           Case{"index.js", "", 0, {"ENTRY true,true,false,true,true,true,true,true,true 1 1\n", "AFTER true,true\n"}},
           Case{"main.cjs", "", 0, {"ENTRY true,true,false,true,true,true,true,true,true 1 1\n", "AFTER true,true\n"}},
           Case{"index.js", R"({"type":"module"})", 3, {"BUNDLE_HOST_RUNTIME_ERROR libnode: LoadEnvironment(bootstrap) threw: Error [ERR_REQUIRE_ESM]"}},
       }) {
    SCOPED_TRACE(c.entry);
    fs::remove_all(root_ / "bundle");
    Value caps = Value::object();
    // index.js is the default, so the entry is named only when it differs.
    if (std::string(c.entry) != "index.js") caps.set("entry", Value::from_string(c.entry));
    fs::path bundle = make_bundle(entry_script, caps);
    const fs::path content = bundle / "content";
    if (std::string(c.entry) != "index.js") fs::rename(content / "index.js", content / c.entry);
    // The entry's folder is readable to it; a circular require sees what it exported so far.
    std::ofstream(content / "lib.js") << "module.exports = { sawEntry: require('./" << c.entry << "').early };";
    if (*c.package_json != '\0') std::ofstream(content / "package.json") << c.package_json;
    Run run = start(run_args(bundle));
    EXPECT_EQ(finish(run), c.code) << slurp(run.err);
    for (const std::string& line : c.lines) EXPECT_THAT(slurp(run.out), HasSubstr(line));
  }
}

}  // namespace
