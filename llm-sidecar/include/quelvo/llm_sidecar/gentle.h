#pragma once
// Gentle model loading: one load at a time in the whole process, a pause
// between loads, a paced pre-read of the file in the background I/O class,
// refusal of loads that cannot finish before the caller's deadline, and one
// SIDECAR_LOAD line per attempt. Also the process priority plan.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/clock.h"
#include "quelvo/llm_sidecar/engine.h"

namespace quelvo::llm_sidecar {

using Nanos = std::chrono::nanoseconds;

struct Tuning {
  Nanos gap = std::chrono::seconds(10);
  std::uint64_t preread_bytes_per_sec = 150'000'000;
  std::uint64_t preread_max_bytes_per_sec = 400'000'000;
  std::uint64_t preread_min_bytes = 67'108'864;
  Nanos preread_min_window = std::chrono::seconds(1);
  Nanos gentle_max_delay = std::chrono::seconds(30);
};

enum class LoadPurpose { Load, Generate, Embed, Rerank };
std::string_view purpose_word(LoadPurpose p);
// Time the operation still needs after the load.
Nanos answer_reserve(LoadPurpose p);

struct LoadRequest {
  Deadline deadline;
  std::string_view model_id;
  LoadPurpose purpose = LoadPurpose::Load;
};

struct PrereadPlan {
  std::uint64_t rate_bytes_per_sec = 0;
  Nanos window{0};
};

struct LoadSchedule {
  std::optional<Nanos> refused_need;  // present: refused, with the estimated need
  Nanos gap_wait{0};
  std::optional<PrereadPlan> preread;
};

// Pure: how long to wait and how fast to pre-read, or a refusal.
LoadSchedule schedule_load(std::optional<Nanos> since_last, std::uint64_t size, Nanos remaining, Nanos reserve,
                           const Tuning& tuning);

// What the real load may look at: the pending load's stop flag and the deadline.
struct StopView {
  const std::atomic<bool>* cancel;
  Deadline deadline;
  bool stopped() const { return cancel->load(); }
};

// The model registry's three operations, bound to one model id.
struct RegistryOps {
  std::function<bool()> is_resident;
  std::function<EngineResult<std::filesystem::path>()> resolve;
  std::function<EngineResult<>(const std::filesystem::path&, const StopView&)> load;
};

struct PrereadOutcome {
  std::optional<std::string> error;
  Nanos elapsed{0};
  std::uint64_t bytes_read = 0;
  bool finished = false;
  bool cancelled = false;
};

enum class ProcessPriority { BelowNormalClass, UtilityQos, Nice, Unchanged };
enum class ThreadPriority { BackgroundMode, UtilityQos, BackgroundQos, Unchanged };

struct Plan {
  ProcessPriority process = ProcessPriority::BelowNormalClass;
  std::int32_t nice = 0;  // used by Nice only
  ThreadPriority request_thread = ThreadPriority::Unchanged;
  ThreadPriority preread = ThreadPriority::BackgroundMode;
};

// On Linux: the below-normal class is nice 10 for the calling thread, which
// every later thread inherits (so it runs first thing on the main thread).
void apply_priority_plan(const Plan& plan);

// True when cancelled; sleeps in steps of at most 50 ms.
bool sleep_unless_cancelled(Clock& clock, Nanos d, const std::atomic<bool>& cancel);

// Reads `path` sequentially at about `rate` bytes per second for at most
// `window`; the bytes are dropped, the page cache keeps them.
PrereadOutcome paced_preread(Clock& clock, const std::filesystem::path& path, std::uint64_t rate, Nanos window,
                             const std::atomic<bool>& cancel);

class Loader {
 public:
  explicit Loader(Tuning tuning = {}, Plan plan = {}, Clock& clock = system_clock());

  // Success(true): this call loaded the model; success(false): it was
  // resident already. Runs on the calling request thread.
  EngineResult<bool> gentle_load(const LoadRequest& req, const RegistryOps& ops);
  // Stops the load holding the gate when it is for `model_id` (any model when
  // absent); a request still queued for the gate is not reached.
  bool cancel_pending_load(std::optional<std::string_view> model_id);

  const Tuning& tuning() const { return tuning_; }

 private:
  struct Pending {
    std::string model_id;
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  void release_gate(bool touched);

  Tuning tuning_;
  Plan priority_;
  Clock& clock_;
  std::mutex mu_;                                    // the gate lock
  std::condition_variable freed_;                    // woken at every release
  std::optional<Pending> busy_;                      // guarded by mu_
  std::optional<Clock::MonoTime> last_finished_;     // guarded by mu_
};

}  // namespace quelvo::llm_sidecar
