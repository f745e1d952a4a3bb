#pragma once
// The real engine over llama.cpp. Its operations are spread over
// llama_engine.cpp (creation, back ends, status, the model registry),
// llama_generate.cpp and llama_embed.cpp.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "llama_api.h"
#include "quelvo/llm_sidecar/engine.h"
#include "quelvo/llm_sidecar/gentle.h"

namespace quelvo::llm_sidecar {

std::string decode_error_text(std::int32_t code);
// Tokens of `text` with special-token text parsed; `what` opens the error message.
EngineResult<std::vector<llama::Token>> tokenize_text(const llama_model* m, const std::string& text, bool add_special,
                                                      const std::string& what);

// Query, separator, document, both cut to fit `window` tokens.
std::vector<llama::Token> rerank_pair_tokens(const std::vector<llama::Token>& q, llama::Token sep,
                                             std::optional<llama::Token> eos, const std::vector<llama::Token>& d,
                                             std::uint32_t window);

// Loads the back ends, initialises llama.cpp, lists the devices and chooses
// the offload. Fails only when llama.cpp cannot be initialised.
EngineResult<std::shared_ptr<Engine>> new_llama_engine(const EngineConfig& config);

class LlamaEngine final : public Engine {
 public:
  // `tuning` is the fixed one except in tests.
  LlamaEngine(EngineConfig config, std::uint32_t gpu_layers, std::string backend_name, Tuning tuning = {});

  std::string fmt() const override;
  EngineResult<> load(const std::string& model_id, Deadline deadline) override;
  EngineResult<> unload(const std::optional<std::string>& model_id) override;
  void cancel() override;
  SidecarStatus status() override;
  EngineResult<GenerateResult> generate(const GenerateRequest& req, CancelFlag& flag, const DeltaSink& sink,
                                        Deadline deadline) override;
  EngineResult<EmbedResult> embed(const EmbedRequest& req, Deadline deadline) override;
  EngineResult<RerankResult> rerank(const RerankRequest& req, Deadline deadline) override;

 private:
  RegistryOps registry_ops(const std::string& model_id);
  bool is_resident(const std::string& model_id);
  EngineResult<> load_into_registry(const std::string& model_id, const std::filesystem::path& path,
                                    const StopView& stop);
  EngineResult<std::unique_lock<std::timed_mutex>> engine_lock_until_deadline(Deadline deadline);
  void refresh_resident();  // with the registry lock held
  // Makes the model resident through the gentle loader, then holds the
  // registry lock with the model looked up. A raised `flag` ends the wait for
  // the lock with ECANCELLED, so a cancelled request does not queue on.
  struct Held {
    std::unique_lock<std::timed_mutex> lock;
    llama_model* model;
    Clock::MonoTime start;
  };
  EngineResult<Held> resident_model(const std::string& model_id, LoadPurpose purpose, Deadline deadline,
                                    const CancelFlag* flag = nullptr);
  std::uint32_t layers_in_use(const llama_model* m) const;
  std::uint32_t effective_window(const llama_model* m) const;
  EngineResult<std::vector<float>> run_sequence(llama_model* m, const std::vector<llama::Token>& tokens,
                                                llama::Pooling pooling);

  EngineConfig config_;
  std::timed_mutex models_mu_;                        // the registry lock
  std::map<std::string, llama::ModelPtr> models_;     // guarded by models_mu_
  std::mutex resident_mu_;                            // the resident lock, taken after models_mu_
  std::vector<std::string> resident_;                 // guarded by resident_mu_
  std::uint32_t gpu_layers_;
  std::string backend_name_;
  Loader loader_;
};

}  // namespace quelvo::llm_sidecar
