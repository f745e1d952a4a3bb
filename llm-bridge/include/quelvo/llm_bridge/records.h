#pragma once
// The records of the inference line protocol: what a client asks (Envelope
// with one Op), the frames the sidecar answers with, and the result shapes.
// Shared by the sidecar, its client and the bundle host.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quelvo/base/json.h"

namespace quelvo::llm_bridge {

struct GenerateRequest {
  std::string request_id;
  std::string model_id;
  std::string prompt;
  std::optional<std::string> grammar;
  // A JSON Schema as read from the request; null pointer when absent or null.
  std::shared_ptr<const json::Value> schema;
  std::uint32_t max_tokens = 0;
  bool stream = false;
  float temperature = 0.0f;
  std::optional<std::uint32_t> seed;
};

struct EmbedRequest {
  std::string request_id;
  std::string model_id;
  std::string text;
};

struct RerankRequest {
  std::string request_id;
  std::string model_id;
  std::string query;
  std::vector<std::string> documents;
  std::optional<std::uint32_t> top_n;
};

namespace op {
struct Cancel {
  std::string request_id;
};
struct Load {
  std::string model_id;
};
struct Unload {
  std::optional<std::string> model_id;
};
struct Status {};
}  // namespace op

using Op = std::variant<GenerateRequest, op::Cancel, op::Load, op::Unload, op::Status, EmbedRequest, RerankRequest>;

struct Envelope {
  std::string token;
  Op op;
};

struct GenerateResult {
  std::string text;
  bool cancelled = false;
  std::string stop_reason;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t generated_tokens = 0;
  std::uint32_t decode_calls = 0;
  std::uint64_t total_ms = 0;
  std::optional<std::uint64_t> stopped_after_us;
  std::string backend;
  bool gpu_offload = false;
  std::uint32_t gpu_layers = 0;
  std::uint32_t n_ubatch = 0;
};

struct EmbedResult {
  std::vector<float> vector;
  std::uint32_t dimensions = 0;
  std::uint32_t prompt_tokens = 0;
  std::string backend;
  bool gpu_offload = false;
  std::uint32_t gpu_layers = 0;
  std::uint64_t total_ms = 0;
};

struct RerankScore {
  std::uint32_t index = 0;
  float score = 0.0f;
};

struct RerankResult {
  std::vector<RerankScore> scores;
  std::string backend;
  bool gpu_offload = false;
  std::uint32_t gpu_layers = 0;
  std::uint64_t total_ms = 0;
};

struct DeviceInfo {
  std::string name;
  std::string type;  // "cpu", "gpu", "igpu", "accel" or "other"
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// What `status` answers. The null engine fills only `llama`, `backend`,
// `devices` and `resident`; the members it leaves absent are left out of the
// JSON object too.
struct SidecarStatus {
  bool llama = false;
  std::string backend;
  std::optional<bool> gpu_offload;
  // Outer optional: member present; inner: the number, or null.
  std::optional<std::optional<std::uint32_t>> gpu_layers;
  std::optional<std::uint32_t> n_ubatch;
  std::optional<std::uint32_t> n_ctx;
  std::vector<DeviceInfo> devices;
  std::vector<std::string> resident;
};

struct DeltaFrame {
  std::string text;
};
struct ResultFrame {
  json::Value value;
};
struct ErrorFrame {
  std::string error;
};
using Frame = std::variant<DeltaFrame, ResultFrame, ErrorFrame>;

}  // namespace quelvo::llm_bridge
