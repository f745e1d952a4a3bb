// Embedding and reranking: one sequence per fresh embeddings context, pooled.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "llama_engine.h"

namespace quelvo::llm_sidecar {

namespace {

std::uint64_t ms_since(Clock::MonoTime start) {
  // The monotonic clock keeps wall-clock changes out of the figure; the cast drops fractions, so
  // 1.9 ms gives 1.
  const auto d = system_clock().monotonic() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// IEEE 754 total order as a signed integer key.
std::int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  // Negative floats grow as raw integers when their magnitude grows, so all bits but the sign are
  // flipped to reverse them. -0.0 becomes -1, just below +0.0 at 0, and -1.0 becomes -1065353217.
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

}  // namespace

// Builds query, separator, document in at most `window` tokens. With a window of 8, a 6-token
// query and a 10-token document give 4 + 1 + 3.
std::vector<llama::Token> rerank_pair_tokens(const std::vector<llama::Token>& q, llama::Token sep,
                                             std::optional<llama::Token> eos, const std::vector<llama::Token>& d,
                                             std::uint32_t window) {
  const std::size_t w = window, lq = q.size(), ld = d.size();
  if (w == 0) return {};
  // One slot has no room for a separator, so just the query's first token is kept.
  if (w == 1) return q.empty() ? std::vector<llama::Token>{} : std::vector<llama::Token>{q.front()};
  std::vector<llama::Token> out;
  if (lq + ld + 1 <= w) {
    out = q;
    out.push_back(sep);
    out.insert(out.end(), d.begin(), d.end());
    return out;
  }
  const std::size_t budget = std::min(w / 2, w - 1);
  const std::size_t k = std::min(budget, lq);
  // The document gets what the query leaves: in a window of 8, a 2-token query lets it use 5. A
  // short document does not give its spare room back to the query.
  const std::size_t m = std::min(w - 1 - k, ld);
  // A cut query that ended in EOS keeps that ending by giving up one more token: a b c d e EOS cut
  // to 4 becomes a b c EOS. With k below 2, nothing but the EOS would remain.
  if (budget < lq && k >= 2 && eos && q.back() == *eos) {
    out.assign(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(k - 1));
    out.push_back(*eos);
  } else {
    out.assign(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(k));
  }
  out.push_back(sep);
  out.insert(out.end(), d.begin(), d.begin() + static_cast<std::ptrdiff_t>(m));
  return out;
}

namespace {

// What ends an evaluation early; asked by llama.cpp between its steps.
struct Stop {
  // Held by reference, so the caller's flag must outlive the evaluation.
  const CancelFlag& flag;
  Deadline deadline;
  // The reason, or nullopt while the work may go on.
  std::optional<EngineError::Kind> reason() const {
    // Cancellation is tested first and wins when the deadline has passed as well.
    if (flag.is_cancelled()) return EngineError::Kind::Cancelled;
    if (std::chrono::steady_clock::now() >= deadline) return EngineError::Kind::Deadline;
    return std::nullopt;
  }
  // A static function because llama.cpp takes a plain function pointer; `self` is the Stop given
  // as stop_data.
  static bool asked(void* self) { return static_cast<const Stop*>(self)->reason().has_value(); }
};

// The empty message is the mark is_stop looks for; embed and rerank replace it with their own
// wording.
EngineError stopped(EngineError::Kind kind) { return EngineError{kind, {}}; }

// One sequence through a context of its own, pooled.
EngineResult<std::vector<float>> evaluate_sequence(llama_model* m, const std::vector<llama::Token>& tokens,
                                                   llama::Pooling pooling, Stop& stop) {
  // Asked before anything is built, so work already cancelled or late costs no context.
  if (auto why = stop.reason()) return fail(stopped(*why));
  // At least 1, because llama.cpp reads an n_ctx of 0 as the model's own context size.
  const auto n = static_cast<std::uint32_t>(std::max<std::size_t>(tokens.size(), 1));
  llama::ContextSettings s;
  // All three sizes equal the token count, so the whole sequence is evaluated in one piece.
  s.n_ctx = s.n_batch = s.n_ubatch = n;
  s.embeddings = true;
  s.pooling = pooling;
  s.stop = &Stop::asked;
  s.stop_data = &stop;
  llama::ContextPtr ctx = llama::new_context(m, s);
  if (!ctx) return fail(EngineError::infer("embedding context: null reference from llama.cpp"));
  llama::Batch batch(static_cast<std::int32_t>(n));
  for (std::size_t i = 0; i < tokens.size(); ++i) batch.add(tokens[i], static_cast<std::int32_t>(i), true);
  if (const auto rc = batch.decode(ctx.get()); rc != 0) {
    // An aborted decode also answers nonzero, so the stop is asked again before the code is
    // reported as a failure.
    if (auto why = stop.reason()) return fail(stopped(*why));
    return fail(EngineError::infer("decode: " + decode_error_text(rc)));
  }
  const float* pooled = llama::embeddings_seq(ctx.get());
  if (pooled == nullptr) {
    // embed searches this message for LLAMA_POOLING_TYPE_NONE to decide on its second attempt;
    // keep that text in both places.
    return fail(EngineError::infer(
        "embeddings: Can't use sequence embeddings with a model supporting only LLAMA_POOLING_TYPE_NONE"));
  }
  // A ranking context yields one value per classifier output, others a full embedding. Reading the
  // wrong length could run past the pooled data.
  const std::size_t len = llama::context_pooling(ctx.get()) == llama::Pooling::Rank
                              ? llama::model_n_cls_out(m)
                              : static_cast<std::size_t>(std::max(0, llama::model_n_embd_out(m)));
  // Copied out because the pooled values belong to ctx, which is freed on return.
  return std::vector<float>(pooled, pooled + len);
}

bool is_stop(const EngineError& e) {
  return e.message.empty() && (e.kind == EngineError::Kind::Cancelled || e.kind == EngineError::Kind::Deadline);
}

EngineError embed_stopped(EngineError::Kind kind) {
  if (kind == EngineError::Kind::Cancelled) {
    return EngineError::cancelled("the embedding was cancelled; nothing was embedded");
  }
  return EngineError::deadline("the embedding ran past the caller's deadline; nothing was embedded");
}

// `scored` is the index of the document being evaluated, hence the number finished: a stop at
// index 2 of 5 reads "after 2 of 5 documents".
EngineError rerank_stopped(EngineError::Kind kind, std::size_t scored, std::size_t total) {
  const std::string progress =
      " after " + std::to_string(scored) + " of " + std::to_string(total) + " documents; no scores are answered";
  if (kind == EngineError::Kind::Cancelled) return EngineError::cancelled("the rerank was cancelled" + progress);
  return EngineError::deadline("the rerank ran past the caller's deadline" + progress);
}

}  // namespace

EngineResult<std::vector<float>> LlamaEngine::run_sequence(llama_model* m, const std::vector<llama::Token>& tokens,
                                                           llama::Pooling pooling, const CancelFlag& flag,
                                                           Deadline deadline) {
  // Empty until the lambda fills it; the dereference below relies on decode_.run having run the
  // lambda by the time it returns.
  std::optional<EngineResult<std::vector<float>>> out;
  Stop stop{flag, deadline};
  decode_.run([&] { out = evaluate_sequence(m, tokens, pooling, stop); });
  return std::move(*out);
}

EngineResult<EmbedResult> LlamaEngine::embed(const EmbedRequest& req, const CancelFlag& flag, Deadline deadline) {
  if (req.text.empty()) return fail(EngineError::invalid("text is empty"));
  auto held = resident_model(req.model_id, LoadPurpose::Embed, deadline, &flag, true);
  if (!held) return fail(std::move(held).error());
  llama_model* model = held->model;
  auto tokens = tokenize_text(model, req.text, true, "tokenize");
  if (!tokens) return fail(std::move(tokens).error());
  // Tokens past the window are cut from the end: 600 tokens in a window of 512 keep the first 512.
  tokens->resize(std::min<std::size_t>(tokens->size(), effective_window(model)));

  auto vec = run_sequence(model, *tokens, llama::Pooling::Unspecified, flag, deadline);
  // The first attempt leaves pooling to the model. If it has none, the sequence is evaluated again
  // in a new context, taking the last token's embedding.
  if (!vec && vec.error().kind == EngineError::Kind::Infer &&
      vec.error().message.find("LLAMA_POOLING_TYPE_NONE") != std::string::npos) {
    vec = run_sequence(model, *tokens, llama::Pooling::Last, flag, deadline);
  }
  if (!vec && is_stop(vec.error())) return fail(embed_stopped(vec.error().kind));
  if (!vec) return fail(std::move(vec).error());
  if (vec->empty()) return fail(EngineError::infer("the model returned an empty embedding"));
  float sum = 0.0f;
  for (float x : *vec) sum += x * x;
  // Scales to unit length: {3, 4} has sum 25 and becomes {0.6, 0.8}. A zero vector is left alone,
  // which avoids dividing by zero.
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& x : *vec) x /= norm;
  }
  EmbedResult r;
  r.dimensions =
      static_cast<std::uint32_t>(std::min<std::size_t>(vec->size(), std::numeric_limits<std::uint32_t>::max()));
  r.vector = std::move(*vec);
  // Counted after the cut to the window, so it is what was evaluated, not the length of the text.
  r.prompt_tokens = static_cast<std::uint32_t>(tokens->size());
  r.backend = backend_name_;
  r.gpu_layers = layers_in_use(model);
  r.gpu_offload = r.gpu_layers != 0;
  r.total_ms = ms_since(held->start);
  return r;
}

EngineResult<RerankResult> LlamaEngine::rerank(const RerankRequest& req, const CancelFlag& flag, Deadline deadline) {
  if (req.query.empty()) return fail(EngineError::invalid("query is empty"));
  if (req.documents.empty()) return fail(EngineError::invalid("documents is empty"));
  auto held = resident_model(req.model_id, LoadPurpose::Rerank, deadline, &flag, true);
  if (!held) return fail(std::move(held).error());
  llama_model* model = held->model;
  const auto eos = llama::vocab_eos(model);
  // A vocabulary without a separator uses its end-of-sequence token between query and document.
  const auto sep = llama::vocab_sep(model).has_value() ? llama::vocab_sep(model) : eos;
  if (!sep) return fail(EngineError::infer(req.model_id + " has neither a SEP nor an EOS token for rerank pairing"));
  const std::uint32_t window = effective_window(model);
  // Tokenized once and reused for every document.
  auto query = tokenize_text(model, req.query, true, "tokenize query");
  if (!query) return fail(std::move(query).error());

  std::vector<RerankScore> scores;
  for (std::size_t i = 0; i < req.documents.size(); ++i) {
    const std::string& doc = req.documents[i];
    // Found while looping, so an empty document fails the whole request even after earlier ones
    // were scored.
    if (doc.empty()) return fail(EngineError::invalid("document " + std::to_string(i) + " is empty"));
    auto dt = tokenize_text(model, doc, false, "tokenize document " + std::to_string(i));
    if (!dt) return fail(std::move(dt).error());
    auto vec =
        run_sequence(model, rerank_pair_tokens(*query, *sep, eos, *dt, window), llama::Pooling::Rank, flag, deadline);
    if (!vec && is_stop(vec.error())) return fail(rerank_stopped(vec.error().kind, i, req.documents.size()));
    if (!vec) return fail(std::move(vec).error());
    // Empty when the model reports zero classifier outputs.
    if (vec->empty()) {
      return fail(EngineError::infer(req.model_id +
                                     " produced no rank score; it is an embedding or generation model rather than a "
                                     "reranker"));
    }
    // The index is the position in the request, letting the caller match scores to documents after
    // the sort.
    scores.push_back(RerankScore{
        static_cast<std::uint32_t>(std::min<std::size_t>(i, std::numeric_limits<std::uint32_t>::max())),
        vec->front()});
  }
  // Highest score first, equal scores in request order: 0.2, 0.9, 0.2 gives documents 1, 0, 2.
  // Integer keys give even NaN a fixed place, where comparing floats with `>` would break the
  // ordering the sort requires.
  std::stable_sort(scores.begin(), scores.end(), [](const RerankScore& a, const RerankScore& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  // Applied after scoring, so a small top_n shortens the answer but not the work; 0 gives an empty
  // list.
  if (req.top_n && *req.top_n < scores.size()) scores.resize(*req.top_n);
  RerankResult r;
  r.scores = std::move(scores);
  r.backend = backend_name_;
  r.gpu_layers = layers_in_use(model);
  r.gpu_offload = r.gpu_layers != 0;
  r.total_ms = ms_since(held->start);
  return r;
}

}  // namespace quelvo::llm_sidecar
