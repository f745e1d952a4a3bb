/*
 * Gives engine errors their client text, keeps the cancel state of a request, and supplies the
 * engine that works without llama.cpp. That engine reports a status with no backend and refuses
 * each load, generate, embed and rerank with the same not-implemented error. Cancel state is split
 * between an atomic flag for cheap polling and a mutex-guarded instant for timing.
 */
#include "quelvo/llm_sidecar/engine.h"

namespace quelvo::llm_sidecar {

std::string EngineError::text() const {
  switch (kind) {
    case Kind::NotImplemented:
      return "ENOTIMPL: this sidecar was built without llama.cpp (rebuild with `--features llama`)";
    case Kind::Model: return "EMODEL: " + message;
    case Kind::Schema: return "ESCHEMA: " + message;
    case Kind::Infer: return "EINFER: " + message;
    case Kind::Incomplete: return "EINCOMPLETE: " + message;
    case Kind::Invalid: return "EINVAL: " + message;
    case Kind::Deadline: return "EDEADLINE: " + message;
    case Kind::Cancelled: return "ECANCELLED: " + message;
  }
  return "EINFER: " + message;
}

bool CancelFlag::request_cancel() {
  {
    std::lock_guard lock(mu_);
    // Only the first request sets the instant, so repeated cancels do not shorten the time that
    // since_cancel reports.
    if (!cancelled_at_) cancelled_at_ = std::chrono::steady_clock::now();
  }
  // Raised after the instant is stored, so a thread that sees the flag set also gets a value from
  // since_cancel.
  return cancelled_.exchange(true);
}

std::optional<std::chrono::nanoseconds> CancelFlag::since_cancel() const {
  std::lock_guard lock(mu_);
  if (!cancelled_at_) return std::nullopt;
  return std::chrono::steady_clock::now() - *cancelled_at_;
}

EngineResult<> NullEngine::load(const std::string&, Deadline) { return fail(EngineError::not_implemented()); }

SidecarStatus NullEngine::status() {
  SidecarStatus s;
  s.llama = false;
  s.backend = "none";
  return s;
}

EngineResult<GenerateResult> NullEngine::generate(const GenerateRequest&, CancelFlag&, const DeltaSink&, Deadline) {
  return fail(EngineError::not_implemented());
}
EngineResult<EmbedResult> NullEngine::embed(const EmbedRequest&, const CancelFlag&, Deadline) {
  return fail(EngineError::not_implemented());
}
EngineResult<RerankResult> NullEngine::rerank(const RerankRequest&, const CancelFlag&, Deadline) {
  return fail(EngineError::not_implemented());
}

}  // namespace quelvo::llm_sidecar
