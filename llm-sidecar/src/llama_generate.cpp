// Generation: a fresh context per request, the sampler chain, chunked
// prefill and the token loop with cancel and UTF-8-safe streaming.
#include <cstdlib>
#include <limits>

#include "lines.h"
#include "llama_engine.h"
#include "quelvo/llm_sidecar/grammar.h"
#include "utf8.h"

namespace quelvo::llm_sidecar {

std::string decode_error_text(std::int32_t code) {
  if (code == 1) return "Decode Error 1: NoKvCacheSlot";
  if (code == -1) return "Decode Error -1: n_tokens == 0";
  return "Decode Error " + std::to_string(code) + ": unknown";
}

EngineResult<std::vector<llama::Token>> tokenize_text(const llama_model* m, const std::string& text, bool add_special,
                                                      const std::string& what) {
  if (const auto nul = text.find('\0'); nul != std::string::npos) {
    return fail(EngineError::infer(what + ": nul byte found in provided data at position: " + std::to_string(nul)));
  }
  auto tokens = llama::tokenize(m, text, add_special, true);
  if (!tokens) return fail(EngineError::infer(what + ": llama.cpp could not tokenise the text"));
  return std::move(*tokens);
}

namespace {

EngineResult<std::string> token_piece_bytes(const llama_model* m, llama::Token t) {
  char small[64];
  std::int32_t n = llama::token_to_piece(m, t, small, sizeof small);
  if (n >= 0) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(-static_cast<std::int64_t>(n)), '\0');
  n = llama::token_to_piece(m, t, big.data(), static_cast<std::int32_t>(big.size()));
  if (n < 0) return fail(EngineError::infer("detokenize: Insufficient Buffer Space " + std::to_string(n)));
  big.resize(static_cast<std::size_t>(n));
  return big;
}

llama::ContextSettings generation_context_params(std::uint32_t n_ctx, std::uint32_t n_ubatch, llama::KvType kv) {
  llama::ContextSettings s;
  s.n_ctx = n_ctx;
  s.n_batch = n_ubatch;
  s.n_ubatch = n_ubatch;
  s.kv = kv;
  return s;
}

EngineResult<llama::SamplerPtr> grammar_sampler(const llama_model* m, const std::string& grammar) {
  if (grammar.find('\0') != std::string::npos) {
    return fail(EngineError::schema("GBNF rejected: Grammar string or root contains null bytes"));
  }
  if (grammar.find("root") == std::string::npos) {
    return fail(EngineError::schema("GBNF rejected: Grammar root not found in grammar string"));
  }
  auto s = llama::grammar_sampler(m, grammar, "root");
  if (!s) return fail(EngineError::schema("GBNF rejected: Grammar call returned null"));
  return s;
}

std::uint64_t ms_since(Clock::MonoTime start) {
  const auto d = system_clock().monotonic() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

double ms_between(Clock::MonoTime from, Clock::MonoTime to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// Where a generation's first token spends its time, and each later token's
// evaluation against the rest of its round (sampling, text, the delta frame):
// one SIDECAR_TIMING line on standard error per generation, for the benchmark
// only, off unless QUELVO_SIDECAR_TIMINGS is set when the sidecar starts.
class FirstTokenTimes {
 public:
  FirstTokenTimes() : last_(now()) {}
  static bool wanted() {
    static const bool on = std::getenv("QUELVO_SIDECAR_TIMINGS") != nullptr;
    return on;
  }
  // The time since the previous mark, under `name`.
  void mark(const char* name) {
    if (!wanted()) return;
    const auto t = now();
    add(name, ms_between(last_, t));
    last_ = t;
  }
  // A token's round: sampling begins (ending the previous evaluation), then its evaluation.
  void token_begins() {
    if (!wanted()) return;
    round_ = now();
    close_decode(round_);
  }
  void token_decodes() {
    if (!wanted()) return;
    const auto t = now();
    other_ms_ += ms_between(round_, t);
    ++others_;
    decode_from_ = t;
  }
  void token_ends() {
    if (wanted()) close_decode(now());
  }
  void report() {
    if (!wanted()) return;
    if (decodes_ > 0) add("tok_decode_ms", decode_ms_ / static_cast<double>(decodes_));
    if (others_ > 0) add("tok_other_ms", other_ms_ / static_cast<double>(others_));
    diag("SIDECAR_TIMING" + text_);
  }

 private:
  static Clock::MonoTime now() { return system_clock().monotonic(); }
  void add(const char* name, double ms) {
    text_ += ' ';
    text_ += name;
    text_ += '=';
    text_ += std::to_string(ms);
  }
  void close_decode(Clock::MonoTime t) {
    if (!decode_from_) return;
    decode_ms_ += ms_between(*decode_from_, t);
    ++decodes_;
    decode_from_.reset();
  }
  Clock::MonoTime last_;
  std::string text_;
  Clock::MonoTime round_{};
  std::optional<Clock::MonoTime> decode_from_;
  double decode_ms_ = 0, other_ms_ = 0;
  std::uint64_t decodes_ = 0, others_ = 0;
};


llama::ContextPtr LlamaEngine::generation_context(const std::string& model_id, llama_model* model,
                                                  std::uint64_t& serial) {
  if (ready_ && ready_->model == model && ready_->model_id == model_id) {
    llama::ContextPtr ctx = std::move(ready_->ctx);
    serial = ready_->serial;
    ready_.reset();
    return ctx;
  }
  ready_.reset();  // made for another model: at most one waits
  llama::ContextPtr ctx =
      llama::new_context(model, generation_context_params(config_.n_ctx, config_.n_ubatch, llama::KvType::Q4_0));
  if (!ctx) {
    diag("SIDECAR_WARN q4_0 KV cache rejected (null reference from llama.cpp); retrying with f16 - expect roughly 4x "
         "the KV memory and a possible drop to CPU");
    ctx = llama::new_context(model, generation_context_params(config_.n_ctx, config_.n_ubatch, llama::KvType::F16));
  }
  if (ctx) serial = ++contexts_made_;
  return ctx;
}

// A generation on the decode thread and its caller, which waits for it and
// meanwhile hands each delta to the request's sink, so the decode thread goes
// on to the token's evaluation while the frame is written. Notified under the
// lock: the caller's locals outlive the last call.
class Handoff {
 public:
  // `direct`: no decode thread of its own, so deltas go to the sink at once.
  Handoff(const DeltaSink& sink, bool direct) : sink_(sink), direct_(direct) {}
  // On the decode thread.
  void delta(const std::string& text) {
    if (direct_) {
      sink_(text);
      return;
    }
    std::lock_guard lock(mu_);
    deltas_.push_back(text);
    changed_.notify_all();
  }
  void first_round_done() {
    std::lock_guard lock(mu_);
    phase_ = std::max(phase_, 1);
    changed_.notify_all();
  }
  template <class Store>
  void finish(Store&& store) {
    std::lock_guard lock(mu_);
    store();
    phase_ = 2;
    changed_.notify_all();
  }
  // On the caller. True once the first token's round is over (its delta
  // handed on) while the generation goes on; false when it already ended.
  bool wait_first_round() { return serve_until(1) == 1; }
  // Every delta handed on and the generation over.
  void wait_finished() { serve_until(2); }

 private:
  int serve_until(int phase) {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return phase_ >= phase || !deltas_.empty(); });
      while (!deltas_.empty()) {
        const std::string text = std::move(deltas_.front());
        deltas_.pop_front();
        lock.unlock();
        sink_(text);
        lock.lock();
      }
      if (phase_ >= phase) return phase_;
    }
  }
  const DeltaSink& sink_;
  const bool direct_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> deltas_;
  int phase_ = 0;  // 0 queued, 1 first token's round over, 2 ended
};

void LlamaEngine::prepare_context_for(const std::string& model_id) {
  decode_.post([this, model_id] { make_context_ahead(model_id); });
}

void LlamaEngine::make_context_ahead(const std::string& model_id) {
  if (config_.n_ubatch == 0) return;  // such a request is refused anyway
  // Never waited for: whoever holds the registry queues another when done,
  // and a request holding it may be queued behind this job.
  std::unique_lock lock(models_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const auto it = models_.find(model_id);
  if (it == models_.end()) return;
  make_ready_context(model_id, it->second.get());
}

void LlamaEngine::make_ready_context(const std::string& model_id, llama_model* model) {
  if (ready_ && ready_->model == model) return;
  ready_.reset();
  // Only the q4_0 cache: when it is refused, the request itself retries and says so.
  llama::ContextPtr ctx =
      llama::new_context(model, generation_context_params(config_.n_ctx, config_.n_ubatch, llama::KvType::Q4_0));
  if (!ctx) return;
  ready_ = ReadyContext{model_id, model, std::move(ctx), ++contexts_made_};
  if (made_ahead_hook_) made_ahead_hook_(ready_->serial);
}

LlamaEngine::ContextCounts LlamaEngine::context_counts() {
  std::lock_guard lock(models_mu_);
  ContextCounts c;
  c.made = contexts_made_;
  c.last_served = last_served_;
  if (ready_) {
    c.waiting = ready_->serial;
    c.waiting_for = ready_->model_id;
  }
  return c;
}

void LlamaEngine::on_context_made_ahead(std::function<void(std::uint64_t)> hook) {
  std::lock_guard lock(models_mu_);
  made_ahead_hook_ = std::move(hook);
}

void LlamaEngine::settle() {
  decode_.run([] {});
}

EngineResult<GenerateResult> LlamaEngine::generate(const GenerateRequest& req, CancelFlag& flag, const DeltaSink& sink,
                                                   Deadline deadline) {
  if (req.prompt.empty()) return fail(EngineError::invalid("prompt is empty"));
  if (req.max_tokens == 0) return fail(EngineError::invalid("max_tokens is 0"));
  // A zero micro-batch can evaluate nothing; refuse rather than spin.
  if (config_.n_ubatch == 0) {
    return fail(EngineError::invalid("n_ubatch is 0 — start the sidecar with --n-ubatch of at least 1"));
  }
  FirstTokenTimes times;
  auto grammar = choose_grammar(req);
  if (!grammar) return fail(std::move(grammar).error());
  times.mark("grammar_ms");

  auto held = resident_model(req.model_id, LoadPurpose::Generate, deadline, &flag);
  if (!held) return fail(std::move(held).error());
  llama_model* model = held->model;
  times.mark("model_ms");

  auto tokens = tokenize_text(model, req.prompt, true, "tokenize");
  if (!tokens) return fail(std::move(tokens).error());
  times.mark("tokenize_ms");
  const auto n_prompt =
      static_cast<std::uint32_t>(std::min<std::size_t>(tokens->size(), std::numeric_limits<std::uint32_t>::max()));
  if (static_cast<std::uint64_t>(n_prompt) + req.max_tokens > config_.n_ctx) {
    return fail(EngineError::invalid("prompt (" + std::to_string(n_prompt) + " tokens) + max_tokens (" +
                                     std::to_string(req.max_tokens) + ") exceeds the context window (" +
                                     std::to_string(config_.n_ctx) + ")"));
  }

  std::uint64_t serial = 0;
  llama::ContextPtr ctx = generation_context(req.model_id, model, serial);
  if (!ctx) return fail(EngineError::infer("context: null reference from llama.cpp"));
  last_served_ = serial;
  times.mark("context_ms");

  // The evaluation runs on the decode thread; this one writes its deltas.
  // Once the first token's is out, this thread, still holding the registry
  // lock, makes the next request's context between two deltas, so a request
  // that follows at once finds it ready. With layers on a GPU the next one is
  // made only after the evaluation, on the decode thread: no device
  // allocations while that device computes.
  Handoff handoff(sink, !decode_.runs_apart());
  std::optional<EngineResult<GenerateResult>> out;
  decode_.post([&] {
    auto r = evaluate_generation(req, grammar->has_value() ? &**grammar : nullptr, model, std::move(ctx), *tokens,
                                 n_prompt, flag, sink, held->start, times, handoff);
    handoff.finish([&] { out = std::move(r); });
  });
  const bool alongside = handoff.wait_first_round() && layers_in_use(model) == 0;
  if (alongside) make_ready_context(req.model_id, model);
  handoff.wait_finished();
  held->lock.unlock();
  if (!alongside) prepare_context_for(req.model_id);
  return std::move(*out);
}

EngineResult<GenerateResult> LlamaEngine::evaluate_generation(const GenerateRequest& req, const std::string* grammar,
                                                              llama_model* model, llama::ContextPtr ctx,
                                                              const std::vector<llama::Token>& prompt,
                                                              std::uint32_t n_prompt, CancelFlag& flag,
                                                              const DeltaSink& sink, Clock::MonoTime start,
                                                              FirstTokenTimes& times, Handoff& handoff) {
  // Sent once the first token's round is over, or when this ends before.
  struct FirstRound {
    Handoff& h;
    bool sent = false;
    void done() {
      if (!sent) h.first_round_done();
      sent = true;
    }
    ~FirstRound() { done(); }
  } first_round{handoff};

  std::vector<llama::SamplerPtr> parts;
  const bool has_grammar = grammar != nullptr;
  if (has_grammar) {
    auto g = grammar_sampler(model, *grammar);
    if (!g) return fail(std::move(g).error());
    parts.push_back(std::move(*g));
  }
  if (req.temperature > 0.0f) {
    parts.push_back(llama::temperature_sampler(req.temperature));
    parts.push_back(llama::distribution_sampler(req.seed.value_or(0)));
  } else {
    parts.push_back(llama::greedy_sampler());
  }
  const bool greedy_only = parts.size() == 1 && !has_grammar && !(req.temperature > 0.0f);
  llama::SamplerPtr chain = llama::sampler_chain(std::move(parts));
  times.mark("samplers_ms");

  const auto n_ubatch = static_cast<std::int32_t>(std::min<std::uint32_t>(config_.n_ubatch, 1u << 30));
  llama::Batch batch(n_ubatch);
  std::uint32_t pos = 0, generated = 0, decode_calls = 0;
  bool prefill_cancelled = false;
  for (std::size_t first = 0; first < prompt.size(); first += static_cast<std::size_t>(n_ubatch)) {
    if (flag.is_cancelled()) {
      prefill_cancelled = true;
      break;
    }
    batch.clear();
    const std::size_t last = std::min(prompt.size(), first + static_cast<std::size_t>(n_ubatch));
    for (std::size_t i = first; i < last; ++i) {
      batch.add(prompt[i], static_cast<std::int32_t>(pos), i + 1 == prompt.size());
      ++pos;
    }
    if (const auto rc = batch.decode(ctx.get()); rc != 0) {
      return fail(EngineError::infer("prefill decode: " + decode_error_text(rc)));
    }
    ++decode_calls;
  }

  times.mark("prefill_ms");

  Utf8Assembler pending;
  std::string text;
  std::string stop_reason;
  for (;;) {
    if (prefill_cancelled) {
      stop_reason = "cancelled";
      break;
    }
    if (generated >= req.max_tokens) {
      if (has_grammar) {
        return fail(EngineError::incomplete(
            "the constrained answer hit max_tokens (" + std::to_string(req.max_tokens) +
            ") before the grammar was satisfied, so it is a valid prefix and not a valid document — raise max_tokens "
            "or bound the schema"));
      }
      stop_reason = "max_tokens";
      break;
    }
    if (flag.is_cancelled()) {
      stop_reason = "cancelled";
      break;
    }
    times.token_begins();
    const llama::Token t =
        greedy_only ? llama::sample_greedy(chain.get(), ctx.get()) : llama::sample(chain.get(), ctx.get());
    if (llama::is_eog(model, t)) {
      stop_reason = "eog";
      break;
    }
    auto piece = token_piece_bytes(model, t);
    if (!piece) return fail(std::move(piece).error());
    const std::string fresh = pending.push(*piece);
    if (!fresh.empty()) {
      const bool first_text = text.empty();
      text += fresh;
      if (req.stream && sink) handoff.delta(fresh);
      if (first_text) times.mark("first_text_ms");
    }
    times.token_decodes();
    first_round.done();
    batch.clear();
    batch.add(t, static_cast<std::int32_t>(pos), true);
    if (const auto rc = batch.decode(ctx.get()); rc != 0) {
      return fail(EngineError::infer("decode: " + decode_error_text(rc)));
    }
    ++generated;
    ++pos;
    ++decode_calls;
  }
  times.token_ends();

  times.report();
  GenerateResult r;
  r.text = std::move(text);
  r.cancelled = stop_reason == "cancelled";
  r.stop_reason = stop_reason;
  r.prompt_tokens = n_prompt;
  r.generated_tokens = generated;
  r.decode_calls = decode_calls;
  r.total_ms = ms_since(start);
  if (r.cancelled) {
    if (auto since = flag.since_cancel()) {
      r.stopped_after_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(*since).count());
    }
  }
  r.backend = backend_name_;
  r.gpu_layers = layers_in_use(model);
  r.gpu_offload = r.gpu_layers != 0;
  r.n_ubatch = config_.n_ubatch;
  return r;
}

}  // namespace quelvo::llm_sidecar
