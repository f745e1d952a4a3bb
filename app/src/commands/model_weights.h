#pragma once
// The language-model files the inference sidecar loads: where the models
// folder and the signed model manifest are, the one download run that may be
// going, the inventory of the folder, and the five model commands.
//
// Threads: the commands run on the runtime (overview, start and reclaim on
// its blocking pool); a download run runs on one detached thread of its own.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quelvo/base/clock.h"
#include "quelvo/base/result.h"
#include "quelvo/model_fetch/model_fetch.h"
#include "quelvo/records/models.h"

namespace quelvo::app {
class App;
class Dispatcher;
}  // namespace quelvo::app

namespace quelvo::app::commands {

// The download status behind the status lock, held only to set or copy.
struct ModelStatusCell {
  std::mutex mu;
  records::ModelDownloadStatus status;  // guarded by mu
  bool reclaiming = false;              // guarded by mu: a reclaim is emptying the folder
};

// Every copy shares the status, the cancel flag and the wake-up of a waiting download.
struct ModelWeightsState {
  std::filesystem::path models_dir;
  std::filesystem::path operator_manifest;
  std::optional<std::filesystem::path> packaged_manifest;
  std::shared_ptr<ModelStatusCell> status = std::make_shared<ModelStatusCell>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Signal> wake = std::make_shared<Signal>();
};

inline constexpr std::string_view kModelWeightsTarget = "quelvo_app_ui_lib::commands::model_weights";
inline constexpr std::string_view kNotInitialised = "model-weights state not initialised";

// Registers the state once; the error is the resolver's or the file system's text.
Result<void, std::string> model_weights_init(App& app);
Result<ModelWeightsState, std::string> model_weights_state(App& app);
// Both places resolved anew: the operator's file in the data folder, else the packaged one.
Result<std::optional<model_fetch::ModelManifest>, std::string> load_model_manifest(App& app);
records::ModelDownloadStatus model_download_status(const ModelWeightsState& state);
void record_download_progress(ModelStatusCell& cell, std::uint64_t present, std::uint64_t total);

// The body of a download thread.
void model_download_worker(App& app, ModelWeightsState state, model_fetch::ModelManifest manifest);

// The commands' bodies (answers as the page gets them; errors are texts).
Result<records::ModelsOverview, std::string> models_overview(App& app);
Result<void, std::string> models_download_start(App& app);
Result<records::ModelDownloadStatus, std::string> models_download_status(App& app);
Result<void, std::string> models_download_cancel(App& app);
Result<std::uint64_t, std::string> models_reclaim(App& app);

// ------------------------------------------------------------- inventory

records::DownloadPlan model_plan(const std::filesystem::path& models_dir, const model_fetch::ModelManifest& manifest);
std::uint64_t model_partial_len(const std::filesystem::path& models_dir, const model_fetch::ModelEntry& entry);
std::vector<records::ModelUsage> model_usage(const std::filesystem::path& models_dir);
std::uint64_t dir_size(const std::filesystem::path& dir);
std::uint64_t models_bytes_on_disk(const std::filesystem::path& models_dir);
// The bytes the folder held; it is left existing and empty.
Result<std::uint64_t, model_fetch::ModelFetchError> reclaim_dir(const std::filesystem::path& dir);

void bind_model_weights(Dispatcher& d);

}  // namespace quelvo::app::commands
