/*
 * Wires a Compute to plain structs: each dependency is a closure that records the call or answers
 * from a value the test has set. A test sets the launcher's and session's values, adjusts deps()
 * if needed, calls compute(), which builds the object on first use, and then reads the recordings.
 * The launcher, the recordings and the session each have a mutex of their own.
 */
#pragma once
// For the tests of compute control: a Compute over temporary folders, a
// launcher stand-in that runs one real process per started script, recorded
// lease calls, events and notices, and the task-broker stand-in's address.

#include <quelvo/base/log.h>
#include <quelvo/platform/process/spawn.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/compute.h"
#include "lib/runtime.h"

namespace quelvo::app::core::testing {

// The host launcher's stand-in: `sleep` processes keyed by script id.
class FakeLauncher {
 public:
  ~FakeLauncher() { stop_all(); }
  // Starts a host for `id` as if something else (a sweep, the person) had.
  void run(const std::string& id) {
    std::lock_guard lock(mu_);
    run_locked(id);
  }
  std::vector<std::string> running() {
    std::lock_guard lock(mu_);
    return order_;
  }
  void stop_all() {
    std::lock_guard lock(mu_);
    hosts_.clear();
    order_.clear();
  }
  // The closures hold `this`, so the FakeLauncher must stay in place and outlive the returned
  // HostLauncher and its copies.
  HostLauncher launcher() {
    HostLauncher l = idle_launcher();
    l.start_script_by_id = [this](const StartScriptByIdRequest& r) -> Result<ScriptStarted, std::string> {
      std::lock_guard lock(mu_);
      // Recorded before the scripted error is looked at, so a refused start still shows up in
      // started().
      starts.push_back(r);
      if (start_error) return fail(*start_error);
      // Asked before run_locked, which adds the id: the first start of an id answers false, a
      // second one true with no new process.
      const bool already = hosts_.count(r.script_id) > 0;
      run_locked(r.script_id);
      return ScriptStarted{r.script_id, already};
    };
    // No lock here: running() takes mu_ itself, and a std::mutex must not be locked twice by one
    // thread.
    l.list_running_scripts = [this] { return running(); };
    l.stop_script_by_id_and_wait = [this](const std::string& id,
                                          std::chrono::milliseconds) -> Result<StopAndWait, std::string> {
      std::lock_guard lock(mu_);
      stops.push_back(id);
      auto it = hosts_.find(id);
      // An id with no host is still recorded in `stops`; the second field tells the cases apart,
      // true here and false after a real kill.
      if (it == hosts_.end()) return StopAndWait{id, true, true};
      (void)it->second.signal(SIGKILL);
      (void)it->second.wait();
      hosts_.erase(it);
      std::erase(order_, id);
      // `outlives` changes only this answer: the process has been killed and the id dropped from
      // running() either way.
      return StopAndWait{id, false, !outlives};
    };
    l.compute_user_pause = [this]() -> Result<void, std::string> {
      std::lock_guard lock(mu_);
      ++pauses;
      // The launcher's pause: the node-manager hosts only.
      for (auto it = order_.begin(); it != order_.end();) {
        // "node-manager" and "abc__node-manager" match; "my-node-manager" has no double underscore
        // and keeps running.
        if (*it == "node-manager" || it->ends_with("__node-manager")) {
          // The map entry goes first, because the key is read through `it`, which the vector's
          // erase invalidates.
          hosts_.erase(*it);
          it = order_.erase(it);
        } else {
          // Advanced only when nothing was erased: erase already returns the following element,
          // and a second step would skip it.
          ++it;
        }
      }
      return {};
    };
    l.compute_pause_reason = [this] {
      std::lock_guard lock(mu_);
      return pause;
    };
    l.update_draining = [this] { return draining; };
    return l;
  }

  // Recorded and scripted, under the launcher's lock.
  std::vector<StartScriptByIdRequest> starts;
  std::vector<std::string> stops;
  int pauses = 0;
  // While set, start requests through the launcher fail with this text and spawn nothing; run()
  // ignores it.
  std::optional<std::string> start_error;
  records::PauseState pause;
  bool outlives = false;
  bool draining = false;
  std::mutex mu_;

  // Answers a copy made under the lock, so a test can compare it while further starts are being
  // recorded.
  std::vector<StartScriptByIdRequest> started() {
    std::lock_guard lock(mu_);
    return starts;
  }
  std::vector<std::string> stopped() {
    std::lock_guard lock(mu_);
    return stops;
  }
  void set_pause(records::PauseState p) {
    std::lock_guard lock(mu_);
    pause = std::move(p);
  }

 private:
  // The caller holds mu_. An id that already has a process is left alone, so it keeps its place in
  // the order.
  void run_locked(const std::string& id) {
    if (hosts_.count(id)) return;
    platform::process::SpawnRequest r;
    r.exe = "/bin/sleep";
    // The process ends by itself after ten minutes, which bounds the life of one that is left
    // over.
    r.argv = {"sleep", "600"};
    auto p = platform::process::spawn(r);
    if (p) hosts_.emplace(id, std::move(*p));
    order_.push_back(id);
  }
  std::map<std::string, platform::process::Process> hosts_;
  // Ids in the order they were started; the map alone would list them sorted by name.
  std::vector<std::string> order_;
};

struct Recorded {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;  // name, JSON payload
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<std::string> lease;  // "gesture", "claim <id> <cause>", "release", "release_within <ms>"
  void add_lease(std::string s) {
    std::lock_guard lock(mu);
    lease.push_back(std::move(s));
  }
  std::vector<std::string> lease_calls() {
    std::lock_guard lock(mu);
    return lease;
  }
};

// An empty optional makes the matching closure answer none, so a fresh fixture has no session.
struct Session {
  std::mutex mu;
  std::optional<std::string> blob;
  std::optional<std::string> token;
  std::optional<std::string> cleared;
};

// Temporary data folders and a Compute over them.
class ComputeFixture {
 public:
  // The clock is kept as a pointer and must outlive the fixture.
  explicit ComputeFixture(Clock& clock, std::string broker_base = "http://127.0.0.1:9") : runtime_(4) {
    // Process id plus counter: in process 4242 the first fixture gets "quelvo-compute-4242-0" and
    // the next "quelvo-compute-4242-1", so parallel test processes do not share a folder.
    root_ = std::filesystem::temp_directory_path() /
            ("quelvo-compute-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    // Process ids are reused, so a folder of the same name may remain from an earlier run; its
    // markers would otherwise leak into this test.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "local");
    ComputeDeps d;
    d.clock = &clock;
    d.runtime = &runtime_;
    d.data_dir = [dir = root_ / "data"] { return std::optional<std::filesystem::path>(dir); };
    d.local_data_dir = [dir = root_ / "local"]() -> Result<std::filesystem::path, std::string> { return dir; };
    d.launcher = launcher.launcher();
    d.session.current_session_blob = [this] {
      std::lock_guard lock(session.mu);
      return session.blob;
    };
    d.session.session_access_token = [this] {
      std::lock_guard lock(session.mu);
      return session.token;
    };
    d.session.recently_cleared_token = [this] {
      std::lock_guard lock(session.mu);
      return session.cleared;
    };
    d.emit = [this](const std::string& e, json::Value v) {
      std::lock_guard lock(recorded.mu);
      recorded.events.emplace_back(e, json::write(v));
    };
    d.show_notice = [this](const std::string& t, const std::string& b) {
      std::lock_guard lock(recorded.mu);
      recorded.notices.emplace_back(t, b);
    };
    d.lease.note_user_gesture = [this] { recorded.add_lease("gesture"); };
    d.lease.claim_runtime_in_background = [this](const std::string& id, StartCause cause) {
      recorded.add_lease("claim " + id + " " + std::string(start_cause_name(cause)));
    };
    d.lease.release_after_stop = [this] { recorded.add_lease("release"); };
    d.lease.release_within = [this](std::chrono::milliseconds ms) {
      recorded.add_lease("release_within " + std::to_string(ms.count()));
    };
    d.default_broker_base = std::move(broker_base);
    deps_ = std::move(d);
  }
  // Uses the error_code form of remove_all because an exception leaving a destructor would end the
  // test program.
  ~ComputeFixture() {
    launcher.stop_all();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Made on first use, so a test can change the deps first.
  Compute& compute() {
    if (!compute_) compute_ = std::make_shared<Compute>(deps_);
    return *compute_;
  }
  // compute() is called for its effect of creating the object. The dependencies point into the
  // fixture, so a pointer kept from here must not be used after the fixture is gone.
  std::shared_ptr<Compute> shared() {
    compute();
    return compute_;
  }
  ComputeDeps& deps() { return deps_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  // Replaces both values under one lock; leaving out `blob` clears an earlier one. `cleared` is
  // not touched.
  void set_session(std::optional<std::string> token, std::optional<std::string> blob = std::nullopt) {
    std::lock_guard lock(session.mu);
    session.token = std::move(token);
    session.blob = std::move(blob);
  }
  void write_marker(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the function returns. An existing marker is replaced.
    std::ofstream(data() / name, std::ios::binary) << content;
  }

  FakeLauncher launcher;
  Recorded recorded;
  Session session;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  // Members are destroyed in reverse order: the fixture's hold on the Compute goes first, then the
  // runtime, and last the session, recordings and launcher that the closures point into.
  Runtime runtime_;
  std::filesystem::path root_;
  ComputeDeps deps_;
  std::shared_ptr<Compute> compute_;
};

}  // namespace quelvo::app::core::testing
