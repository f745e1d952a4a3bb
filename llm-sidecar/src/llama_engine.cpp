/*
 * Loads the ggml back ends, picks the compute device, and keeps the registry of loaded models that
 * generation, embedding and reranking draw on. Back ends must be loaded before the devices are
 * listed, since the offload choice is made from that list. A load passes through the gentle
 * loader, which calls back into load_into_registry by way of registry_ops; resident_model does the
 * same and then hands out the registry lock together with the model. The resident list copies the
 * registry's ids under its own mutex, so it can be read while a long evaluation holds the
 * registry. DecodeThread runs jobs in order on one thread, or on the caller when no thread
 * started.
 */
#include "llama_engine.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <thread>

#include "lines.h"
#include "os_error.h"
#include "quelvo/llm_sidecar/devices.h"
#include "quelvo/base/threads.h"
#include "quelvo/base/utf8.h"
#include "quelvo/llm_sidecar/resolve.h"
#include "utf8.h"

namespace quelvo::llm_sidecar {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The packaged folder: "backends" beside the executable, else the folder the
// build put the back-end modules in.
std::optional<fs::path> packaged_backends_dir() {
  std::error_code ec;
  // The link names the running binary whatever the working directory is. If it can't be read, the
  // build-time folder is still tried.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    const fs::path beside = exe.parent_path() / "backends";
    if (is_dir(beside)) return beside;
  }
#ifdef QUELVO_GGML_BACKEND_DIR
  if (is_dir(QUELVO_GGML_BACKEND_DIR)) return fs::path(QUELVO_GGML_BACKEND_DIR);
#endif
  return std::nullopt;
}

// Nothing here fails the caller: a module that is absent or won't load leaves a diagnostic line,
// and the engine goes on with what did load.
void sidecar_load_backends() {
  const auto packaged = packaged_backends_dir();
  if (const char* extra = std::getenv("QUELVO_EXTRA_BACKENDS")) {
    const fs::path cuda = fs::path(extra) / "libggml-cuda.so";
    if (!is_file(cuda)) {
      diag(std::string("SIDECAR_WARN QUELVO_EXTRA_BACKENDS=") + extra +
           " but libggml-cuda.so is not there - staying off CUDA");
    } else if (llama::load_backend(cuda.string())) {
      diag("SIDECAR_INFO loaded CUDA backend from " + cuda.string());
    } else {
      diag("SIDECAR_WARN " + cuda.string() + " present but not loadable - staying off CUDA");
    }
  } else {
    diag("SIDECAR_INFO QUELVO_EXTRA_BACKENDS unset - no CUDA payload offered, GPU work stays on the packaged backends");
  }
  if (!packaged) {
    diag("SIDECAR_INFO no packaged backends directory found");
    return;
  }
  const fs::path vulkan = *packaged / "libggml-vulkan.so";
  if (is_file(vulkan)) {
    // Cleared first, so that a stale error from earlier work isn't reported as the reason for a
    // failed load.
    errno = 0;
    if (llama::load_backend(vulkan.string())) {
      diag("SIDECAR_INFO loaded Vulkan backend from " + vulkan.string());
    } else {
      // Copied before the message is built, because the string work below may change errno.
      const int e = errno;
      diag("SIDECAR_WARN " + vulkan.string() + " present but failed to load (os_err=" + os_error_text(e) +
           ") - check libvulkan.so.1 / AMD or GPU Vulkan driver");
    }
  }
  diag("SIDECAR_INFO loading packaged backends from " + packaged->string());
  llama::load_all_backends_from(packaged->string());
}

std::vector<DeviceInfo> sidecar_list_devices() {
  std::vector<DeviceInfo> out;
  for (const auto& raw : llama::list_devices()) {
    DeviceInfo d;
    d.name = raw.name ? sanitize_utf8(*raw.name) : "<unnamed>";
    d.type = device_type_word(raw.type);
    d.free_bytes = raw.free_bytes;
    d.total_bytes = raw.total_bytes;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// The thread starts in the constructor's body, when the mutex, condition and queue already exist.
// loop() doesn't read thread_, which may still be being assigned when it begins.
DecodeThread::DecodeThread() {
  if (auto started = threads::start_thread("decode", [this] { loop(); }))
    thread_ = std::move(*started);
  else
    diag("SIDECAR_WARN no decode thread could be started; each request evaluates on its own thread");
}

// A job already running is finished, because join() waits for it, but jobs still queued are
// dropped. Nobody may be waiting in run() at this point, since a dropped job would not wake its
// waiter.
DecodeThread::~DecodeThread() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DecodeThread::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The wait gives up mu_ while asleep, and the predicate is tested under it, so a post or stop
    // that comes just before the wait isn't missed.
    wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    // Tested before the queue, so a stop wins over jobs that are still waiting.
    if (stop_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Released while the job runs, so other threads can go on queuing.
    lock.unlock();
    // A job that throws ends only itself; the jobs behind it still run.
    try {
      job();
    } catch (const std::exception& e) {
      diag(std::string("SIDECAR_WARN a decode job failed: ") + e.what());
    }
    lock.lock();
  }
}

// Called from within a job, this runs the new one inline, ahead of those queued and before
// returning. On the inline path a throw reaches the caller instead of the handler in loop().
void DecodeThread::post(std::function<void()> job) {
  if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) {
    job();
    return;
  }
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void DecodeThread::run(const std::function<void()>& job) {
  // On the decode thread itself, queuing and waiting would deadlock: the thread would wait for a
  // job that only it can run.
  if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) {
    job();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr thrown;
  // Capturing locals by reference works because run() doesn't return before the job has set done.
  post([&] {
    // The waiter is answered however the job ends, and meets its throw as
    // it would have on its own thread.
    std::exception_ptr caught;
    try {
      job();
    } catch (...) {
      caught = std::current_exception();
    }
    // Notified under the lock: the waiter's locals must outlive the call.
    std::lock_guard lock(m);
    thrown = caught;
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  if (thrown) std::rethrow_exception(thrown);
}

// The order matters: modules first, then llama.cpp's initialisation, then the device list the
// choice is based on.
EngineResult<std::shared_ptr<Engine>> new_llama_engine(const EngineConfig& config) {
  sidecar_load_backends();
  llama::backend_init();  // llama.cpp's initialisation has no failure to report
  const auto devices = sidecar_list_devices();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    diag("SIDECAR_DEVICE [" + std::to_string(i) + "] " + devices[i].name + " kind=" + devices[i].type);
  }
  const ComputeChoice choice = choose_compute_device(devices, config.gpu_layers, llama::supports_gpu_offload);
  return std::make_shared<LlamaEngine>(config, choice.gpu_layers, choice.backend_name);
}

// gpu_layers is the outcome of the device choice, while config.gpu_layers stays as requested;
// fmt() prints both. With no request and no offload they read "auto" and 0.
LlamaEngine::LlamaEngine(EngineConfig config, std::uint32_t gpu_layers, std::string backend_name, Tuning tuning)
    : config_(std::move(config)), gpu_layers_(gpu_layers), backend_name_(std::move(backend_name)), loader_(tuning) {}

// The decode thread goes first (the last member); the waiting context is
// freed before the models.
LlamaEngine::~LlamaEngine() = default;

std::string LlamaEngine::fmt() const {
  return "LlamaEngine { backend: LlamaBackend, config: EngineConfig { models_root: " + config_.models_root.string() +
         ", n_ctx: " + std::to_string(config_.n_ctx) + ", n_ubatch: " + std::to_string(config_.n_ubatch) +
         ", gpu_layers: " + (config_.gpu_layers ? std::to_string(*config_.gpu_layers) : "auto") +
         " }, models: <registry>, resident: <list>, gpu_layers: " + std::to_string(gpu_layers_) +
         ", backend_name: " + backend_name_ + ", loader: Loader }";
}

// Takes the resident lock alone, so it answers at once even while a generation or load holds the
// registry.
bool LlamaEngine::is_resident(const std::string& id) {
  std::lock_guard lock(resident_mu_);
  for (const auto& r : resident_) {
    if (r == id) return true;
  }
  return false;
}

// Must follow each change to models_, under the same hold of the registry lock, or the list would
// disagree with the registry. Ids come out in the map's sorted order.
void LlamaEngine::refresh_resident() {
  std::lock_guard lock(resident_mu_);
  resident_.clear();
  for (const auto& [id, model] : models_) resident_.push_back(id);
}

// Tries the lock before looking at the clock, so a free engine is granted even when the deadline
// has passed. With 5 ms left it sleeps 5 ms rather than 20, then tries once more before failing.
EngineResult<std::unique_lock<std::timed_mutex>> LlamaEngine::engine_lock_until_deadline(Deadline deadline) {
  for (;;) {
    std::unique_lock lock(models_mu_, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return fail(EngineError::deadline(
          "the engine stayed busy with another request until the caller's deadline; nothing was loaded"));
    }
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, 20ms));
  }
}

EngineResult<> LlamaEngine::load_into_registry(const std::string& id, const fs::path& path, const StopView& stop) {
  auto lock = engine_lock_until_deadline(stop.deadline);
  if (!lock) return fail(std::move(lock).error());
  // Tested once the lock is held, because the wait may have been long: a model arriving after its
  // own unload would undo it.
  if (stop.stopped()) {
    return fail(EngineError::cancelled("the load of " + id + " was stopped by an unload or cancel; nothing was loaded"));
  }
  // Another request may have loaded the same model during the wait for the lock.
  if (models_.contains(id)) return {};
  const std::string text = path.string();
  if (!utf8::is_valid(text)) {
    return fail(EngineError::infer("loading " + text + ": failed to convert path " + text + " to str"));
  }
  // A C string ends at its first NUL, so such a path would name a different file.
  if (const auto nul = text.find('\0'); nul != std::string::npos) {
    return fail(EngineError::infer("loading " + text + ": null byte in string " + text +
                                   " nul byte found in provided data at position: " + std::to_string(nul)));
  }
  // Capped before the cast to a signed type: 4294967295 becomes 2147483647, where a bare cast
  // would give -1.
  const auto layers = static_cast<std::int32_t>(std::min<std::uint32_t>(gpu_layers_, 2147483647u));
  llama::ModelPtr model = llama::load_model(text, layers);
  if (!model) return fail(EngineError::infer("loading " + text + ": null result from llama cpp"));
  models_.emplace(id, std::move(model));
  refresh_resident();
  return {};
}

// The callbacks hold `this` and their own copy of the id, so they must not outlive the engine.
// `load` takes the registry lock itself and must be called without it, as that mutex isn't
// recursive.
RegistryOps LlamaEngine::registry_ops(const std::string& id) {
  RegistryOps ops;
  ops.is_resident = [this, id] { return is_resident(id); };
  ops.resolve = [this, id] { return sidecar_resolve_model(config_.models_root, id); };
  ops.load = [this, id](const fs::path& p, const StopView& stop) { return load_into_registry(id, p, stop); };
  return ops;
}

EngineResult<> LlamaEngine::load(const std::string& model_id, Deadline deadline) {
  auto r = loader_.gentle_load(LoadRequest{deadline, model_id, LoadPurpose::Load}, registry_ops(model_id));
  if (!r) return fail(std::move(r).error());
  // Follows any successful load, including that of a model already resident. Its outcome isn't
  // part of the answer.
  prepare_context_for(model_id);
  return {};
}

EngineResult<> LlamaEngine::unload(const std::optional<std::string>& model_id) {
  // Comes before the wait for the lock, so that a pending load is told to stop instead of
  // finishing first or bringing the model back afterwards.
  loader_.cancel_pending_load(model_id ? std::optional<std::string_view>(*model_id) : std::nullopt);
  std::lock_guard lock(models_mu_);
  // The waiting context refers to its model and has to be freed before it. One made for another
  // model stays.
  if (ready_ && (!model_id || ready_->model_id == *model_id)) ready_.reset();
  if (model_id) {
    models_.erase(*model_id);
  } else {
    models_.clear();
  }
  refresh_resident();
  return {};
}

void LlamaEngine::cancel() { loader_.cancel_pending_load(std::nullopt); }

// Doesn't wait for a running evaluation: the resident list has its own short lock, and the
// registry is merely tried.
SidecarStatus LlamaEngine::status() {
  SidecarStatus s;
  s.llama = true;
  s.backend = backend_name_;
  s.devices = sidecar_list_devices();
  {
    std::lock_guard lock(resident_mu_);
    s.resident = resident_;
  }
  std::optional<std::vector<std::uint32_t>> counts;
  {
    std::unique_lock lock(models_mu_, std::try_to_lock);
    if (lock.owns_lock()) {
      // An empty list means no model is loaded, whereas an unset one means the registry was busy
      // and the layers couldn't be read.
      counts.emplace();
      for (const auto& [id, m] : models_) {
        counts->push_back(static_cast<std::uint32_t>(std::max(0, llama::model_n_layer(m.get()))));
      }
    }
  }
  s.gpu_layers = status_gpu_layers(gpu_layers_, counts);
  s.gpu_offload = gpu_layers_ != 0;
  s.n_ubatch = config_.n_ubatch;
  s.n_ctx = config_.n_ctx;
  return s;
}

EngineResult<LlamaEngine::Held> LlamaEngine::resident_model(const std::string& id, LoadPurpose purpose,
                                                            Deadline deadline, const CancelFlag* flag,
                                                            bool until_deadline) {
  auto loaded = loader_.gentle_load(LoadRequest{deadline, id, purpose}, registry_ops(id));
  if (!loaded) return fail(std::move(loaded).error());
  // Taken after the load, so the time counted from here includes the wait for the lock but not the
  // loading.
  const auto start = system_clock().monotonic();
  const char* what = purpose == LoadPurpose::Embed    ? "embedding"
                     : purpose == LoadPurpose::Rerank ? "rerank"
                                                      : "generation";
  const char* nothing = purpose == LoadPurpose::Embed    ? "embedded"
                        : purpose == LoadPurpose::Rerank ? "ranked"
                                                         : "generated";
  std::unique_lock lock(models_mu_, std::defer_lock);
  // Waits in slices of 20 ms to look at the flag and the deadline in between. The lock is tried
  // first, so neither is consulted when it is free. With no flag and until_deadline false, the
  // wait has no limit.
  while (!lock.try_lock_for(20ms)) {
    if (flag != nullptr && flag->is_cancelled()) {
      return fail(EngineError::cancelled(std::string("the ") + what +
                                         " was cancelled while it waited for the engine; nothing was " + nothing));
    }
    if (until_deadline && std::chrono::steady_clock::now() >= deadline) {
      return fail(EngineError::deadline(
          std::string("the engine stayed busy with another request until the caller's deadline; nothing was ") +
          nothing));
    }
  }
  auto it = models_.find(id);
  // The registry wasn't held between the load and this lock, so an unload may have removed the
  // model again.
  if (it == models_.end()) return fail(EngineError::model(id + " not resident"));
  // The raw pointer is good for as long as the lock travels with it, since unload needs that lock
  // to free the model.
  return Held{std::move(lock), it->second.get(), start};
}

// An offload of 99 layers on a model with 32 counts as 32. A negative count is taken as 0, as the
// cast would make it huge.
std::uint32_t LlamaEngine::layers_in_use(const llama_model* m) const {
  return std::min(gpu_layers_, static_cast<std::uint32_t>(std::max(0, llama::model_n_layer(m))));
}

// The smaller of the configured and the trained window, at least 1: with n_ctx 8192 and a model
// trained on 2048 it is 2048, and an n_ctx of 0 gives 1.
std::uint32_t LlamaEngine::effective_window(const llama_model* m) const {
  const auto train = static_cast<std::uint32_t>(std::max(1, llama::model_n_ctx_train(m)));
  return std::min(std::max(config_.n_ctx, 1u), train);
}

}  // namespace quelvo::llm_sidecar
