#pragma once
// The engine contract: the request server turns every operation into one call
// of Engine and never touches llama.cpp itself. Failures are EngineError
// values whose text is exactly what a client sees in an error frame.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/result.h"
#include "quelvo/llm_sidecar/records.h"

namespace quelvo::llm_sidecar {

// An absolute instant on the monotonic clock by which a request must be answered.
using Deadline = std::chrono::steady_clock::time_point;

struct EngineError {
  enum class Kind { NotImplemented, Model, Schema, Infer, Incomplete, Invalid, Deadline, Cancelled };
  Kind kind = Kind::Infer;
  std::string message;

  // The one text form: the kind's prefix and the message, or the fixed
  // NotImplemented text.
  std::string text() const;

  static EngineError not_implemented() { return {Kind::NotImplemented, {}}; }
  static EngineError model(std::string m) { return {Kind::Model, std::move(m)}; }
  static EngineError schema(std::string m) { return {Kind::Schema, std::move(m)}; }
  static EngineError infer(std::string m) { return {Kind::Infer, std::move(m)}; }
  static EngineError incomplete(std::string m) { return {Kind::Incomplete, std::move(m)}; }
  static EngineError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
  static EngineError deadline(std::string m) { return {Kind::Deadline, std::move(m)}; }
  static EngineError cancelled(std::string m) { return {Kind::Cancelled, std::move(m)}; }

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

template <class T = void>
using EngineResult = Result<T, EngineError>;

// One per generate, embed or rerank request, shared by the server's in-flight registry and the
// running generation.
class CancelFlag {
 public:
  // Records the first cancel instant, then raises the flag; answers whether it
  // was already raised.
  bool request_cancel();
  bool is_cancelled() const { return cancelled_.load(); }
  // Time since the first cancel request, if there was one.
  std::optional<std::chrono::nanoseconds> since_cancel() const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> cancelled_at_;  // guarded by mu_
};

// Receives each non-empty piece of streamed text; reports nothing back.
using DeltaSink = std::function<void(std::string_view)>;

struct EngineConfig {
  std::filesystem::path models_root;
  std::uint32_t n_ctx = 12288;
  std::uint32_t n_ubatch = 128;
  std::optional<std::uint32_t> gpu_layers;  // absent: auto
};

// Called from up to 32 connection threads at once; implementations lock for
// themselves.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string fmt() const = 0;
  virtual EngineResult<> load(const std::string& model_id, Deadline deadline) = 0;
  virtual EngineResult<> unload(const std::optional<std::string>& model_id) = 0;
  virtual void cancel() = 0;
  virtual SidecarStatus status() = 0;
  virtual EngineResult<GenerateResult> generate(const GenerateRequest& req, CancelFlag& flag, const DeltaSink& sink,
                                                Deadline deadline) = 0;
  // Embed and rerank stop early, with ECANCELLED or EDEADLINE, once `flag` is
  // raised or the deadline passes.
  virtual EngineResult<EmbedResult> embed(const EmbedRequest& req, const CancelFlag& flag, Deadline deadline) = 0;
  virtual EngineResult<RerankResult> rerank(const RerankRequest& req, const CancelFlag& flag, Deadline deadline) = 0;
};

// Stands in when llama.cpp cannot be used: answers every request well-formed.
class NullEngine final : public Engine {
 public:
  std::string fmt() const override { return "NullEngine"; }
  EngineResult<> load(const std::string&, Deadline) override;
  EngineResult<> unload(const std::optional<std::string>&) override { return {}; }
  void cancel() override {}
  SidecarStatus status() override;
  EngineResult<GenerateResult> generate(const GenerateRequest&, CancelFlag&, const DeltaSink&, Deadline) override;
  EngineResult<EmbedResult> embed(const EmbedRequest&, const CancelFlag&, Deadline) override;
  EngineResult<RerankResult> rerank(const RerankRequest&, const CancelFlag&, Deadline) override;
};

}  // namespace quelvo::llm_sidecar
