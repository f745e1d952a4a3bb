/*
 * Exercises schedule_load and Loader::gentle_load: how long a load waits after the previous one,
 * how its file is pre-read, and when it is refused or cancelled. A typical test builds a Lines to
 * catch the log, a StepClock, a Loader on that clock and ops_for callbacks in place of a registry,
 * then compares the result and the logged SIDECAR_LOAD line. The Loader remembers its last release
 * between calls, so the order of loads and clock advances inside a test decides the expected gap.
 * The queue test runs on the real clock with two threads instead.
 */
#include "quelvo/llm_sidecar/gentle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "lines.h"

namespace quelvo::llm_sidecar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Time moves only by sleeps; a hook runs at each sleep (to cancel mid-wait).
class StepClock final : public Clock {
 public:
  WallTime now() const override { return WallTime(std::chrono::nanoseconds(mono_.load())); }
  MonoTime monotonic() const override { return MonoTime(std::chrono::nanoseconds(mono_.load())); }
  // The time is added before the hook runs, so a cancel from the hook sees the slept slice already
  // counted: a cancel at the first 50 ms slice is logged as gap_wait_ms=50.
  void sleep_for(Duration d) override {
    mono_ += d.count();
    if (on_sleep) on_sleep();
  }
  bool wait(Signal&, Duration d) override {
    mono_ += d.count();
    return false;
  }
  // Unlike sleep_for, this does not run the hook, so a test can age the last release without
  // triggering a cancel.
  void advance(Duration d) { mono_ += d.count(); }
  std::function<void()> on_sleep;

 private:
  // Starts at 1000 s, so a deadline of monotonic() - 1s is still a positive time.
  std::atomic<std::int64_t> mono_{1'000'000'000'000};
};

// The capture's callback holds this object's address, so a Lines must stay where it was built and
// must not be copied or moved.
struct Lines {
  // Declared before capture, so it exists before the first line can arrive and is destroyed after
  // the capture has ended.
  std::vector<std::string> err;
  LineCapture capture{[this](int stream, std::string_view l) {
    if (stream == 2) err.emplace_back(l);
  }};
  std::vector<std::string> load_lines() const {
    std::vector<std::string> out;
    for (const auto& l : err) {
      // Other messages, such as SIDECAR_INFO, share stderr, so tests that count or index load
      // lines go through this filter.
      if (l.starts_with("SIDECAR_LOAD")) out.push_back(l);
    }
    return out;
  }
};

// A folder of this process's own, removed at exit: runs of these tests from
// other build folders share the temp folder, and a file truncated by one of
// them under a running pre-read changes the count this one reports.
const std::filesystem::path& scratch() {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "sidecar-gentle-XXXXXX").string();
      // mkdtemp writes the chosen name over the XXXXXX in place, which is why path is set from
      // tmpl only afterwards.
      if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
      path = tmpl;
    }
    ~Folder() {
      std::error_code ec;
      // The error_code overload reports a failure without throwing, which matters in a destructor
      // that runs at exit.
      std::filesystem::remove_all(path, ec);
    }
  };
  // Built on the first call and shared by the tests in this process, so two tests using the same
  // file name would get the same file.
  static const Folder folder;
  return folder.path;
}

std::filesystem::path sized_file(const std::string& name, std::uint64_t size) {
  const auto p = scratch() / name;
  { std::ofstream(p, std::ios::trunc); }
  // The stream above is closed by the end of its block and has cut an older file to zero, so what
  // is read back is size zero bytes.
  std::filesystem::resize_file(p, size);  // sparse: quick to make and to read
  return p;
}

// The path and the load callback are copied into the lambdas, so the result may outlive this call;
// the loads counter is held by pointer and must outlive the ops.
RegistryOps ops_for(const std::filesystem::path& p, int* loads = nullptr,
                    std::function<EngineResult<>(const StopView&)> load = nullptr) {
  RegistryOps ops;
  ops.is_resident = [] { return false; };
  ops.resolve = [p]() -> EngineResult<std::filesystem::path> { return p; };
  ops.load = [loads, load](const std::filesystem::path&, const StopView& stop) -> EngineResult<> {
    // Counted before the callback runs, so a load that fails is counted too.
    if (loads) ++*loads;
    if (load) return load(stop);
    return {};
  };
  return ops;
}

// The arguments are the time since the last release, the file size, the time the caller still
// waits, the time to keep for the answer, and the tuning.
TEST(SidecarGentle, ScheduleWorkedExamples) {
  const Tuning t;
  auto a = schedule_load(std::nullopt, 4'000'000'000, 598s, 60s, t);
  ASSERT_FALSE(a.refused_need);
  EXPECT_EQ(a.gap_wait, 0s);
  ASSERT_TRUE(a.preread);
  EXPECT_EQ(a.preread->window, 30s);
  // 4 GB at 150 MB/s takes about 26.7 s, which fits the 30 s window.
  EXPECT_EQ(a.preread->rate_bytes_per_sec, 150'000'000u);

  auto b = schedule_load(3s, 4'000'000'000, 28s, 0s, t);
  ASSERT_FALSE(b.refused_need);
  // 3 s of the 10 s gap have passed, so 7 s remain to be waited.
  EXPECT_EQ(b.gap_wait, 7s);
  ASSERT_TRUE(b.preread);
  EXPECT_EQ(b.preread->window, 7s);
  // Reading 4 GB in 7 s would take about 571 MB/s; at 400 MB/s the window covers 2.8 GB, so the
  // pre-read is partial.
  EXPECT_EQ(b.preread->rate_bytes_per_sec, 400'000'000u);

  auto c = schedule_load(std::nullopt, 4'000'000'000, 60s, 60s, t);
  // 60 s kept for the answer plus 5 s for the load make 65 s, more than the 60 s available.
  EXPECT_EQ(c.refused_need, 65s);

  // Below the pre-read minimum, or with less than a second of window: no pre-read.
  EXPECT_FALSE(schedule_load(std::nullopt, 67'108'863, 598s, 60s, t).preread);
  // 9 s since the last release leave 1 s of gap, which comes out of the 3 s deadline; the same
  // file with no gap to wait gets a window below.
  EXPECT_FALSE(schedule_load(9000ms, 100'000'000, 3s, 0s, t).preread);
  // Half of an odd remaining time keeps its half second.
  auto d = schedule_load(std::nullopt, 100'000'000, 3s, 0s, t);
  ASSERT_TRUE(d.preread);
  EXPECT_EQ(d.preread->window, 1500ms);
}

TEST(SidecarGentle, ResidentAndUnresolvableWriteNoLine) {
  Lines lines;
  StepClock clock;
  Loader loader({}, {}, clock);
  RegistryOps ops = ops_for("/nonexistent");
  ops.is_resident = [] { return true; };
  // A value of false means the model was already there, not that something failed; the path from
  // resolve is not needed.
  EXPECT_EQ(loader.gentle_load({clock.monotonic() + 28s, "m", LoadPurpose::Load}, ops), false);
  ops.is_resident = [] { return false; };
  ops.resolve = []() -> EngineResult<std::filesystem::path> { return fail(EngineError::model("no .gguf in x")); };
  EXPECT_EQ(loader.gentle_load({clock.monotonic() + 28s, "m", LoadPurpose::Load}, ops).error().text(),
            "EMODEL: no .gguf in x");
  EXPECT_TRUE(lines.err.empty());
}

TEST(SidecarGentle, GapCountsFromTheLastTouchedRelease) {
  Lines lines;
  StepClock clock;
  Loader loader({}, {}, clock);
  const auto small = sized_file("gentle-small.gguf", 1000);
  int loads = 0;
  // 1000 bytes show as size_mb=0 and are too few for a pre-read, so the gap is the one thing that
  // moves the clock in these loads.
  ASSERT_EQ(loader.gentle_load({clock.monotonic() + 28s, "a", LoadPurpose::Load}, ops_for(small, &loads)), true);
  clock.advance(3s);
  // A failed load still counts as disk work for the next gap.
  auto failing = ops_for(small, &loads, [](const StopView&) -> EngineResult<> {
    return fail(EngineError::infer("loading x: null result from llama cpp"));
  });
  EXPECT_EQ(loader.gentle_load({clock.monotonic() + 598s, "b", LoadPurpose::Generate}, failing).error().kind,
            EngineError::Kind::Infer);
  clock.advance(3s);
  // Had b's failure not counted, a's release would be 3 + 7 + 3 = 13 s old and c would not wait at
  // all; the expected 7000 ms shows the gap starts at b.
  ASSERT_TRUE(loader.gentle_load({clock.monotonic() + 28s, "c", LoadPurpose::Load}, ops_for(small, &loads)));
  EXPECT_EQ(loads, 3);
  EXPECT_THAT(lines.load_lines(),
              ::testing::ElementsAre(
                  "SIDECAR_LOAD model=a for=load size_mb=0 gap_wait_ms=0 preread=none load_ms=0 total_ms=0 outcome=ok",
                  "SIDECAR_LOAD model=b for=generate size_mb=0 gap_wait_ms=7000 preread=none load_ms=0 total_ms=7000 "
                  "outcome=failed: EINFER: loading x: null result from llama cpp",
                  "SIDECAR_LOAD model=c for=load size_mb=0 gap_wait_ms=7000 preread=none load_ms=0 total_ms=7000 "
                  "outcome=ok"));
  // Looked up in err, since load_lines drops lines that do not start with SIDECAR_LOAD.
  EXPECT_THAT(lines.err, ::testing::Contains("SIDECAR_INFO auto-loading b for generate (was not resident)"));
}

TEST(SidecarGentle, PrereadPacesTheWholeFile) {
  Lines lines;
  StepClock clock;
  Loader loader({}, {}, clock);
  const auto file = sized_file("gentle-200mb.gguf", 200'000'000);
  ASSERT_TRUE(loader.gentle_load({clock.monotonic() + 28s, "m", LoadPurpose::Load}, ops_for(file)));
  ASSERT_EQ(lines.load_lines().size(), 1u);
  // 200 MB at 150 MB/s is 1333 ms. The fake load takes no time on this clock, so the pre-read's
  // pacing is what the log shows.
  EXPECT_THAT(lines.load_lines()[0], HasSubstr(" size_mb=200 gap_wait_ms=0 preread=200/200MB@150MB/s:1333ms load_ms=0 "));
}

TEST(SidecarGentle, CancelStopsTheGapWaitAndThePreread) {
  Lines lines;
  StepClock clock;
  Loader loader({}, {}, clock);
  const auto file = sized_file("gentle-cancel.gguf", 200'000'000);
  int loads = 0;
  ASSERT_TRUE(loader.gentle_load({clock.monotonic() + 28s, "first", LoadPurpose::Load}, ops_for(sized_file("g1", 10))));
  clock.advance(3s);
  // The hook calls the Loader from inside gentle_load's own sleep, on the same thread, so a plain
  // mutex that cancel_pending_load takes must not be held across a sleep. A name that matches no
  // pending load gives false and stops nothing.
  clock.on_sleep = [&] { EXPECT_FALSE(loader.cancel_pending_load("other")); EXPECT_TRUE(loader.cancel_pending_load("m")); };
  auto r = loader.gentle_load({clock.monotonic() + 28s, "m", LoadPurpose::Load}, ops_for(file, &loads));
  EXPECT_EQ(r.error().text(), "ECANCELLED: the load of m was stopped by an unload or cancel; nothing was loaded");
  EXPECT_THAT(lines.load_lines().back(), HasSubstr("gap_wait_ms=50 preread=none load_ms=0"));
  EXPECT_THAT(lines.load_lines().back(), HasSubstr("outcome=cancelled"));

  // The cancelled gap wait left the last release where it was: 3.05 s ago,
  // so the gap is nearly over and the pre-read starts; cancel it there.
  clock.advance(6900ms);
  clock.on_sleep = nullptr;
  int sleeps = 0;
  clock.on_sleep = [&] {
    // The first sleep is the last 50 ms of the gap (3.05 + 6.9 = 9.95 s have passed), the second
    // falls in the pre-read. Without a name the cancel applies to whatever load is pending.
    if (++sleeps == 2) loader.cancel_pending_load(std::nullopt);
  };
  r = loader.gentle_load({clock.monotonic() + 28s, "m", LoadPurpose::Load}, ops_for(file, &loads));
  EXPECT_EQ(r.error().kind, EngineError::Kind::Cancelled);
  // The :cut suffix marks a pre-read stopped early, here after about 4 of 200 MB.
  EXPECT_THAT(lines.load_lines().back(), ::testing::MatchesRegex(".*gap_wait_ms=50 preread=4/200MB@150MB/s:[0-9]+ms:cut load_ms=0 .*outcome=cancelled"));
  EXPECT_EQ(loads, 0);
  // Bytes were read, so the next gap counts from that release.
  clock.on_sleep = nullptr;
  ASSERT_TRUE(loader.gentle_load({clock.monotonic() + 28s, "n", LoadPurpose::Load}, ops_for(sized_file("g2", 10))));
  // No time passed since the cancelled pre-read, so the full 10 s gap is due.
  EXPECT_THAT(lines.load_lines().back(), HasSubstr("gap_wait_ms=10000"));
}

TEST(SidecarGentle, RefusedByTheDeadlineEstimate) {
  Lines lines;
  StepClock clock;
  Loader loader({}, {}, clock);
  const auto big = sized_file("gentle-4gb.gguf", 4'000'000'000);
  int loads = 0;
  auto r = loader.gentle_load({clock.monotonic() + 60s, "big", LoadPurpose::Generate}, ops_for(big, &loads));
  // The 65 s are 60 s for the answer to a Generate plus 5 s for loading 4 GB.
  EXPECT_EQ(r.error().text(),
            "EDEADLINE: loading big (4000 MB) and answering needs about 65 s and the caller waits 60 s more; nothing "
            "was loaded");
  EXPECT_EQ(lines.load_lines().back(),
            "SIDECAR_LOAD model=big for=generate size_mb=4000 outcome=failed: " + r.error().text());
  // A deadline already past: 0 s left, and the gate was released untouched.
  r = loader.gentle_load({clock.monotonic() - 1s, "big", LoadPurpose::Load}, ops_for(big, &loads));
  EXPECT_THAT(r.error().text(), HasSubstr("and the caller waits 0 s more"));
  EXPECT_EQ(loads, 0);
  // Succeeding at once shows two things: the refused loads no longer hold the gate, and they did
  // not count as disk work, since the gap is 0.
  ASSERT_TRUE(loader.gentle_load({clock.monotonic() + 28s, "s", LoadPurpose::Load}, ops_for(sized_file("g3", 1))));
  EXPECT_THAT(lines.load_lines().back(), HasSubstr("gap_wait_ms=0"));
}

TEST(SidecarGentle, QueuedLoadGivesUpAtItsDeadline) {
  Lines lines;
  Loader loader;  // the real clock: the second load really waits
  const auto small = sized_file("gentle-q.gguf", 10);
  std::promise<void> entered, release;
  auto first = std::async(std::launch::async, [&] {
    return loader.gentle_load({std::chrono::steady_clock::now() + 28s, "a", LoadPurpose::Load},
                              ops_for(small, nullptr, [&](const StopView&) -> EngineResult<> {
                                // A promise can be set once, so this callback serves a single
                                // load.
                                entered.set_value();
                                release.get_future().wait();
                                return {};
                              }));
  });
  // Waits until a is inside its load and holds the gate; otherwise b could get in first and simply
  // succeed.
  entered.get_future().wait();
  auto second = loader.gentle_load({std::chrono::steady_clock::now() + 50ms, "b", LoadPurpose::Embed}, ops_for(small));
  // Must come before any ASSERT that can leave the test: the future from std::async blocks in its
  // destructor until a ends, and a waits for this.
  release.set_value();
  EXPECT_TRUE(first.get());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, EngineError::Kind::Deadline);
  EXPECT_THAT(second.error().message,
              ::testing::MatchesRegex("waited [0-9]+ ms behind the load of a; the caller gives up before b could be "
                                      "loaded, so it was not"));
  // b gave up while still queued, so the line shows size_mb=? in place of a size.
  EXPECT_THAT(lines.load_lines(), ::testing::Contains(::testing::StartsWith(
                                      "SIDECAR_LOAD model=b for=embed size_mb=? outcome=failed: EDEADLINE: waited ")));
}

}  // namespace
}  // namespace quelvo::llm_sidecar
