/*
 * Turns the sidecar's own types into llama.cpp and ggml calls and hands the results back as owning
 * pointers, optionals and plain numbers. Back ends are registered first, then a model is loaded, a
 * context is made from it, and a Batch is filled and decoded; a sampler chain or the pooled
 * embedding then reads what that decode left in the context. A context keeps using its model, so
 * the model must outlive it. Failures the libraries report come back as false, null, nullopt or a
 * code.
 */
#include "llama_api.h"

#include <ggml-backend.h>
#include <llama.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace quelvo::llm_sidecar::llama {

namespace {
// llama.cpp chatters at info level on every load; the sidecar's standard error
// is read by the launcher, so only its warnings and errors go through.
void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}
// Called by each function here that may be the first to make the libraries log. The static's
// initialiser runs once even when threads arrive together.
void quiet_once() {
  static const bool done = [] {
    llama_log_set(quiet_log, nullptr);
    ggml_log_set(quiet_log, nullptr);
    return true;
  }();
  (void)done;
}
}  // namespace

bool load_backend(const std::string& path) {
  quiet_once();
  return ggml_backend_load(path.c_str()) != nullptr;
}

void load_all_backends_from(const std::string& dir) {
  quiet_once();
  ggml_backend_load_all_from_path(dir.c_str());
}

void backend_init() {
  quiet_once();
  llama_backend_init();
}

void backend_free() { llama_backend_free(); }

bool supports_gpu_offload() { return llama_supports_gpu_offload(); }

std::vector<RawDevice> list_devices() {
  std::vector<RawDevice> out;
  const size_t n = ggml_backend_dev_count();
  for (size_t i = 0; i < n; ++i) {
    ggml_backend_dev_t d = ggml_backend_dev_get(i);
    // An index without a device is skipped, so positions in the result may differ from ggml's.
    if (d == nullptr) continue;
    RawDevice r;
    if (const char* name = ggml_backend_dev_name(d)) r.name = name;
    if (const char* text = ggml_backend_dev_description(d)) r.description = text;
    r.type = static_cast<int>(ggml_backend_dev_type(d));
    // Starting at zero means a back end that fills in nothing reports 0 bytes.
    size_t free_b = 0, total_b = 0;
    ggml_backend_dev_memory(d, &free_b, &total_b);
    r.free_bytes = free_b;
    r.total_bytes = total_b;
    out.push_back(std::move(r));
  }
  return out;
}

void ModelDeleter::operator()(llama_model* m) const { llama_model_free(m); }

ModelPtr load_model(const std::string& path, std::int32_t n_gpu_layers) {
  llama_model_params p = llama_model_default_params();
  p.n_gpu_layers = n_gpu_layers;
  // A failed load gives a null ModelPtr, for which the deleter is not run.
  return ModelPtr(llama_model_load_from_file(path.c_str(), p));
}

std::int32_t model_n_layer(const llama_model* m) { return llama_model_n_layer(m); }
std::int32_t model_n_ctx_train(const llama_model* m) { return llama_model_n_ctx_train(m); }
std::int32_t model_n_embd_out(const llama_model* m) { return llama_model_n_embd_out(m); }
std::uint32_t model_n_cls_out(const llama_model* m) { return llama_model_n_cls_out(m); }

std::optional<std::vector<Token>> tokenize(const llama_model* m, const std::string& text, bool add_special,
                                           bool parse_special) {
  // Half the int32 range leaves room for the 8 spare slots, so both the length and the buffer size
  // fit llama.cpp's int32 arguments.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) return std::nullopt;
  const llama_vocab* v = llama_model_get_vocab(m);
  const auto len = static_cast<int32_t>(text.size());
  // First guess is one token per byte plus spares for special tokens: a 5-byte text gets 13 slots.
  std::vector<Token> out(text.size() + 8);
  int32_t n = llama_tokenize(v, text.data(), len, out.data(), static_cast<int32_t>(out.size()), add_special,
                             parse_special);
  // A negative answer is the needed count negated: -20 asks for 20 slots and a second call. The
  // int32 minimum has no positive counterpart, so it is refused before the negation.
  if (n < 0) {
    if (n == std::numeric_limits<int32_t>::min()) return std::nullopt;
    out.resize(static_cast<size_t>(-n));
    n = llama_tokenize(v, text.data(), len, out.data(), static_cast<int32_t>(out.size()), add_special,
                       parse_special);
    if (n < 0) return std::nullopt;
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

std::int32_t token_to_piece(const llama_model* m, Token t, char* buf, std::int32_t size) {
  return llama_token_to_piece(llama_model_get_vocab(m), t, buf, size, 0, false);
}

bool is_eog(const llama_model* m, Token t) { return llama_vocab_is_eog(llama_model_get_vocab(m), t); }

std::optional<Token> vocab_sep(const llama_model* m) {
  const Token t = llama_vocab_sep(llama_model_get_vocab(m));
  // llama.cpp marks a missing special token with a negative id.
  return t < 0 ? std::nullopt : std::optional<Token>(t);
}

std::optional<Token> vocab_eos(const llama_model* m) {
  const Token t = llama_vocab_eos(llama_model_get_vocab(m));
  return t < 0 ? std::nullopt : std::optional<Token>(t);
}

void ContextDeleter::operator()(llama_context* c) const { llama_free(c); }

ContextPtr new_context(llama_model* m, const ContextSettings& s) {
  llama_context_params p = llama_context_default_params();
  p.n_ctx = s.n_ctx;
  p.n_batch = s.n_batch;
  p.n_ubatch = s.n_ubatch;
  // KvType::Default matches neither branch and keeps llama.cpp's own cache types.
  if (s.kv == KvType::Q4_0) {
    p.type_k = GGML_TYPE_Q4_0;
    p.type_v = GGML_TYPE_Q4_0;
  } else if (s.kv == KvType::F16) {
    p.type_k = GGML_TYPE_F16;
    p.type_v = GGML_TYPE_F16;
  }
  p.embeddings = s.embeddings;
  // The cast works because Pooling's numbers equal those of llama_pooling_type; the two must stay
  // in step.
  p.pooling_type = static_cast<enum llama_pooling_type>(static_cast<int>(s.pooling));
  p.abort_callback = s.stop;
  // The context keeps this raw pointer, so the object behind it must live as long as decodes can
  // run.
  p.abort_callback_data = s.stop_data;
  return ContextPtr(llama_init_from_model(m, p));
}

Pooling context_pooling(const llama_context* c) { return static_cast<Pooling>(static_cast<int>(llama_pooling_type(c))); }

// Sequence 0 is the id Batch::add gives its tokens.
const float* embeddings_seq(llama_context* c) { return llama_get_embeddings_seq(c, 0); }

struct Batch::Impl {
  llama_batch b;
  // Kept beside the batch because llama_batch records how many tokens it holds, not how many it
  // has room for.
  int32_t capacity;
};

// The 0 asks for token ids rather than embedding input, the 1 for a single sequence id per token.
Batch::Batch(std::int32_t capacity) : impl_(new Impl{llama_batch_init(capacity, 0, 1), capacity}) {}
Batch::~Batch() { llama_batch_free(impl_->b); }
// Resetting the count is enough, since add rewrites every per-token array entry it uses.
void Batch::clear() { impl_->b.n_tokens = 0; }
std::int32_t Batch::size() const { return impl_->b.n_tokens; }

void Batch::add(Token t, std::int32_t pos, bool output) {
  llama_batch& b = impl_->b;
  // A full batch ignores the token instead of writing past its arrays; size() then stays
  // unchanged.
  if (b.n_tokens >= impl_->capacity) return;
  const int32_t i = b.n_tokens;
  b.token[i] = t;
  b.pos[i] = pos;
  b.n_seq_id[i] = 1;
  b.seq_id[i][0] = 0;
  b.logits[i] = output ? 1 : 0;
  b.n_tokens = i + 1;
}

std::int32_t Batch::decode(llama_context* c) { return llama_decode(c, impl_->b); }

void SamplerDeleter::operator()(llama_sampler* s) const { llama_sampler_free(s); }

// Null when llama.cpp cannot parse the grammar, so test the result before putting it in a chain.
SamplerPtr grammar_sampler(const llama_model* m, const std::string& grammar, const std::string& root) {
  return SamplerPtr(llama_sampler_init_grammar(llama_model_get_vocab(m), grammar.c_str(), root.c_str()));
}
SamplerPtr temperature_sampler(float t) { return SamplerPtr(llama_sampler_init_temp(t)); }
SamplerPtr distribution_sampler(std::uint32_t seed) { return SamplerPtr(llama_sampler_init_dist(seed)); }
SamplerPtr greedy_sampler() { return SamplerPtr(llama_sampler_init_greedy()); }

SamplerPtr sampler_chain(std::vector<SamplerPtr> parts) {
  SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  // release() hands each part to the chain, which frees it later; keeping the ownership here would
  // free it twice.
  for (auto& p : parts) llama_sampler_chain_add(chain.get(), p.release());
  return chain;
}

Token sample(llama_sampler* chain, llama_context* c) { return llama_sampler_sample(chain, c, -1); }

// Finds the largest value, then its first position, so ties go to the lowest index: {1, 3, 3}
// gives 1.
std::size_t first_largest(const float* values, std::size_t n) {
  if (n == 0 || std::isnan(values[0])) return 0;
  // The largest value first, in independent lanes the compiler can vector;
  // a NaN never replaces a number, so the lanes agree with one scan.
  constexpr std::size_t kLanes = 16;
  float lane[kLanes];
  // Each lane starts from values[0], known not to be NaN here, so a later NaN fails `>` and is
  // passed over.
  for (float& l : lane) l = values[0];
  std::size_t i = 0;
  // Whole blocks only: with n = 20 this handles 0 to 15 and the tail loop below takes 16 to 19.
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) lane[j] = values[i + j] > lane[j] ? values[i + j] : lane[j];
  }
  float best = lane[0];
  for (const float l : lane) best = l > best ? l : best;
  for (; i < n; ++i) best = values[i] > best ? values[i] : best;
  // Then its first place (-0 and +0 compare equal, as they do for `>`).
  for (std::size_t k = 0; k < n; ++k) {
    if (values[k] == best) return k;
  }
  return 0;
}

Token sample_greedy(llama_sampler* chain, llama_context* c) {
  const float* logits = llama_get_logits_ith(c, -1);
  const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(c)));
  // Without logits to scan, llama.cpp samples by itself, and that call also does the accept.
  if (logits == nullptr || n_vocab <= 0) return llama_sampler_sample(chain, c, -1);
  const auto t = static_cast<Token>(first_largest(logits, static_cast<std::size_t>(n_vocab)));
  // The scan bypasses the chain, so the accept that llama_sampler_sample would do is made here.
  llama_sampler_accept(chain, t);
  return t;
}

}  // namespace quelvo::llm_sidecar::llama
