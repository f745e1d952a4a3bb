#pragma once
// The built-in engine: PP-OCR detection and recognition models run by
// onnxruntime in a small Node.js worker process of our own (the runtime's
// native library has no C headers); decoding, bands, detection
// post-processing and greedy CTC decoding happen here. A fault or hang of
// the worker is an ordinary engine error.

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
#include <vector>

#include "quelvo/base/result.h"
#include "quelvo/tasks/bands.h"
#include "quelvo/tasks/recognizer.h"

namespace quelvo::ocr_builtin {

// A short lower-case name for the engine and the script it reads.
inline constexpr std::string_view kEngineName = "builtin-latin";
// The runtime's thread-count variable. The worker gets it from the machine's
// cores when this process's environment has no value; a value set is passed
// on as it stands. This process's own environment is never changed (other
// threads read it).
inline constexpr std::string_view kThreadCountVariable = "OMP_NUM_THREADS";

struct ModelFileSpec {
  std::string_view file;
  std::string_view sha256;  // fixed at build time from the shipped files
};
ModelFileSpec detection_model();
ModelFileSpec recognition_model();

struct ModelLoadError {
  enum class Kind { missing, unreadable, not_expected, unloadable, engine_build };
  Kind kind = Kind::engine_build;
  std::string file;
  std::string detail;  // the system's words for unreadable
  std::string message() const;
};

struct RecognizeError {
  enum class Kind { unopenable, too_large, over_budget, stage_failed };
  Kind kind = Kind::stage_failed;
  std::string stage;
  std::string message() const;
};

struct GreyImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// PNG, JPEG or WebP, orientation applied, transparent pixels white.
Result<GreyImage, RecognizeError> ocr_image_load(std::string_view bytes);

// W / 2 for landscape, W * 4 / 3 otherwise, within 800..2600.
std::uint32_t band_limit(std::uint32_t width, std::uint32_t height);
// The plan of a reading: bands of the limit, fractions of the real image.
tasks::BandPlan builtin_band_plan(std::uint32_t width, std::uint32_t height);

// Half the cores, at most 4, at least 1.
unsigned thread_count_for(unsigned cores);
// Physical cores as the kernel lists them under `cpu_dir` (each cpuN's
// topology/core_cpus_list, else its core_id with physical_package_id); 0 when
// it reports none.
unsigned physical_cores(const std::filesystem::path& cpu_dir = "/sys/devices/system/cpu");
// Physical cores, or logical processors where cores are not reported.
unsigned machine_cores();
// What a worker is given for the runtime's threads: the count on its command
// line and the variable's value in its environment, added there only when
// this process has none.
struct WorkerThreads {
  unsigned count = 1;
  std::string value;                   // the variable's value the worker runs with
  std::optional<std::string> env_add;  // "OMP_NUM_THREADS=<count>" when this process has no value
  friend bool operator==(const WorkerThreads&, const WorkerThreads&) = default;
};
// The count is the variable's value when that is a positive number, else
// thread_count_for(cores()) (the cores are counted only then).
WorkerThreads worker_threads(const std::function<unsigned()>& cores = machine_cores);
// worker_threads().count.
unsigned worker_thread_count();

// The recognition alphabet: class 0 is the CTC blank, then one class per
// line of the key file, then the space. Only printable ASCII and the euro
// sign may be chosen; every other class is masked out.
struct Alphabet {
  std::vector<std::string> classes;
  std::vector<bool> allowed;
};
Alphabet alphabet_from_keys(std::string_view keys_text);

struct CtcChar {
  std::string text;
  std::uint32_t step = 0;  // the time step that emitted it
};
// Greedy decoding over [steps x classes] scores, masked classes never chosen.
std::vector<CtcChar> ctc_greedy(const float* scores, std::size_t steps, std::size_t classes, const Alphabet& alphabet);

struct CharBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// The text trimmed and the union of its characters' boxes clamped to the
// band; none for an empty text or an empty box.
std::optional<tasks::BandLine> ocr_band_line(std::string_view text, const std::vector<CharBox>& chars,
                                             std::uint32_t width, std::uint32_t band_height);

// Text regions of a detection probability map: connected areas above the
// threshold whose mean score passes, grown as DB post-processing does, in
// map pixels; top to bottom, then left to right.
struct Region {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
std::vector<Region> detection_regions(const float* probability, std::uint32_t width, std::uint32_t height);

// Parts of a grey image worth searching for text, as half-open pixel
// rectangles: the rows and columns that are not all one colour, joined
// across short gaps and kept `margin` pixels clear of their text; none for
// a blank image, the whole image when skipping would leave little out.
struct Block {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const Block&, const Block&) = default;
};
std::vector<Block> detection_blocks(const std::uint8_t* grey, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t margin);

class WorkerProcess;

struct BuiltinReading {
  std::vector<tasks::MergedLine> lines;
  std::uint32_t bands = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Wall time of one reading's stages, filled on request for profiling. A
// stage that asks the worker counts the round trips, and apart from them the
// worker's time from a request read to its last output; each model run also
// has its own time inside the runtime (runs of one request may overlap).
struct StageTimes {
  struct Run {
    std::uint32_t width = 0;  // input width in pixels
    std::uint32_t batch = 1;  // images in the run
    double inference_ms = 0;
  };
  double decode_ms = 0;
  double detection_prep_ms = 0;
  double detection_ms = 0;
  double detection_inference_ms = 0;
  double regions_ms = 0;
  double recognition_prep_ms = 0;
  double recognition_ms = 0;
  double recognition_inference_ms = 0;
  double decoding_ms = 0;
  double total_ms = 0;
  std::vector<Run> detections;
  std::vector<Run> recognitions;
};

struct EnginePaths {
  std::filesystem::path model_dir;  // holds the two model files and ppocr_keys_v1.txt
  std::filesystem::path worker_script;
  std::filesystem::path node;       // the build's Node.js; empty for none
  std::filesystem::path node_path;  // NODE_PATH for the worker (its node_modules)
  std::filesystem::path embedded_node;  // the launcher over the embedded runtime; empty for none
};

// The Node.js programs the worker may run on, in the order they are tried:
// the build's, then `node` on PATH, then the embedded runtime's launcher.
std::vector<std::filesystem::path> node_candidates(const EnginePaths& paths);

// Readings at once, one worker each: the recognition queue runs two.
inline constexpr std::size_t kWorkers = 2;

class BuiltinEngine {
 public:
  ~BuiltinEngine();
  // Works out the workers' threads, checks both model files against their
  // digests and starts a worker on the first Node.js that serves.
  static Result<std::shared_ptr<BuiltinEngine>, ModelLoadError> create(const EnginePaths& paths);
  // One image within the budget, on a worker of its own; a worker that does
  // not answer in time is ended, and the next reading on that slot starts a
  // new one (within that reading's budget). Readings beyond kWorkers wait
  // for a free worker within their budget.
  Result<BuiltinReading, RecognizeError> recognize(std::string_view bytes, std::chrono::milliseconds budget,
                                                   StageTimes* times = nullptr);
  // The Node.js the workers run on.
  const std::filesystem::path& node() const { return node_; }
  // What every worker of this engine is given for its threads.
  const WorkerThreads& threads() const { return threads_; }

 private:
  BuiltinEngine() = default;
  EnginePaths paths_;
  std::filesystem::path node_;
  WorkerThreads threads_;
  // The classes that may be chosen: only their scores come back from the
  // recogniser, and decoding runs over them alone.
  std::vector<std::uint32_t> kept_classes_;
  Alphabet kept_alphabet_;
  struct Slot {
    bool busy = false;
    std::unique_ptr<WorkerProcess> worker;  // none until first needed, or after a failure
  };
  std::mutex mutex_;
  std::condition_variable slot_freed_;
  Slot slots_[kWorkers];
};

// The interface adapter: builds the engine on first use (once) and gives
// each reading the budget (30 s in the application).
class BuiltinRecognizer : public tasks::TextRecognizer {
 public:
  BuiltinRecognizer(EnginePaths paths, std::string platform_text,
                    std::chrono::milliseconds budget = std::chrono::seconds(30));
  std::string name() const override { return std::string(kEngineName); }
  std::string os() const override { return platform_; }
  Result<tasks::EngineReading, tasks::RecognizeFailure> recognize(
      std::string_view bytes, const std::vector<std::string>& langs) const override;

 private:
  EnginePaths paths_;
  std::string platform_;
  std::chrono::milliseconds budget_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<BuiltinEngine> engine_;
};

}  // namespace quelvo::ocr_builtin
