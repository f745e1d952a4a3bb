#pragma once
// What the web interface is told about local language models, and the model
// list that bundles are given. All keys are snake_case except `hfRepo`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/json.h"

namespace quelvo::records {

struct PlanItem {
  std::string model_id;
  std::string label;  // the model id when the entry has none
  std::string repo;
  std::uint64_t size_bytes = 0;
  bool installed = false;
  std::uint64_t resumable_bytes = 0;
};

struct DownloadPlan {
  std::vector<PlanItem> items;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_to_download = 0;
  std::uint64_t bytes_on_disk = 0;
};

// Sums the items: `total_bytes` of all, `bytes_to_download` of the ones not
// installed less what they can resume; both saturate instead of wrapping.
DownloadPlan make_download_plan(std::vector<PlanItem> items, std::uint64_t bytes_on_disk);

struct ModelUsage {
  std::string model_id;
  std::vector<std::string> revisions;
  std::uint64_t size_bytes = 0;
};

struct ModelDownloadStatus {
  bool running = false;
  std::optional<std::string> current_model;
  std::uint64_t current_downloaded = 0;
  std::uint64_t current_total = 0;
  std::vector<std::string> completed;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  bool error_retryable = false;
};

struct ModelsOverview {
  bool manifest_present = false;
  std::optional<std::string> manifest_error;
  std::optional<DownloadPlan> plan;
  std::vector<ModelUsage> usage;
  std::uint64_t bytes_on_disk = 0;
  std::string models_dir;  // path text; bytes that are not UTF-8 are replaced on writing
  ModelDownloadStatus status;
};

std::string write_model_download_status(const ModelDownloadStatus& s);
std::string write_download_plan(const DownloadPlan& p);
std::string write_models_overview(const ModelsOverview& o);

// One installed manifest entry as bundles are told about it.
struct BundleModel {
  std::string id;
  std::string filename;
  std::string hf_repo;
  std::string revision;
  std::uint64_t size_bytes = 0;
};

// "embed" for exactly "qwen3-embedding-06b", "rerank" for exactly
// "reranker", "generate" for every other id.
std::string_view model_capability(std::string_view model_id);

// The session's `models` value: an array of objects with the keys
// capability, filename, hfRepo, id, revision, size_bytes (a dynamic value, so
// in that order), in the given order.
json::Value bundle_model_list(const std::vector<BundleModel>& models);

// "id (capability)" per element joined by ", ", with "?" for an id or a
// capability that is missing or not a string: the log form of the list.
std::string describe_bundle_models(const json::Value& list);

}  // namespace quelvo::records
