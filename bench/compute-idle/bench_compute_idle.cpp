// quelvo-bench-compute-idle [seconds, default 300]
//
// Runs, each in a process of its own for the same time: a reference of two
// threads that only wake every 2 s and every 200 ms; then compute control's
// idle loops: the pause watcher (a pass every 2 s over an idle launcher), the
// sleep observer (logind on the system bus, or DBUS_SYSTEM_BUS_ADDRESS; left
// out with a note when there is none) and the idle host's reaper (polling a
// child every 200 ms), the runtime watch (a pass every 5 s) and the
// remote-signal channel standing down (a look at its credentials every 5 s);
// the reference has two more threads waking every 5 s for those. Prints each
// one's CPU time and context switches and the ratio to the reference. Goal:
// at most 2.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quelvo/base/log.h>
#include <quelvo/bench/result.h>
#include <quelvo/platform/process/spawn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/broker_stop.h"
#include "core/bundle_host.h"
#include "core/compute.h"
#include "core/fenrow/channel.h"
#include "core/runtime_claim.h"
#include "core/runtime_watch.h"
#include "core/system_sleep.h"
#include "lib/runtime.h"

namespace core = quelvo::app::core;
using namespace std::chrono_literals;

namespace {

struct Cost {
  double cpu_s = 0;
  long switches = 0;
};

Cost self_cost() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {secs(u.ru_utime) + secs(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

// Runs `body` in a child process for `seconds` and answers what it cost
// (measured inside the child, written through a pipe).
template <class F>
Cost in_child(int seconds, F body) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body();  // the set-up is not counted: only the idle loops that follow
    const Cost before = self_cost();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Cost after = self_cost();
    Cost c{after.cpu_s - before.cpu_s, after.switches - before.switches};
    (void)!::write(fds[1], &c, sizeof c);
    ::_exit(0);
  }
  ::close(fds[1]);
  Cost c;
  (void)!::read(fds[0], &c, sizeof c);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return c;
}

void sleeper(std::chrono::milliseconds every) {
  std::thread([every] {
    for (;;) std::this_thread::sleep_for(every);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 300;
  std::printf("idle cost over %d s\n", seconds);

  const Cost reference = in_child(seconds, [] {
    sleeper(2s);
    sleeper(200ms);
    sleeper(5s);
    sleeper(5s);
  });

  const Cost loops = in_child(seconds, [] {
    quelvo::log::set_threshold(quelvo::log::Level::warn);
    static quelvo::app::Runtime runtime(4);
    core::ComputeDeps d;
    d.runtime = &runtime;
    auto c = std::make_shared<core::Compute>(std::move(d));
    core::start_pause_watcher(*c);
    core::register_sleep_observer(*c);
    if (!c->sleep_observer) std::printf("(no logind on the system bus: the sleep observer is left out)\n");
    // The reaper over a plain child: its loop is the same whatever the child.
    quelvo::platform::process::SpawnRequest r;
    r.exe = "/bin/sleep";
    r.argv = {"sleep", "100000"};
    auto p = quelvo::platform::process::spawn(r);
    if (!p) std::exit(1);
    quelvo::sandbox_host::ConfinedChild child;
    child.process = std::move(*p);
    child.pid = static_cast<std::uint32_t>(child.process.pid());
    auto host = quelvo::sandbox_host::make_launched_host(std::move(child));
    std::thread([host] { core::bundle_host_exit_watch(host, quelvo::system_clock()); }).detach();
    // Signed out and idle: the watch reads nothing and the channel asks for no ticket.
    core::LeaseDeps ld;
    ld.compute = c;
    ld.user_bearer = [] { return std::optional<std::string>(); };
    ld.stored_access_token = [] { return std::optional<std::string>(); };
    ld.base_url = [] { return std::string("http://127.0.0.1:9"); };
    ld.random = [] { return 0.5; };
    auto lease = std::make_shared<core::LeaseState>(std::move(ld));
    core::runtime_watch_boot(lease);
    ::unsetenv("QUELVO_SIGNAL");
    core::fenrow::ChannelSettings cs;
    cs.service_domain = "localhost";
    core::fenrow::start_signal_channel(lease, std::move(cs));
    static auto keep = c;
    static auto keep_lease = lease;
  });

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("%-44s %12s %18s\n", "", "cpu (ms)", "context switches");
  std::printf("%-44s %12.2f %18ld\n", "reference (sleep 2 s, 200 ms, 5 s x2)", reference.cpu_s * 1e3, reference.switches);
  std::printf("%-44s %12.2f %18ld\n", "watcher, observer, reaper, watch, channel", loops.cpu_s * 1e3, loops.switches);
  std::printf("%-44s %12.2f %18.2f\n", "ratio (goal: at most 2)", ratio(loops.cpu_s, reference.cpu_s),
              ratio(static_cast<double>(loops.switches), static_cast<double>(reference.switches)));
  if (reference.cpu_s <= 0 || reference.switches <= 0) quelvo::bench::reference_failed("the sleeping threads used no time");
  quelvo::bench::print_result("idle loops, cpu time", "threads that only sleep", ratio(loops.cpu_s, reference.cpu_s),
                              "<= 2");
  quelvo::bench::print_result("idle loops, context switches", "threads that only sleep",
                              ratio(static_cast<double>(loops.switches), static_cast<double>(reference.switches)),
                              "<= 2");
  return 0;
}
