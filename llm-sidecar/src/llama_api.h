#pragma once
// The only door to llama.cpp and ggml: every call the sidecar makes into them
// goes through this file and llama_api.cpp, so an upgrade of llama.cpp
// touches these two files and nothing else. Handles are owning and free
// themselves; nothing here throws.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct llama_model;
struct llama_context;
struct llama_sampler;

namespace quelvo::llm_sidecar::llama {

using Token = std::int32_t;

// ---- back ends and devices ------------------------------------------------
// Registers one back-end library; false when ggml refuses it.
bool load_backend(const std::string& path);
// Registers every back-end library found in `dir`.
void load_all_backends_from(const std::string& dir);
// llama_backend_init; also routes llama.cpp's own log to warnings only.
void backend_init();
void backend_free();
bool supports_gpu_offload();

struct RawDevice {
  std::optional<std::string> name;  // absent when ggml gives none
  std::string description;          // the driver's name for it, for a GPU
  int type = 0;                     // ggml's numeric device type
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};
std::vector<RawDevice> list_devices();

// ---- models -------------------------------------------------------------
struct ModelDeleter {
  void operator()(llama_model* m) const;
};
using ModelPtr = std::unique_ptr<llama_model, ModelDeleter>;

// Loads with llama.cpp's default model parameters except the GPU layer count.
ModelPtr load_model(const std::string& path, std::int32_t n_gpu_layers);
std::int32_t model_n_layer(const llama_model* m);
std::int32_t model_n_ctx_train(const llama_model* m);
std::int32_t model_n_embd_out(const llama_model* m);
std::uint32_t model_n_cls_out(const llama_model* m);

// Tokens of `text`; nullopt when llama.cpp refuses the text.
std::optional<std::vector<Token>> tokenize(const llama_model* m, const std::string& text, bool add_special,
                                           bool parse_special);
// llama_token_to_piece into `buf` (special tokens not rendered, no stripping);
// answers llama.cpp's length, negative when the buffer is too small.
std::int32_t token_to_piece(const llama_model* m, Token t, char* buf, std::int32_t size);
bool is_eog(const llama_model* m, Token t);
// Separator / end-of-sequence tokens; nullopt when the vocabulary has none.
std::optional<Token> vocab_sep(const llama_model* m);
std::optional<Token> vocab_eos(const llama_model* m);

// ---- contexts -----------------------------------------------------------
struct ContextDeleter {
  void operator()(llama_context* c) const;
};
using ContextPtr = std::unique_ptr<llama_context, ContextDeleter>;

enum class KvType { Default, Q4_0, F16 };
enum class Pooling : int { Unspecified = -1, None = 0, Mean = 1, Cls = 2, Last = 3, Rank = 4 };

struct ContextSettings {
  std::uint32_t n_ctx = 0;
  std::uint32_t n_batch = 0;
  std::uint32_t n_ubatch = 0;
  KvType kv = KvType::Default;
  bool embeddings = false;
  Pooling pooling = Pooling::Unspecified;
  // Asked between the steps of an evaluation; true ends it early (decode answers 2).
  bool (*stop)(void* data) = nullptr;
  void* stop_data = nullptr;
};
// llama.cpp's default context parameters with these values put in; null on failure.
ContextPtr new_context(llama_model* m, const ContextSettings& s);
Pooling context_pooling(const llama_context* c);
// Pooled embedding of sequence 0, or null.
const float* embeddings_seq(llama_context* c);

// A batch for one sequence, reused for every chunk.
class Batch {
 public:
  explicit Batch(std::int32_t capacity);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  void clear();
  void add(Token t, std::int32_t pos, bool output);
  std::int32_t size() const;
  // llama_decode's answer (0 on success).
  std::int32_t decode(llama_context* c);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- samplers -----------------------------------------------------------
struct SamplerDeleter {
  void operator()(llama_sampler* s) const;
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerDeleter>;

SamplerPtr grammar_sampler(const llama_model* m, const std::string& grammar, const std::string& root);
SamplerPtr temperature_sampler(float t);
SamplerPtr distribution_sampler(std::uint32_t seed);
SamplerPtr greedy_sampler();
// A chain with default parameters owning `parts` in order.
SamplerPtr sampler_chain(std::vector<SamplerPtr> parts);
// Samples from the output of the last evaluated token and advances the chain.
Token sample(llama_sampler* chain, llama_context* c);
// The same for a chain of the greedy sampler alone: the token llama.cpp's
// greedy sampler picks, found without copying the whole vocabulary into
// candidates first, then accepted by the chain.
Token sample_greedy(llama_sampler* chain, llama_context* c);
// The index llama.cpp's greedy sampler picks: the first of the largest
// values, comparing with `>` from the first on (so a NaN first wins, and
// other NaNs never do). 0 for an empty list.
std::size_t first_largest(const float* values, std::size_t n);

}  // namespace quelvo::llm_sidecar::llama
