// Bundle hosts started for real through the fence: the stand-in host and
// quelvo-bundle-host on bundles signed by the test signer.
#include <quelvo/base/log.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/sandbox_host/fence.h>
#include <quelvo/testing/signed_bundle.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quelvo::node_runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// A file that does not exist reads as an empty string. The waits below rely on it: a log not yet
// written simply has no lines.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for a condition the test cannot be told about; the deadline only
// stops a broken run from hanging.
template <class F>
bool eventually(F f, std::chrono::seconds limit = 30s) {
  // The steady clock is used so that a change of the system time can neither cut the wait short
  // nor stretch it.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // Checks once more, in case the condition came true during the last sleep.
  return f();
}

// Whether thread `tid` of this process sleeps in a futex wait: a blocked
// mutex, which is all the second start can wait on before its start lock.
bool waits_in_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return in >> number && number == SYS_futex;
}

// A bundle's grant to read and write its own data folder, nothing else.
Value own_folder_grant(const std::string& data) {
  return Value::object().set(
      "script", Value::object().set("fs", Value::object()
                                              .set("allow_read", Value::array().push(Value::from_string(data)))
                                              .set("allow_write", Value::array().push(Value::from_string(data)))));
}

// What the runner emitted, as pairs of event name and JSON text. Events can arrive from a host's
// watch on another thread, so tests read a copy made under the lock.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> list;
  std::vector<std::pair<std::string, std::string>> copy() {
    std::lock_guard lock(mu);
    return list;
  }
};

class Launcher : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that writing to a host that has already ended gives an error instead of
  // killing the test program.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/quelvo-launcher-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    local_ = root_ / "local";
    fs::create_directories(local_);
    ::setenv("QUELVO_BUNDLE_HOST_EXE", STAND_IN_HOST, 1);
    ::setenv("QUELVO_STAND_IN_MODE", "read", 1);
  }
  void TearDown() override {
    // Tests that launch a host without calling runner() have nothing to halt.
    if (runner_) {
      halt_all_hosts(*runner_);
      // No reaper may still log while the process ends.
      EXPECT_TRUE(eventually([&] { return runner_->watches.load() == 0; }));
    }
    ::unsetenv("QUELVO_STAND_IN_MODE");
    // The overload with an error code is used so that a folder that cannot be removed does not
    // throw out of the tear-down.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  NodeRunner& runner(Clock* clock = nullptr) {
    NodeRunnerDeps d;
    if (clock) d.clock = clock;
    d.local_data_dir = [this]() -> Result<fs::path, std::string> { return local_; };
    d.verification_key = [this] {
      std::array<std::uint8_t, 32> k{};
      std::copy(signer_.public_key().begin(), signer_.public_key().end(), k.begin());
      return std::optional(k);
    };
    d.emit = [ev = events_, this](const std::string& e, Value v) -> Result<void, std::string> {
      if (emit_throws_ == 1) throw std::runtime_error("the window is gone");
      if (emit_throws_ == 2) throw 42;
      std::lock_guard lock(ev->mu);
      ev->list.emplace_back(e, json::write(v));
      return {};
    };
    d.host_read_only_dirs = default_host_read_only_dirs();
    d.sample_machine_state = [] { return bundle_spec::MachineState{}; };
    d.before_register = [this](const std::string& id) {
      if (hold_) hold_(id);
    };
    d.watch_step = [this](int step) {
      if (watch_throws_) watch_throws_(step);
    };
    // A scrape grant gets a stand-in render host whose stops are counted.
    d.channels.attach_render_host = [this](NodeRunner&, const std::string&, std::vector<std::string>&,
                                           std::vector<int>&) -> Result<std::shared_ptr<RenderHostAttachment>, std::string> {
      auto a = std::make_shared<RenderHostAttachment>();
      a->stop_render_host = [stops = render_host_stops_] { stops->fetch_add(1); };
      return a;
    };
    runner_ = NodeRunner::create(std::move(d));
    return *runner_;
  }

  // A signed bundle with `script` as its entry; answers the entry's path.
  fs::path bundle(const std::string& name, const std::string& script = "", Value extra = Value::object()) {
    // Writes under root_/bundles/<name>. Calling it again with the same name writes to the same
    // place, which tests use to start one id twice.
    testing::BundleFiles spec;
    spec.bundle_id = name;
    spec.files = {{"index.js", script}};
    spec.extra_caps = std::move(extra);
    testing::write_signed_bundle(root_ / "bundles" / name, signer_, spec);
    return root_ / "bundles" / name / "content" / "index.js";
  }
  fs::path data_of(const std::string& id) { return local_ / "bundle-host" / id; }
  // The idle bundle-less host's launch, the stand-in ending with `code`.
  sandbox_host::ConfinedLaunch twin_exiting(int code) {
    // The folder is made here because this launch does not go through start_script_by_id.
    fs::create_directories(local_ / "bundle-host" / ".no-bundle");
    sandbox_host::ConfinedLaunch l;
    l.exe = STAND_IN_HOST;
    l.data_dir = (local_ / "bundle-host" / ".no-bundle").string();
    l.install_dir = l.data_dir;
    ::setenv("QUELVO_STAND_IN_MODE", ("exit:" + std::to_string(code)).c_str(), 1);
    // The exit mode set above stays in force after the return, so later hosts of the same test
    // would exit with that code too.
    return l;
  }

  // The caller name "test" turns up in the runner's log, where the duplicate-start test looks for
  // it.
  Result<StartOutcome, std::string> start(const std::string& id, const fs::path& entry) {
    StartScriptByIdRequest q;
    q.script_id = id;
    q.script_path = entry.string();
    q.caller = "test";
    return start_script_by_id(*runner_, q);
  }
  // Asks through the public list, so the answer is what a user of the runner would see.
  std::optional<records::RunningScript> listed(const std::string& id) {
    for (auto& s : list_running_scripts(*runner_).running)
      if (s.script_id == id) return s;
    return std::nullopt;
  }

  fs::path root_, local_;
  testing::EnvelopeSigner signer_ = testing::EnvelopeSigner::throwaway();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::function<void(const std::string&)> hold_;
  // 1: the window throws a standard exception; 2: something else.
  std::atomic<int> emit_throws_{0};
  std::function<void(int step)> watch_throws_;
  std::shared_ptr<std::atomic<int>> render_host_stops_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<NodeRunner> runner_;
};

// Follows one host from start to stop: the answer, the list entry, the exact arguments, the state
// channel, and a second stop that finds nothing.
TEST_F(Launcher, AStartRegistersListsAndFeedsTheStateChannel) {
  auto& r = runner();
  auto entry = bundle("b.one");
  auto started = start("b.one", entry);
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(started->already_running);
  auto s = listed("b.one");
  ASSERT_TRUE(s);
  EXPECT_GT(s->handle, 0);
  // The runner lists the resolved path, so the expectation has to be made canonical as well.
  EXPECT_EQ(s->script_path, fs::canonical(entry).string());
  EXPECT_GT(s->started_at_ms, 0);

  // Exactly the start's arguments, no hand-over lines.
  ASSERT_TRUE(eventually([&] { return fs::exists(data_of("b.one") / "args.txt"); }));
  std::string expected = "--bundle\n" + fs::canonical(root_ / "bundles" / "b.one").string() + "\n--pubkey-hex\n" +
                         signer_.public_key_hex() + "\n--machine-state\n" +
                         bundle_spec::write_machine_state({}) + "\n--state-channel\n";
  EXPECT_EQ(slurp(data_of("b.one") / "args.txt"), expected);

  broadcast_machine_state(r, bundle_spec::MachineState{});
  broadcast_machine_state(r, bundle_spec::MachineState{});
  ASSERT_TRUE(eventually([&] {
    auto log = slurp(data_of("b.one") / "state-channel.log");
    // Two broadcasts, two lines: the start itself puts nothing on the channel.
    return std::count(log.begin(), log.end(), '\n') == 2;
  }));
  // The first 11 characters are enough to tell the kind of message without fixing the rest of it.
  EXPECT_EQ(slurp(data_of("b.one") / "state-channel.log").substr(0, 11), R"({"t":"state)");

  auto stopped = stop_script_by_id(r, "b.one");
  EXPECT_TRUE(stopped.was_running);
  EXPECT_FALSE(stop_script_by_id(r, "b.one").was_running);
  EXPECT_FALSE(listed("b.one"));
}

TEST_F(Launcher, TwoStartsOfOneIdLaunchOneHost) {
  runner();
  auto entry = bundle("dup");
  log::Capture logs;
  std::promise<void> release;
  auto gate = release.get_future().share();
  hold_ = [gate](const std::string&) { gate.wait(); };
  auto first = std::async(std::launch::async, [&] { return start("dup", entry); });
  ASSERT_TRUE(eventually([&] { return runner_->starting.size() == 1; }));
  std::atomic<pid_t> second_tid{0};
  auto second = std::async(std::launch::async, [&] {
    second_tid = ::gettid();
    return start("dup", entry);
  });
  // The second waits on the start lock meanwhile, for a time it can name.
  ASSERT_TRUE(eventually([&] { return second_tid != 0 && waits_in_futex(second_tid); }));
  std::this_thread::sleep_for(20ms);
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_FALSE(a->already_running);
  EXPECT_TRUE(b->already_running);
  EXPECT_EQ(list_running_scripts(*runner_).running.size(), 1u);
  bool warned = false;
  for (const auto& m : logs.messages(kImpTarget))
    if (m.starts_with("start gate: refused a duplicate start of 'dup' from test — waited ")) warned = true;
  EXPECT_TRUE(warned);
}

// The generation is what tells two hosts of one id apart, so the later one must have the higher
// number.
TEST_F(Launcher, AnEndedHostIsPrunedAndItsSuccessorGetsAHigherGeneration) {
  auto& r = runner();
  ::setenv("QUELVO_STAND_IN_MODE", "wait:0", 1);
  auto entry = bundle("again");
  ASSERT_TRUE(start("again", entry));
  std::uint64_t first_generation;
  {
    // The map may be changed by a host's watch, so it is read under registry_mu. The braces let go
    // of the lock before the waits below, which need it inside the runner.
    std::lock_guard lock(r.registry_mu);
    first_generation = r.registry.at("again").generation;
  }
  std::ofstream(data_of("again") / "go") << "";
  ASSERT_TRUE(eventually([&] { return !listed("again"); }));
  // The successor uses the same folder and would end at once if the file were still there.
  fs::remove(data_of("again") / "go");
  ASSERT_TRUE(start("again", bundle("again")));
  std::lock_guard lock(r.registry_mu);
  EXPECT_GT(r.registry.at("again").generation, first_generation);
}

// A start that fails in the fence must leave no descriptor, no list entry and no pending id, yet
// its generation number is spent.
TEST_F(Launcher, AFailedLaunchRegistersNothingAndUsesUpAGeneration) {
  auto& r = runner();
  ::setenv("QUELVO_BUNDLE_HOST_EXE", (root_ / "missing").c_str(), 1);
  // The variable names nothing: the host beside this test program is taken,
  // or, when the build put none there, the start fails with the fixed text.
  auto out = start("nohost", bundle("nohost"));
  // Both outcomes are accepted, since it depends on the build whether a host lies beside the test
  // program.
  if (!out) {
    EXPECT_EQ(out.error(), "bundle host executable quelvo-bundle-host not found beside the app binary (and "
                           "QUELVO_BUNDLE_HOST_EXE unset)");
  } else {
    EXPECT_TRUE(stop_script_by_id_and_wait(r, "nohost", 5s).was_running);
  }
  // A name the fence refuses: not an absolute path.
  auto cwd = fs::current_path();
  // The relative name "host" exists from here, so the refusal comes from the rule about absolute
  // paths and not from a missing file.
  fs::current_path(root_);
  std::ofstream(root_ / "host") << "";
  ::setenv("QUELVO_BUNDLE_HOST_EXE", "host", 1);
  auto before = r.next_generation.load();
  // Counting opens a descriptor for the folder itself. It is included in both counts and so
  // cancels out.
  auto open_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}); };
  const auto fds_before = open_fds();
  out = start("nohost", bundle("nohost"));
  EXPECT_EQ(open_fds(), fds_before) << "no descriptor of the failed start stays open";
  ASSERT_FALSE(out);
  fs::current_path(cwd);
  EXPECT_EQ(out.error(), "nohost: profile parameter exe rejected: value must be an absolute path (`/…`)");
  // The number was taken before the fence refused the launch and is not given back.
  EXPECT_EQ(r.next_generation.load(), before + 1);
  EXPECT_TRUE(list_running_scripts(r).running.empty());
  EXPECT_TRUE(r.starting.empty());
}

// What a start finds on disk from earlier runs, and a session it cannot hand on.
TEST_F(Launcher, LeftoversOfEarlierRunsAreDealtWithAndSaidSo) {
  auto& r = runner();
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> prepare;
    std::optional<std::string> session;
    // The beginning of the expected log line; an empty one means that no message may mention the
    // state-channel log.
    std::string line;
    std::function<bool(const fs::path& data)> after;
  };
  // 4 MiB, 4 * 1024 * 1024. A log of exactly this size stays and one byte more, 4194305, is
  // rotated.
  const std::uint64_t cap = 4194304;
  auto big = [](const fs::path& f, std::uint64_t n) {
    fs::create_directories(f.parent_path());
    std::ofstream(f) << std::string(n, 'x');
  };
  const Case cases[] = {
      {"a log past its cap is rotated", [&](const fs::path& d) { big(d / "state-channel.log", cap + 1); }, {},
       "rot0: rotated state-channel.log (4194305 bytes) to state-channel.log.1",
       [](const fs::path& d) { return fs::file_size(d / "state-channel.log.1") == 4194305; }},
      {"a log at its cap stays", [&](const fs::path& d) { big(d / "state-channel.log", cap); }, {}, "",
       [](const fs::path& d) { return !fs::exists(d / "state-channel.log.1"); }},
      {"a rotation that fails is a warning",
       [&](const fs::path& d) {
         big(d / "state-channel.log", cap + 1);
         big(d / "state-channel.log.1" / "keep", 1);  // a non-empty folder in the way
       },
       {}, "rot2: could not rotate state-channel.log (4194305 bytes): ",
       [](const fs::path& d) { return fs::file_size(d / "state-channel.log") == 4194305; }},
      {"a session blob left on disk is removed",
       [&](const fs::path& d) { big(d / "session.json", 10); }, {},
       "rot3: removed a session blob left on disk by an earlier version",
       [](const fs::path& d) { return !fs::exists(d / "session.json"); }},
      {"a session that is not JSON is not handed on", [](const fs::path&) {}, std::string("{not json"),
       "rot4: session blob is not JSON (", [](const fs::path&) { return true; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ids rot0 to rot4 follow the order of the rows and are written out in the expected lines,
    // so moving a row means changing its text.
    const std::string id = "rot" + std::to_string(n++);
    c.prepare(data_of(id));
    auto entry = bundle(id, "", Value::object().set("privileged", Value::from_bool(true)));
    log::Capture logs;
    StartScriptByIdRequest q;
    q.script_id = id;
    q.script_path = entry.string();
    q.session_json = c.session;
    q.caller = "test";
    auto out = start_script_by_id(r, q);
    ASSERT_TRUE(out) << out.error();
    // A row without an expected line counts as found from the outset; its real check is the one
    // inside the loop.
    bool found = c.line.empty();
    for (const auto& m : logs.messages(kImpTarget)) {
      if (!c.line.empty() && m.starts_with(c.line)) found = true;
      if (c.line.empty()) {
        EXPECT_EQ(m.find("state-channel.log"), std::string::npos) << m;
      }
    }
    EXPECT_TRUE(found) << c.line;
    EXPECT_TRUE(c.after(data_of(id)));
    // Waits for the end, so one row's host is gone before the next row starts.
    EXPECT_TRUE(stop_script_by_id_and_wait(r, id, 5s).was_running);
  }
}

// A host that fails within its first 15 seconds is reported and a later failure is not. The manual
// clock puts the end at 14999 ms and at 15000 ms exactly, one on each side of the limit.
TEST_F(Launcher, EarlyExitsAreReportedWithinTheWindowOnly) {
  ManualClock clock(ManualClock::WallTime(std::chrono::seconds(1'700'000'000)), /*auto_advance=*/false);
  auto& r = runner(&clock);
  ::setenv("QUELVO_STAND_IN_MODE", "wait:1", 1);
  struct Case {
    std::chrono::milliseconds at;
    bool reported;
  };
  for (const Case& c : {Case{14999ms, true}, Case{15000ms, false}}) {
    SCOPED_TRACE(c.at.count());
    // Both rounds use one runner, so the event and the remembered failure of the first must not be
    // seen by the second.
    events_->list.clear();
    clear_host_failure(r);
    auto entry = bundle("early");
    ASSERT_TRUE(start("early", entry));
    // The clock moves while the host is held. Only then is it allowed to end, so its age is the
    // one in the row.
    clock.advance(c.at);
    std::ofstream(data_of("early") / "go") << "";
    ASSERT_TRUE(eventually([&] { return !listed("early"); }));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(r.registry_mu);
      return !r.registry.contains("early");
    }));
    fs::remove(data_of("early") / "go");
    std::this_thread::sleep_for(50ms);  // the watch reports before it unregisters
    if (c.reported) {
      // Exactly one event, carrying code 1 from the "wait:1" mode; the same failure is also kept
      // as the current one.
      ASSERT_EQ(events_->copy().size(), 1u);
      EXPECT_EQ(events_->copy()[0].second,
                R"({"code":1,"component":"bundle_host","exit":"exit code 1","kind":"early_exit"})");
      EXPECT_TRUE(current_host_failure(r));
    } else {
      EXPECT_TRUE(events_->copy().empty());
      EXPECT_FALSE(current_host_failure(r));
    }
  }
}

// Three endings that must not reach the user as a failure: a kill by the runner, exit code 5,
// which is logged as a refusal, and exit code 6, logged as the host ending itself.
TEST_F(Launcher, AStoppedHostIsNoFailureAndExits5And6AreNoneEither) {
  auto& r = runner();
  log::Capture logs;
  ASSERT_TRUE(start("stopme", bundle("stopme")));
  auto waited = stop_script_by_id_and_wait(r, "stopme", 5s);
  EXPECT_TRUE(waited.was_running);
  EXPECT_TRUE(waited.exited);
  // Signal 9 is SIGKILL. The line is looked for without waiting, since the stop above answers only
  // after the end was recorded.
  EXPECT_TRUE(logs.contains("bundle host for stopme ended: killed by signal 9"));
  for (int code : {5, 6}) {
    ::setenv("QUELVO_STAND_IN_MODE", ("exit:" + std::to_string(code)).c_str(), 1);
    std::string id = "code" + std::to_string(code);
    ASSERT_TRUE(start(id, bundle(id)));
    ASSERT_TRUE(eventually([&] { return logs.contains("bundle host for " + id + (code == 5 ? " refused" : " ended itself")); }));
  }
  // Gives a report sent by mistake time to arrive; checking at once could miss it.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(events_->copy().empty());
  EXPECT_FALSE(current_host_failure(r));
}

// A host's standard error is read: what it says when it dies at its memory
// limit, or when a write of its bundle meets a full disk, reaches the log.
TEST_F(Launcher, AHostsLastWordsOnItsStandardErrorAreLogged) {
  runner();
  log::Capture logs;
  // `line` is waited for, and `detail` is what the host itself wrote to its standard error.
  struct Case {
    std::string mode, id, line, detail;
  };
  for (const Case& c :
       {Case{"oom", "hungry", "bundle host for hungry ended at its memory limit (",
             "; the last lines of its standard error: <--- Last few GCs ---> |  | FATAL ERROR: Reached heap limit "
             "Allocation failed - JavaScript heap out of memory"},
        Case{"nospace", "filler", "bundle host for filler: a write of the bundle met a full disk: ",
             "Error: ENOSPC: no space left on device, write"}}) {
    SCOPED_TRACE(c.mode);
    ::setenv("QUELVO_STAND_IN_MODE", c.mode.c_str(), 1);
    ASSERT_TRUE(start(c.id, bundle(c.id)));
    EXPECT_TRUE(eventually([&] { return logs.contains(c.line); })) << "no line: " << c.line;
    EXPECT_TRUE(logs.contains(c.detail)) << "without: " << c.detail;
  }
  // The full disk must not be mistaken for the memory limit.
  EXPECT_FALSE(logs.contains("bundle host for filler ended at its memory limit"));
}

// Builds a registry entry by hand with no process behind it. Its `exited` flag never turns true,
// so the wait has to run out.
TEST_F(Launcher, AHostThatOutlivesTheWaitIsReported) {
  auto& r = runner();
  // An entry whose end nobody will record: no child, no watch.
  sandbox_host::LaunchedHost host;
  host.supervised = std::make_shared<sandbox_host::SupervisedChild>();
  host.exit_slot = std::make_shared<sandbox_host::ExitSlot>();
  host.exited = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(r.registry_mu);
    r.registry.emplace("late", HostEntry{host, "/x", 1, 99});
  }
  log::Capture logs;
  // was_running is true because an entry was there, and exited is false because no end was
  // recorded within the 250 ms.
  auto answer = stop_script_by_id_and_wait(r, "late", 250ms);
  EXPECT_TRUE(answer.was_running);
  EXPECT_FALSE(answer.exited);
  EXPECT_TRUE(logs.contains("late: host still running 250ms after the kill"));
  // The first stop took the entry out although the host never ended, so this one finds nothing and
  // does not spend its five seconds.
  EXPECT_EQ(stop_script_by_id_and_wait(r, "late", 5s).was_running, false);
  // Whole seconds are written without a fraction, 1500 ms becomes "1.5s", and the log line above
  // shows a shorter time in milliseconds.
  EXPECT_EQ(duration_text(5s), "5s");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
}

// Stops an id whose start is held just before registration. The start must notice this once it
// goes on, and answer an error instead of registering a host.
TEST_F(Launcher, AStopDuringTheStartLeavesNoHost) {
  auto& r = runner();
  std::promise<void> release;
  auto gate = release.get_future().share();
  hold_ = [gate](const std::string&) { gate.wait(); };
  auto pending = std::async(std::launch::async, [&] { return start("racing", bundle("racing")); });
  // The id in `starting` shows that the start is under way. Stopping any earlier would find
  // nothing to cancel.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(r.registry_mu);
    return r.starting.contains("racing");
  }));
  // No host is registered yet, so the answer is false, but the stop still takes effect on the
  // pending start. It has to come before the release.
  EXPECT_FALSE(stop_script_by_id(r, "racing").was_running);
  release.set_value();
  auto out = pending.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "racing: stopped while it was starting");
  EXPECT_FALSE(listed("racing"));
  // A start that was stopped on purpose is not reported as a failure.
  EXPECT_TRUE(events_->copy().empty());
}

// Once the pipe of a host that does not read is full, a blocking write would hang the broadcast.
// Getting past the loop is the first check, and starting another host afterwards is the second.
TEST_F(Launcher, AHostThatNeverReadsHoldsUpNobody) {
  auto& r = runner();
  ::setenv("QUELVO_STAND_IN_MODE", "noread", 1);
  ASSERT_TRUE(start("deaf", bundle("deaf")));
  // Far more than a pipe holds.
  for (int i = 0; i < 2000; ++i) broadcast_machine_state(r, bundle_spec::MachineState{});
  ::setenv("QUELVO_STAND_IN_MODE", "read", 1);
  // The mode was set back just before. It applies to this host alone, because the first one was
  // started with the old value.
  EXPECT_TRUE(start("other", bundle("other")));
  EXPECT_EQ(list_running_scripts(r).running.size(), 2u);
  EXPECT_TRUE(stop_script_by_id(r, "deaf").was_running);
}

// An id belongs to the node manager when it is "node-manager" or ends in "__node-manager", even
// with nothing in front. "node-manager2" and "xnode-manager" come close to both forms and must
// keep running.
TEST_F(Launcher, ThePauseStopsOnlyTheNodeManagerHosts) {
  auto& r = runner();
  for (std::string id :
       {"node-manager", "acme__node-manager", "__node-manager", "crawler", "node-manager2", "xnode-manager"})
    ASSERT_TRUE(start(id, bundle(id)));
  log::Capture logs;
  compute_user_pause(r);
  std::vector<std::string> left;
  for (auto& s : list_running_scripts(r).running) left.push_back(s.script_id);
  // Sorted so that the comparison does not depend on the order in which the runner lists its
  // hosts.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"crawler", "node-manager2", "xnode-manager"}));
  EXPECT_TRUE(logs.contains("compute_user_pause: stopped 'node-manager' (Stopped)"));
  EXPECT_TRUE(logs.contains("compute_user_pause: stopped 'acme__node-manager' (Stopped)"));
  EXPECT_TRUE(logs.contains("compute_user_pause: stopped '__node-manager' (Stopped)"));
  // The two calls answer differently: false while the three hosts above are still there, true for
  // the call that follows.
  EXPECT_FALSE(stop_nodejs(r));
  EXPECT_TRUE(stop_nodejs(r));
}

TEST_F(Launcher, SessionFilesOfRealFoldersOnly) {
  auto& r = runner();
  // Folders without a session file, here `b` and `.no-bundle`, must not show up in the answer.
  for (auto name : {"a", "b", ".no-bundle"}) fs::create_directories(local_ / "bundle-host" / name);
  std::ofstream(local_ / "bundle-host" / "a" / "session.json") << "{}";
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere" / "session.json") << "{}";
  // A linked folder leads outside the data directory. Following it would delete a file that does
  // not belong to any host, so that file must survive.
  fs::create_directory_symlink(root_ / "elsewhere", local_ / "bundle-host" / "link");
  auto removed = remove_host_session_files(r);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], local_ / "bundle-host" / "a" / "session.json");
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "session.json"));
}

// The real host, confined, on the CI machine's libnode.
TEST_F(Launcher, TheRealHostRunsAFixtureBundleThroughTheFence) {
  auto& r = runner();
  ::setenv("QUELVO_BUNDLE_HOST_EXE", REAL_BUNDLE_HOST, 1);
  // Its grant: write its own data folder, nothing else.
  fs::create_directories(data_of("real"));
  std::string data = fs::canonical(data_of("real")).string();
  Value grant = own_folder_grant(data);
  auto entry = bundle("real",
                      "require('fs').writeFileSync(process.env.HOST_DATA_DIR + '/first-act.txt', 'done');\n"
                      "setInterval(() => {}, 1000);\n",
                      grant);
  auto started = start("real", entry);
  ASSERT_TRUE(started) << started.error();
  // The file exists before the bundle's write has filled it.
  ASSERT_TRUE(eventually([&] { return slurp(data_of("real") / "first-act.txt") == "done"; }))
      << slurp(data_of("real") / "first-act.txt") << slurp(data_of("real") / "run-outcome.txt")
      << slurp(data_of("real") / "selftest.txt");
  auto lines = [&] {
    auto log = slurp(data_of("real") / "state-channel.log");
    return std::count(log.begin(), log.end(), '\n');
  };
  auto before = lines();
  broadcast_machine_state(r, bundle_spec::MachineState{});
  EXPECT_TRUE(eventually([&] { return lines() == before + 1; }));
  ASSERT_TRUE(listed("real"));
  EXPECT_TRUE(stop_script_by_id_and_wait(r, "real", 5s).exited);
}

// Goes to the fence directly, with no runner, key or registry, so the test has to wait for the
// process itself.
TEST_F(Launcher, TheRealHostsSelfTestPassesConfined) {
  fs::create_directories(root_ / "st");
  sandbox_host::ConfinedLaunch l;
  l.exe = REAL_BUNDLE_HOST;
  l.args = {"--self-test"};
  l.data_dir = (root_ / "st").string();
  l.install_dir = (root_ / "st").string();
  l.read_only_dirs = default_host_read_only_dirs();
  auto child = sandbox_host::fence_spawn(l);
  ASSERT_TRUE(child) << sandbox_host::fence_error_text(child.error());
  // The report is read after the process has ended, when nothing can be added to it any more.
  auto st = child->process.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->value, 0);
  auto report = slurp(root_ / "st" / "selftest.txt");
  EXPECT_TRUE(report.ends_with("selftest=PASS\n")) << report;
}

// A watch that throws ends no process: the reaper still reaps the host,
// records its end and counts the watch down.
TEST_F(Launcher, AWatchThatThrowsStillReapsItsHost) {
  log::Capture logs;
  // Before the host ended: the reaper waits for its end itself.
  auto twin = launch_confined_host_twin(twin_exiting(3), [](const sandbox_host::LaunchedHost&) {
    // Thrown while the host may still be running, so the reaper cannot count on the watch having
    // seen the end.
    throw std::runtime_error("the idle host's watch broke");
  });
  ASSERT_TRUE(twin) << sandbox_host::fence_error_text(twin.error());
  EXPECT_TRUE(eventually([&] { return !sandbox_host::host_is_running(*twin); }));
  // Code 3 comes from twin_exiting(3): the end was recorded although the watch never looked at the
  // process.
  EXPECT_EQ(sandbox_host::recorded_exit(*twin), sandbox_host::ExitStatus::exit_code(3));
  EXPECT_TRUE(logs.contains("the watch failed: the idle host's watch broke; reaping the host all the same"));

}

// Whatever throws in a bundle host's watch (the report of its early death to
// a window that throws, or a step itself, with a standard exception or
// anything else), its end is recorded, its render host stopped once and it
// is unregistered.
TEST_F(Launcher, AThrowInTheWatchLeavesTheCleanUpToRun) {
  struct Case {
    const char* name;
    int emit_throws;
    int step;          // the step whose hook throws; 0 for none
    bool standard;     // what the hook throws
    const char* line;  // logged
  };
  const Case cases[] = {
      {"report, standard", 1, 0, true, "bundle host for early: its failure could not be reported: the window is gone"},
      {"report, other", 2, 0, true, "bundle host for early: its failure could not be reported"},
      {"waiting, standard", 0, 1, true, "bundle host for early: the watch failed: step 1; its clean-up runs all the same"},
      {"waiting, other", 0, 1, false, "bundle host for early: the watch failed; its clean-up runs all the same"},
      {"its end logged, standard", 0, 3, true, "bundle host for early: the watch failed: step 3; its clean-up runs all the same"},
      {"its end logged, other", 0, 3, false, "bundle host for early: the watch failed; its clean-up runs all the same"},
      {"render host stop, other", 0, 7, false, "bundle host for early: stopping its render host failed"},
  };
  auto scrape = Value::object()
                    .set("enabled", Value::from_bool(true))
                    .set("allow_outbound", Value::array().push(Value::from_string("*")));
  const fs::path entry = bundle("early", "", Value::object().set("script", Value::object().set("scrape", scrape)));
  auto& r = runner();
  ::setenv("QUELVO_STAND_IN_MODE", "exit:3", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    emit_throws_ = c.emit_throws;
    render_host_stops_->store(0);
    watch_throws_ = [c](int step) {
      if (step != c.step) return;
      if (c.standard) throw std::runtime_error("step " + std::to_string(step));
      throw step;
    };
    auto started = start("early", entry);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(eventually([&] { return runner_->watches.load() == 0; }));
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_EQ(render_host_stops_->load(), 1);
    std::lock_guard lock(r.registry_mu);
    EXPECT_FALSE(r.registry.contains("early"));
  }
  watch_throws_ = nullptr;
}

// Here the watch itself sees the process end and passes the status on through a promise.
TEST_F(Launcher, TheTwinRunsItsCallersWatch) {
  std::promise<sandbox_host::ExitStatus> seen;
  auto launched = launch_confined_host_twin(twin_exiting(3), [&seen](const sandbox_host::LaunchedHost& h) {
    sandbox_host::WaitResult w;
    // The lock is taken for each poll and released before the sleep, so others can reach the
    // supervised child between two polls.
    while ((w = [&] {
              std::lock_guard lock(h.supervised->lock);
              return sandbox_host::try_wait_host(h.supervised->child->process);
            }())
               .running)
      std::this_thread::sleep_for(10ms);
    seen.set_value(w.status);
  });
  ASSERT_TRUE(launched) << sandbox_host::fence_error_text(launched.error());
  // get() blocks until the watch has delivered the status, so no polling is needed here.
  EXPECT_EQ(seen.get_future().get(), sandbox_host::ExitStatus::exit_code(3));
}

// A privileged bundle's own fs.watch, in workers of its own, through the real
// host in the fence: each worker watches files of its data folder until the
// kernel refuses, and catches the refusal; the person's own watches still
// work meanwhile. Only where the child has a user namespace of its own (on
// the road without, inotify is the filter's to refuse).
class LauncherPools : public Launcher {};

TEST_F(LauncherPools, APrivilegedBundlesWatchesInWorkersLeaveThePersonTheirs) {
  runner();
  ::setenv("QUELVO_BUNDLE_HOST_EXE", REAL_BUNDLE_HOST, 1);
  fs::create_directories(data_of("watcher"));
  const std::string data = fs::canonical(data_of("watcher")).string();
  Value grant = Value::object()
                    .set("privileged", Value::from_bool(true))
                    .set("script", Value::object().set(
                                       "fs", Value::object()
                                                 .set("allow_read", Value::array().push(Value::from_string(data)))
                                                 .set("allow_write", Value::array().push(Value::from_string(data)))));
  auto entry = bundle("watcher", R"(
const { Worker } = require('worker_threads');
const fs = require('fs');
const dir = process.env.HOST_DATA_DIR;
const source = `
  const { parentPort, workerData } = require('worker_threads');
  const fs = require('fs');
  const folder = workerData.dir + '/w' + workerData.n;
  fs.mkdirSync(folder, { recursive: true });
  const held = [];
  let code = 'none';
  for (let i = 0; i < 4000000; i++) {
    const file = folder + '/' + i;
    try {
      fs.writeFileSync(file, '');
      held.push(fs.watch(file, () => {}));
    } catch (e) { code = String(e.code || e.message); break; }
  }
  parentPort.postMessage({ watches: held.length, code });
  parentPort.once('message', () => { for (const w of held) w.close(); process.exit(0); });
`;
const results = [];
const workers = [];
for (let n = 0; n < 4; n++) {
  const w = new Worker(source, { eval: true, workerData: { dir, n } });
  workers.push(w);
  w.on('message', (r) => {
    results.push(r);
    if (results.length < 4) return;
    fs.writeFileSync(dir + '/held.json', JSON.stringify(results));
    const wait = setInterval(() => {
      if (!fs.existsSync(dir + '/go')) return;
      clearInterval(wait);
      for (const x of workers) x.postMessage('go');
    }, 50);
  });
  w.on('error', (e) => fs.writeFileSync(dir + '/worker-error.txt', String(e && e.stack)));
}
)", grant);
  auto started = start("watcher", entry);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] { return !slurp(data_of("watcher") / "held.json").empty(); }, 600s))
      << slurp(data_of("watcher") / "worker-error.txt") << slurp(data_of("watcher") / "run-outcome.txt");

  // The person's own, while the bundle holds all it could.
  int fd = ::inotify_init1(IN_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  EXPECT_GE(::inotify_add_watch(fd, root_.c_str(), IN_CREATE), 0) << std::strerror(errno);
  if (fd >= 0) ::close(fd);

  const std::string held = slurp(data_of("watcher") / "held.json");
  auto results = json::parse(held);
  ASSERT_TRUE(results && results->is_array()) << held;
  ASSERT_EQ(results->items().size(), 4u) << held;
  // Refused by the kernel past the bound, or, without namespaces, by the
  // filter at the first watch; caught by the bundle either way.
  const bool namespaces = sandbox_host::user_namespace_support().offered;
  for (const Value& r : results->items()) {
    const Value* code = r.find("code");
    EXPECT_TRUE(code && code->is_string() && code->as_string() == (namespaces ? "ENOSPC" : "EPERM")) << held;
    const Value* watches = r.find("watches");
    if (!namespaces) {
      EXPECT_TRUE(watches && watches->is_number() && watches->as_number().as_i64() == 0) << held;
    }
  }
  std::ofstream(data_of("watcher") / "go") << "go";
  EXPECT_TRUE(stop_script_by_id_and_wait(*runner_, "watcher", 30s).exited);
}

// What a real bundle meets of its own folder and of the machine, confined:
// its copies (the copy sets its mode; a clone may be asked for) work on both
// roads; without namespaces a watch and the machine's interfaces answer an
// error it catches, and the bundle goes on.
TEST_F(Launcher, ARealBundleCopiesItsFilesAndCatchesWhatTheRoadRefuses) {
  runner();
  ::setenv("QUELVO_BUNDLE_HOST_EXE", REAL_BUNDLE_HOST, 1);
  fs::create_directories(data_of("meets"));
  std::string data = fs::canonical(data_of("meets")).string();
  Value grant = own_folder_grant(data);
  auto entry = bundle("meets", R"JS(
const fs = require('fs'), os = require('os');
const d = process.env.HOST_DATA_DIR, out = {};
const tried = (name, f) => { try { out[name] = f(); } catch (e) { out[name] = 'threw ' + (e.code || e.message); } };
fs.writeFileSync(d + '/a.txt', 'copied');
tried('copy', () => { fs.copyFileSync(d + '/a.txt', d + '/b.txt'); return fs.readFileSync(d + '/b.txt', 'utf8'); });
tried('clone', () => {
  fs.copyFileSync(d + '/a.txt', d + '/c.txt', fs.constants.COPYFILE_FICLONE);
  return fs.readFileSync(d + '/c.txt', 'utf8');
});
tried('watch', () => { fs.watch(d).close(); return 'watching'; });
tried('interfaces', () => 'listed ' + Object.keys(os.networkInterfaces()).length);
fs.writeFileSync(d + '/met.json', JSON.stringify(out));
setInterval(() => {}, 1000);
)JS", grant);
  auto started = start("meets", entry);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] { return !slurp(data_of("meets") / "met.json").empty(); }))
      << slurp(data_of("meets") / "run-outcome.txt");
  std::string met = slurp(data_of("meets") / "met.json");
  const std::string copies = R"({"copy":"copied","clone":"copied",)";
  if (sandbox_host::user_namespace_support().offered) {
    // Its own folder watched, its own namespace's interfaces listed.
    EXPECT_TRUE(met.starts_with(copies + R"("watch":"watching","interfaces":"listed )")) << met;
  } else {
    EXPECT_EQ(met, copies + R"("watch":"threw EPERM","interfaces":"threw ERR_SYSTEM_ERROR"})");
  }
  EXPECT_TRUE(stop_script_by_id_and_wait(*runner_, "meets", 5s).exited);
}

}  // namespace
}  // namespace quelvo::node_runner
