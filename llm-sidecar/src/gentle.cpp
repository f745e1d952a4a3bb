/*
 * Brings a model into memory without starving the rest of the machine. A request passes the gate
 * in gentle_load, where busy_ marks the one load under way, and schedule_load then splits the time
 * left into a pause, a pre-read and the load itself, or refuses. The pause and the pre-read poll
 * the shared cancel flag that cancel_pending_load raises, and the real load gets it through
 * StopView. Releasing the gate wakes the queue and, if the disk was used, restarts the gap for the
 * next load.
 */
#include "quelvo/llm_sidecar/gentle.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "lines.h"
#include "os_error.h"

namespace quelvo::llm_sidecar {

using namespace std::chrono_literals;

std::string_view purpose_word(LoadPurpose p) {
  switch (p) {
    case LoadPurpose::Load: return "load";
    case LoadPurpose::Generate: return "generate";
    case LoadPurpose::Embed: return "embed";
    case LoadPurpose::Rerank: return "rerank";
  }
  return "load";
}

Nanos answer_reserve(LoadPurpose p) {
  switch (p) {
    case LoadPurpose::Load: return 0s;
    case LoadPurpose::Generate: return 60s;
    case LoadPurpose::Embed: return 5s;
    case LoadPurpose::Rerank: return 10s;
  }
  return 0s;
}

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Rounds down and turns negative durations into 0, so the cast to unsigned cannot wrap.
std::uint64_t ms_of(Nanos d) { return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000; }
std::uint64_t mb_of(std::uint64_t bytes) { return bytes / 1'000'000; }
Nanos clamp0(Nanos d) { return d.count() < 0 ? Nanos{0} : d; }

// a * b / c without overflow, limited to the largest 64-bit value; `up` rounds upward.
std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c, bool up) {
  // A zero rate in paced_preread therefore gives the latest possible due time, and the reader
  // sleeps until its window ends.
  if (c == 0) return kU64Max;
  __extension__ typedef unsigned __int128 u128;
  // The 128-bit product matters for large files: a size times 1'000'000'000 leaves 64 bits at
  // about 18.4 GB.
  const u128 p = static_cast<u128>(a) * b;
  u128 q = p / c;
  if (up && p % c != 0) ++q;
  return q > kU64Max ? kU64Max : static_cast<std::uint64_t>(q);
}

}  // namespace

// For example, 5 GB for Generate with 120 s left needs 5 + 60 + 1 = 66 s. The slack is 54 s and
// half the time is 60 s, so the 30 s default maximum sets the budget. If the last load ended 4 s
// ago, the gap takes 6 s and leaves a 24 s window, which asks for about 208 MB/s.
LoadSchedule schedule_load(std::optional<Nanos> since_last, std::uint64_t size, Nanos remaining, Nanos reserve,
                           const Tuning& t) {
  LoadSchedule s;
  // An assumed load speed of one byte per nanosecond.
  const Nanos need = Nanos(static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT64_MAX / 2))) + reserve + 1s;
  // The size is limited to half the signed range before the sum, so adding the reserve and the
  // extra second cannot overflow.
  if (remaining < need) {
    s.refused_need = need;
    return s;
  }
  const Nanos slack = remaining - need;
  const Nanos half = remaining / 2;
  const Nanos budget = std::min({slack, t.gentle_max_delay, half});
  Nanos gap_wait{0};
  if (since_last && *since_last < t.gap) gap_wait = t.gap - *since_last;
  // A tight deadline shortens the pause instead of causing a refusal.
  gap_wait = std::min(gap_wait, budget);
  s.gap_wait = gap_wait;
  const Nanos window = budget - gap_wait;
  if (size < t.preread_min_bytes || window < t.preread_min_window) return s;
  // Rounded up, so that reading at this rate covers the whole file within the window.
  const std::uint64_t needed = mul_div(size, 1'000'000'000, static_cast<std::uint64_t>(window.count()), true);
  // Taking the larger of the two keeps the bounds in order, which std::clamp requires even if the
  // tuning sets the maximum below the base rate.
  const std::uint64_t hi = std::max(t.preread_bytes_per_sec, t.preread_max_bytes_per_sec);
  s.preread = PrereadPlan{std::clamp(needed, t.preread_bytes_per_sec, hi), window};
  return s;
}

bool sleep_unless_cancelled(Clock& clock, Nanos d, const std::atomic<bool>& cancel) {
  const auto end = clock.monotonic() + d;
  // Checked before the clock, so a raised flag is reported even when the duration is zero.
  if (cancel.load()) return true;
  for (;;) {
    const auto now = clock.monotonic();
    if (now >= end) return false;
    clock.sleep_for(std::min<Nanos>(end - now, 50ms));
    if (cancel.load()) return true;
  }
}

// Reading is best effort: an open or read error is returned in the outcome, and gentle_load goes
// on to the real load regardless.
PrereadOutcome paced_preread(Clock& clock, const std::filesystem::path& path, std::uint64_t rate, Nanos window,
                             const std::atomic<bool>& cancel) {
  PrereadOutcome out;
  const auto t0 = clock.monotonic();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = os_error_text(errno);
    return out;
  }
  std::vector<char> buf(4'194'304);
  std::uint64_t total = 0;
  for (;;) {
    if (cancel.load()) {
      out.cancelled = true;
      break;
    }
    if (clock.monotonic() - t0 >= window) break;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // The retry passes the cancel and window checks again, so repeated signals cannot hold the
      // loop past its window.
      if (errno == EINTR) continue;
      out.error = os_error_text(errno);
      break;
    }
    // Only this end-of-file read sets finished; running out of window leaves it false.
    if (n == 0) {
      out.finished = true;
      break;
    }
    total += static_cast<std::uint64_t>(n);
    // Pacing uses the running total, not the last block, so a slow read is made up by shorter
    // sleeps later. At 150 MB/s the first 4'194'304 bytes are due after about 28 ms; if reading
    // them took 10 ms, the sleep is about 18 ms.
    const std::uint64_t due_ns = mul_div(total, 1'000'000'000, rate, false);
    const Nanos elapsed = clock.monotonic() - t0;
    const Nanos due(static_cast<std::int64_t>(std::min<std::uint64_t>(due_ns, INT64_MAX)));
    const Nanos ahead = clamp0(due - elapsed);
    const Nanos left = clamp0(window - elapsed);
    // Sleeping for the smaller of the two keeps a low rate from carrying the pre-read past its
    // window.
    if (sleep_unless_cancelled(clock, std::min(ahead, left), cancel)) {
      out.cancelled = true;
      break;
    }
  }
  out.elapsed = clock.monotonic() - t0;
  out.bytes_read = total;
  ::close(fd);
  return out;
}

namespace {

// An I/O priority value holds its class above 13 bits of class data, so idle is 3 << 13.
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioWhoProcess = 1;  // with id 0: the calling thread

std::string_view thread_priority_name(ThreadPriority p) {
  switch (p) {
    case ThreadPriority::BackgroundMode: return "BackgroundMode";
    case ThreadPriority::UtilityQos: return "UtilityQos";
    case ThreadPriority::BackgroundQos: return "BackgroundQos";
    case ThreadPriority::Unchanged: return "Unchanged";
  }
  return "Unchanged";
}

// Background mode on Linux: the idle I/O class for this thread, restored to
// what it was afterwards.
struct PrereadPriority {
  // Set only after the class was really changed, so end() neither restores a setting that was
  // never touched nor restores twice.
  bool lowered = false;
  long previous = 0;

  // A failure here only warns; the pre-read then runs at the thread's ordinary I/O priority.
  void begin(const Plan& plan) {
    if (plan.preread == ThreadPriority::Unchanged) return;
    if (plan.preread != ThreadPriority::BackgroundMode) {
      diag("SIDECAR_WARN pre-read priority not lowered: " + std::string(thread_priority_name(plan.preread)) +
           " is not a Linux pre-read setting");
      return;
    }
    previous = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
    // If the old value cannot be read, 0 is restored later, which means no explicit I/O class.
    if (previous < 0) previous = 0;
    if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift) != 0) {
      diag("SIDECAR_WARN pre-read priority not lowered: ioprio_set IOPRIO_CLASS_IDLE: " + os_error_text(errno));
      return;
    }
    lowered = true;
  }
  void end() {
    if (!lowered) return;
    lowered = false;
    if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, previous) != 0) {
      diag("SIDECAR_WARN pre-read priority not restored: ioprio_set previous class: " + os_error_text(errno));
    }
  }
  // Covers an exception during the pre-read, since the request thread would otherwise stay in the
  // idle class.
  ~PrereadPriority() { end(); }
};

// For example, 1.2 GB read of 5 GB at 200 MB/s in six seconds gives
// "1200/5000MB@200MB/s:6000ms:cut".
std::string preread_field(const PrereadOutcome& o, std::uint64_t size, std::uint64_t rate) {
  std::string f = std::to_string(mb_of(o.bytes_read)) + "/" + std::to_string(mb_of(size)) + "MB@" +
                  std::to_string(rate / 1'000'000) + "MB/s:" + std::to_string(ms_of(o.elapsed)) + "ms";
  if (o.error) {
    f += ":io-error(" + *o.error + ")";
  } else if (!o.finished) {
    f += ":cut";
  }
  return f;
}

}  // namespace

// The closing info line appears only if the process part took effect or was left unchanged; the
// other cases warn and return early.
void apply_priority_plan(const Plan& plan) {
  switch (plan.process) {
    case ProcessPriority::BelowNormalClass:
      if (::setpriority(PRIO_PROCESS, 0, 10) != 0) {
        diag("SIDECAR_WARN priority not lowered: setpriority: " + os_error_text(errno));
        return;
      }
      break;
    case ProcessPriority::Unchanged: break;
    case ProcessPriority::UtilityQos:
      diag("SIDECAR_WARN priority not lowered: UtilityQos is not a Linux setting");
      return;
    case ProcessPriority::Nice:
      diag("SIDECAR_WARN priority not lowered: Nice(" + std::to_string(plan.nice) + ") is not a Linux setting");
      return;
  }
  std::string process_text = plan.process == ProcessPriority::BelowNormalClass
                                 ? "process at below-normal CPU priority"
                                 : "process priority unchanged";
  std::string preread_text;
  switch (plan.preread) {
    case ThreadPriority::BackgroundMode:
      preread_text = "model pre-reads run in thread background mode (very low I/O, low memory priority)";
      break;
    case ThreadPriority::UtilityQos: preread_text = "model pre-reads run at utility QoS"; break;
    case ThreadPriority::BackgroundQos: preread_text = "model pre-reads run at background QoS"; break;
    case ThreadPriority::Unchanged: preread_text = "model pre-reads are rate-limited only"; break;
  }
  diag("SIDECAR_INFO priority: " + process_text + "; " + preread_text);
}

Loader::Loader(Tuning tuning, Plan plan, Clock& clock) : tuning_(tuning), priority_(plan), clock_(clock) {}

// True means the flag was raised, not that the load has ended: the gate stays taken until the
// loading thread notices and leaves.
bool Loader::cancel_pending_load(std::optional<std::string_view> model_id) {
  std::lock_guard lock(mu_);
  if (!busy_) return false;
  if (model_id && *model_id != busy_->model_id) return false;
  busy_->cancel->exchange(true);
  return true;
}

void Loader::release_gate(bool touched) {
  {
    std::lock_guard lock(mu_);
    busy_.reset();
    // Stamped under the same lock that frees the gate, so the next holder measures its gap from
    // this load.
    if (touched) last_finished_ = clock_.monotonic();
  }
  freed_.notify_all();
}

EngineResult<bool> Loader::gentle_load(const LoadRequest& req, const RegistryOps& ops) {
  // Asked before queueing, so a resident model is not held up by another model's load.
  if (ops.is_resident()) return false;
  auto path = ops.resolve();
  if (!path) return fail(std::move(path).error());
  const std::string id(req.model_id);
  const std::string word(purpose_word(req.purpose));
  const auto start = clock_.monotonic();
  auto cancel = std::make_shared<std::atomic<bool>>(false);

  // The log line needs the full text with its prefix, while EngineError::text() adds the prefix
  // itself, so it is cut off here to avoid doubling it.
  const auto refuse = [&](const std::string& message, const std::string& size_mb) {
    diag("SIDECAR_LOAD model=" + id + " for=" + word + " size_mb=" + size_mb + " outcome=failed: " + message);
    return EngineError::deadline(message.substr(std::string_view("EDEADLINE: ").size()));
  };

  std::optional<Nanos> since_last;
  {
    std::unique_lock lock(mu_);
    // A release wakes all waiters and only one finds the gate free, so the others must check again
    // and go back to waiting.
    while (busy_) {
      const auto now = clock_.monotonic();
      if (now >= req.deadline) {
        // Copied while the lock is held, because busy_ can change as soon as it is released.
        const std::string busy_id = busy_->model_id;
        lock.unlock();
        return fail(refuse("EDEADLINE: waited " + std::to_string(ms_of(now - start)) + " ms behind the load of " +
                               busy_id + "; the caller gives up before " + id + " could be loaded, so it was not",
                           "?"));
      }
      freed_.wait_for(lock, req.deadline - now);
    }
    // Publishes the cancel flag; from here on cancel_pending_load can reach this request.
    busy_ = Pending{id, cancel};
    if (last_finished_) since_last = clock_.monotonic() - *last_finished_;
  }
  // Every path below releases the gate exactly once, also on an exception.
  struct Release {
    Loader* self;
    bool touched = false;
    bool done = false;
    ~Release() {
      if (!done) self->release_gate(touched);
    }
  } release{this};

  // The load this request queued behind may have been for the same model. Returning here leaves
  // touched false, so the gap clock is not restarted.
  if (ops.is_resident()) return false;
  if (req.purpose != LoadPurpose::Load) {
    diag("SIDECAR_INFO auto-loading " + id + " for " + word + " (was not resident)");
  }
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(*path, ec);
  if (ec) return fail(EngineError::model(path->string() + ": " + os_error_text(ec.value())));

  const auto now = clock_.monotonic();
  // A deadline that passed meanwhile counts as zero time left, which schedule_load refuses because
  // its need is at least one second.
  const Nanos remaining = req.deadline > now ? Nanos(req.deadline - now) : Nanos{0};
  const LoadSchedule sched = schedule_load(since_last, size, remaining, answer_reserve(req.purpose), tuning_);
  const std::string size_mb = std::to_string(mb_of(size));
  if (sched.refused_need) {
    const auto secs = [](Nanos d) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()); };
    return fail(refuse("EDEADLINE: loading " + id + " (" + size_mb + " MB) and answering needs about " +
                           secs(*sched.refused_need) + " s and the caller waits " + secs(remaining) +
                           " s more; nothing was loaded",
                       size_mb));
  }
  const auto full_line = [&](Nanos gap_ms, const std::string& preread, Nanos load_d, const std::string& outcome) {
    diag("SIDECAR_LOAD model=" + id + " for=" + word + " size_mb=" + size_mb +
         " gap_wait_ms=" + std::to_string(ms_of(gap_ms)) + " preread=" + preread +
         " load_ms=" + std::to_string(ms_of(load_d)) + " total_ms=" + std::to_string(ms_of(clock_.monotonic() - start)) +
         " outcome=" + outcome);
  };
  const auto cancelled_error = [&] {
    return EngineError::cancelled("the load of " + id + " was stopped by an unload or cancel; nothing was loaded");
  };

  const auto gap_start = clock_.monotonic();
  const bool gap_cancelled = sleep_unless_cancelled(clock_, sched.gap_wait, *cancel);
  const Nanos gap_spent = clock_.monotonic() - gap_start;
  if (gap_cancelled) {
    full_line(gap_spent, "none", Nanos{0}, "cancelled");
    return fail(cancelled_error());
  }

  std::string preread = "none";
  if (sched.preread) {
    PrereadOutcome o;
    {
      // The inner scope ends before the real load starts, so that load runs with the thread's
      // previous I/O class.
      PrereadPriority prio;
      prio.begin(priority_);
      o = paced_preread(clock_, *path, sched.preread->rate_bytes_per_sec, sched.preread->window, *cancel);
    }
    preread = preread_field(o, size, sched.preread->rate_bytes_per_sec);
    // Only a cancel stops here. A pre-read that was cut short or hit an I/O error still leads to
    // the load, which reads whatever is missing itself.
    if (o.cancelled) {
      full_line(gap_spent, preread, Nanos{0}, "cancelled");
      // Bytes already read count as disk work, so the next load keeps its gap; a cancel before the
      // first block does not.
      release.touched = o.bytes_read > 0;
      return fail(cancelled_error());
    }
  }

  const auto load_start = clock_.monotonic();
  // StopView holds a plain pointer; the local shared_ptr keeps the flag alive for the length of
  // this call.
  auto loaded = ops.load(*path, StopView{cancel.get(), req.deadline});
  const Nanos load_d = clock_.monotonic() - load_start;
  std::string outcome = "ok";
  if (!loaded) {
    outcome = loaded.error().kind == EngineError::Kind::Cancelled ? "cancelled" : "failed: " + loaded.error().text();
  }
  full_line(gap_spent, preread, load_d, outcome);
  // Set for a failed load too, because the attempt may have worked the disk as hard as a
  // successful one.
  release.touched = true;
  if (!loaded) return fail(std::move(loaded).error());
  return true;
}

}  // namespace quelvo::llm_sidecar
