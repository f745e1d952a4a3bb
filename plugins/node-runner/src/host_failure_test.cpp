#include <quelvo/base/log.h>
#include <quelvo/node_runner/node_runner.h>

#include <gtest/gtest.h>

#include <mutex>

namespace quelvo::node_runner {
namespace {

namespace sh = sandbox_host;
using K = HostFailureKind;
using C = HostComponent;

// Codes 5 and 6 appear for the bundle host and for another component, since only the bundle host
// may leave with them unreported. The -3 row shows that a negative code is kept as it is.
TEST(ClassifyHostExit, LinuxCodesAndSignals) {
  struct Case {
    C component;
    sh::ExitStatus status;
    std::optional<K> kind;  // none: no failure
    std::int32_t code;
    std::string exit;
  };
  // In rows without a kind, the code and exit text are fillers that are never compared.
  const std::vector<Case> cases = {
      {C::bundle_host, sh::ExitStatus::status_unavailable(), K::early_exit, -1, "exited (status unavailable)"},
      {C::bundle_host, sh::ExitStatus::exit_code(0), std::nullopt, 0, ""},
      {C::bundle_host, sh::ExitStatus::exit_code(5), std::nullopt, 0, ""},
      {C::bundle_host, sh::ExitStatus::exit_code(6), std::nullopt, 0, ""},
      {C::render_host, sh::ExitStatus::exit_code(5), K::early_exit, 5, "exit code 5"},
      {C::llm_sidecar, sh::ExitStatus::exit_code(6), K::early_exit, 6, "exit code 6"},
      {C::bundle_host, sh::ExitStatus::exit_code(127), K::missing_runtime, 127, "exit code 127"},
      {C::bundle_host, sh::ExitStatus::exit_code(126), K::bad_image, 126, "exit code 126"},
      {C::bundle_host, sh::ExitStatus::exit_code(1), K::early_exit, 1, "exit code 1"},
      {C::bundle_host, sh::ExitStatus::exit_code(-3), K::early_exit, -3, "exit code -3"},
      {C::bundle_host, sh::ExitStatus::killed_by(9), K::early_exit, 137, "killed by signal 9"},
      {C::render_host, sh::ExitStatus::killed_by(11), K::early_exit, 139, "killed by signal 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sh::fmt_exit_status(c.status) + " of " + std::string(component_name(c.component)));
    auto f = classify_host_exit(c.component, c.status);
    // Stops the test on a mismatch, so that past the next line both f and c.kind hold a value.
    ASSERT_EQ(f.has_value(), c.kind.has_value());
    if (!f) continue;
    EXPECT_EQ(f->kind, *c.kind);
    EXPECT_EQ(f->code, c.code);
    EXPECT_EQ(f->exit, c.exit);
    EXPECT_EQ(f->component, c.component);
  }
}

// The four calls cover the last millisecond inside the window, the first one outside it, a
// requested stop well inside it, and the variant that takes no time at all.
TEST(ClassifyHostExit, TheEarlyWindowEndsAt15000MsAndAStopIsNoFailure) {
  auto one = sh::ExitStatus::exit_code(1);
  EXPECT_TRUE(bundle_host_failure_if_early(one, 14999, false));
  EXPECT_FALSE(bundle_host_failure_if_early(one, 15000, false));
  EXPECT_FALSE(bundle_host_failure_if_early(one, 500, true));
  EXPECT_TRUE(host_failure_from_exit(C::llm_sidecar, one));
}

// The expected text has its keys in alphabetical order, without spaces.
TEST(HostFailureJson, KeysSorted) {
  HostFailure f{"exit code 1", 1, C::bundle_host, K::early_exit};
  EXPECT_EQ(json::write(write_host_failure(f)),
            R"({"code":1,"component":"bundle_host","exit":"exit code 1","kind":"early_exit"})");
  // Large negative codes are written as signed decimals. The kind is copied from the record and
  // not worked out again from the code.
  f = HostFailure{"exit code -1073741515", -1073741515, C::render_host, K::missing_runtime};
  EXPECT_EQ(json::write(write_host_failure(f)),
            R"({"code":-1073741515,"component":"render_host","exit":"exit code -1073741515","kind":"missing_runtime"})");
}

// Collects event names with their payloads already written as text, under a mutex because emit
// could be called from any thread.
struct Emitted {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

// The callback holds its own reference to the sink, so a test may pass a temporary and keep no
// pointer. With emit_fails set it returns an error before recording anything.
std::shared_ptr<NodeRunner> runner(std::shared_ptr<Emitted> sink, bool emit_fails = false) {
  NodeRunnerDeps d;
  d.emit = [sink, emit_fails](const std::string& e, json::Value v) -> Result<void, std::string> {
    if (emit_fails) return fail(std::string("no window"));
    std::lock_guard lock(sink->mu);
    sink->events.emplace_back(e, json::write(v));
    return {};
  };
  d.sample_machine_state = [] { return bundle_spec::MachineState{}; };
  return NodeRunner::create(std::move(d));
}

TEST(ReportHostFailure, PrecedenceAndTheEvent) {
  auto sink = std::make_shared<Emitted>();
  auto r = runner(sink);
  // The capture has to exist before the first report for the expectations below to find its
  // messages.
  log::Capture logs;
  HostFailure sidecar{"exit code 3", 3, C::llm_sidecar, K::early_exit};
  HostFailure render{"exit code 4", 4, C::render_host, K::early_exit};
  HostFailure bundle{"exit code 127", 127, C::bundle_host, K::missing_runtime};

  report_host_failure(*r, sidecar, "inference sidecar", 100);
  report_host_failure(*r, render, "render host for x", 200);  // the latest of the two wins
  // Neither of these components has precedence over the other, so the later report replaces the
  // earlier one.
  EXPECT_EQ(current_host_failure(*r), render);
  report_host_failure(*r, bundle, "bundle host for x", 3000);
  EXPECT_EQ(current_host_failure(*r), bundle);
  report_host_failure(*r, sidecar, "inference sidecar", 400);  // refused: the bundle host's stays
  EXPECT_EQ(current_host_failure(*r), bundle);
  // Four reports but three events: the refused sidecar failure is logged without being emitted.
  // Index 2 is therefore the bundle host's event.
  EXPECT_EQ(sink->events.size(), 3u);
  EXPECT_EQ(sink->events[2].first, "compute_host_failed");
  EXPECT_EQ(sink->events[2].second,
            R"({"code":127,"component":"bundle_host","exit":"exit code 127","kind":"missing_runtime"})");
  EXPECT_TRUE(logs.contains("bundle host for x died 3000 ms after launch: exit code 127 (0x0000007F / missing_runtime). "
                            "This is what the user is told under the Start button; see node-runner/src/host_failure."));
  EXPECT_TRUE(logs.contains(
      "inference sidecar: not shown — the bundle host's own failure is already on screen and takes precedence"));
  // A second bundle host failure replaces the first.
  HostFailure again{"exit code -2", -2, C::bundle_host, K::early_exit};
  report_host_failure(*r, again, "bundle host for y", 1);
  // The code -2 taken as an unsigned 32-bit number is 0xFFFFFFFE.
  EXPECT_TRUE(logs.contains("(0xFFFFFFFE / early_exit)"));
  EXPECT_EQ(current_host_failure(*r), again);
  clear_host_failure(*r);
  EXPECT_FALSE(current_host_failure(*r));
}

// The failure is stored before the event goes out, so an emit error costs only the event. The log
// must carry the reason given by the callback, here no window.
TEST(ReportHostFailure, AnEventThatCannotBeSentStaysCurrent) {
  auto r = runner(std::make_shared<Emitted>(), /*emit_fails=*/true);
  log::Capture logs;
  HostFailure f{"exit code 1", 1, C::bundle_host, K::early_exit};
  report_host_failure(*r, f, "bundle host for x", 1);
  EXPECT_TRUE(logs.contains("could not emit compute_host_failed: no window; the sentence still reaches the UI on the "
                            "next compute_state_get poll"));
  EXPECT_EQ(current_host_failure(*r), f);
}

TEST(StopRequested, TakenOnceAndCountedPerIdForGood) {
  auto r = runner(std::make_shared<Emitted>());
  mark_stop_requested(*r, "a", 7);
  EXPECT_FALSE(take_stop_requested(*r, 8));
  EXPECT_TRUE(take_stop_requested(*r, 7));
  EXPECT_FALSE(take_stop_requested(*r, 7));
  // The count stays after the watch took the mark.
  mark_stop_requested(*r, "a", 9);
  EXPECT_TRUE(take_stop_requested(*r, 9));
  EXPECT_EQ(stops_asked(*r, "a"), 2u);
  EXPECT_EQ(stops_asked(*r, "b"), 0u);
}

}  // namespace
}  // namespace quelvo::node_runner
