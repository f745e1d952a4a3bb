#pragma once
// The real engine over llama.cpp. Its operations are spread over
// llama_engine.cpp (creation, back ends, status, the model registry),
// llama_generate.cpp and llama_embed.cpp.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "llama_api.h"
#include "quelvo/llm_sidecar/engine.h"
#include "quelvo/llm_sidecar/gentle.h"

namespace quelvo::llm_sidecar {

class FirstTokenTimes;
class Handoff;

std::string decode_error_text(std::int32_t code);
// Tokens of `text` with special-token text parsed; `what` opens the error message.
EngineResult<std::vector<llama::Token>> tokenize_text(const llama_model* m, const std::string& text, bool add_special,
                                                      const std::string& what);

// Query, separator, document, both cut to fit `window` tokens.
std::vector<llama::Token> rerank_pair_tokens(const std::vector<llama::Token>& q, llama::Token sep,
                                             std::optional<llama::Token> eos, const std::vector<llama::Token>& d,
                                             std::uint32_t window);

// One long-lived thread for the engine's evaluations. llama.cpp's CPU back
// end keeps its worker threads per calling thread, so evaluating on a fresh
// connection thread each time would start them anew and run the first batch
// of every request cold.
class DecodeThread {
 public:
  DecodeThread();
  ~DecodeThread();
  DecodeThread(const DecodeThread&) = delete;
  DecodeThread& operator=(const DecodeThread&) = delete;
  // Runs `job` there and waits for it (on the caller when no thread could be started).
  void run(const std::function<void()>& job);
  // Queues `job` behind the others and returns at once.
  void post(std::function<void()> job);
  // Whether jobs run on a thread of their own (false: on their callers).
  bool runs_apart() const { return thread_.joinable(); }

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::thread thread_;
};

// Loads the back ends, initialises llama.cpp, lists the devices and chooses
// the offload. Fails only when llama.cpp cannot be initialised.
EngineResult<std::shared_ptr<Engine>> new_llama_engine(const EngineConfig& config);

class LlamaEngine final : public Engine {
 public:
  // `tuning` is the fixed one except in tests.
  LlamaEngine(EngineConfig config, std::uint32_t gpu_layers, std::string backend_name, Tuning tuning = {});
  ~LlamaEngine() override;

  std::string fmt() const override;
  EngineResult<> load(const std::string& model_id, Deadline deadline) override;
  EngineResult<> unload(const std::optional<std::string>& model_id) override;
  void cancel() override;
  SidecarStatus status() override;
  EngineResult<GenerateResult> generate(const GenerateRequest& req, CancelFlag& flag, const DeltaSink& sink,
                                        Deadline deadline) override;
  EngineResult<EmbedResult> embed(const EmbedRequest& req, const CancelFlag& flag, Deadline deadline) override;
  EngineResult<RerankResult> rerank(const RerankRequest& req, const CancelFlag& flag, Deadline deadline) override;

  // What became of the generation contexts, for tests: each is made once,
  // serves at most one request and is freed with it.
  struct ContextCounts {
    std::uint64_t made = 0;                  // generation contexts created, ahead or on demand
    std::uint64_t last_served = 0;           // serial of the one the latest generation used (0: none yet)
    std::optional<std::uint64_t> waiting;    // serial of the one made ahead and not yet taken
    std::optional<std::string> waiting_for;  // its model
  };
  ContextCounts context_counts();
  // Called with the serial of each context made ahead, right after it was
  // made, with the registry lock held; tests hold the preparation there.
  void on_context_made_ahead(std::function<void(std::uint64_t)> hook);
  // Returns once every job queued on the decode thread so far has run.
  void settle();

 private:
  RegistryOps registry_ops(const std::string& model_id);
  bool is_resident(const std::string& model_id);
  EngineResult<> load_into_registry(const std::string& model_id, const std::filesystem::path& path,
                                    const StopView& stop);
  EngineResult<std::unique_lock<std::timed_mutex>> engine_lock_until_deadline(Deadline deadline);
  void refresh_resident();  // with the registry lock held
  // Makes the model resident through the gentle loader, then holds the
  // registry lock with the model looked up. A raised `flag` ends the wait for
  // the lock with ECANCELLED, so a cancelled request does not queue on; with
  // `until_deadline` the wait also ends at the deadline, with EDEADLINE.
  struct Held {
    std::unique_lock<std::timed_mutex> lock;
    llama_model* model;
    Clock::MonoTime start;
  };
  EngineResult<Held> resident_model(const std::string& model_id, LoadPurpose purpose, Deadline deadline,
                                    const CancelFlag* flag = nullptr, bool until_deadline = false);
  std::uint32_t layers_in_use(const llama_model* m) const;
  std::uint32_t effective_window(const llama_model* m) const;
  // Fails with the kind Cancelled (empty message) once `flag` is raised, or
  // Deadline (empty message) once the deadline passes, also in mid-evaluation.
  EngineResult<std::vector<float>> run_sequence(llama_model* m, const std::vector<llama::Token>& tokens,
                                                llama::Pooling pooling, const CancelFlag& flag, Deadline deadline);
  // A generation's prefill and token loop, on the decode thread while the
  // caller holds the registry lock.
  EngineResult<GenerateResult> evaluate_generation(const GenerateRequest& req, const std::string* grammar,
                                                   llama_model* model, llama::ContextPtr ctx,
                                                   const std::vector<llama::Token>& prompt, std::uint32_t n_prompt,
                                                   CancelFlag& flag, const DeltaSink& sink, Clock::MonoTime start,
                                                   FirstTokenTimes& times, Handoff& handoff);

  // The next request's context, made ahead: once a model is loaded, and
  // while a generation runs on the CPU (once its first delta is out) or else
  // after it. A fresh one, never one that served a request; at most one waits, for
  // the model used last, and an unload frees it with its model.
  struct ReadyContext {
    std::string model_id;
    const llama_model* model = nullptr;
    llama::ContextPtr ctx;
    std::uint64_t serial = 0;
  };
  // Queues the making of one for `model_id`; skipped when the registry is busy
  // (whoever holds it queues another when done).
  void prepare_context_for(const std::string& model_id);
  void make_context_ahead(const std::string& model_id);
  // With the registry lock held.
  void make_ready_context(const std::string& model_id, llama_model* model);
  // The waiting context when it was made for `model`, else a new one (with
  // the f16 retry); the registry lock is held. Sets `serial`.
  llama::ContextPtr generation_context(const std::string& model_id, llama_model* model, std::uint64_t& serial);

  EngineConfig config_;
  std::timed_mutex models_mu_;                        // the registry lock
  std::map<std::string, llama::ModelPtr> models_;     // guarded by models_mu_
  std::mutex resident_mu_;                            // the resident lock, taken after models_mu_
  std::vector<std::string> resident_;                 // guarded by resident_mu_
  std::uint32_t gpu_layers_;
  std::string backend_name_;
  Loader loader_;
  // After models_: freed before the model it belongs to. Guarded by models_mu_.
  std::optional<ReadyContext> ready_;
  std::uint64_t contexts_made_ = 0;  // guarded by models_mu_
  std::uint64_t last_served_ = 0;    // guarded by models_mu_
  std::function<void(std::uint64_t)> made_ahead_hook_;  // guarded by models_mu_
  DecodeThread decode_;  // last: stopped before everything it works on goes
};

}  // namespace quelvo::llm_sidecar
