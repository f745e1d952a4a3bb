#pragma once
// Language-model files for the inference sidecar: the signed model manifest
// that says which files a node may fetch, and their verified, resumable
// download from a model hub into the models folder.
//
// Models folder layout (shared with the inventory and the sidecar):
//   <models>/<model_id>/<revision>/<filename>                  installed
//   <models>/.incoming/<model_id>/<revision>/<filename>.part   partial

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/clock.h"
#include "quelvo/base/http.h"
#include "quelvo/base/result.h"
#include "quelvo/records/envelope.h"

namespace quelvo::model_fetch {

// ------------------------------------------------------------------ errors

struct ModelFetchError {
  enum class Kind {
    signature_expired,
    rate_limited,
    repository_gone,
    repository_gated,
    file_not_found,
    hash_mismatch,
    range_ignored,
    oversized,
    unexpected_status,
    transient,
    io,
    manifest,
    cancelled,
  };
  Kind kind = Kind::transient;
  // By kind: the repository, "{repo}@{revision}/{filename}", the detail, the
  // file-system text, the expected digest, or "where" of an unexpected status.
  std::string text_a;
  std::string text_b;           // hash_mismatch: the actual digest
  std::uint64_t number = 0;     // rate_limited: seconds; oversized: expected size
  std::uint16_t status = 0;     // unexpected_status

  std::string_view code() const;
  bool retryable() const;
  std::string text() const;

  static ModelFetchError signature_expired() { return {Kind::signature_expired, {}, {}, 0, 0}; }
  static ModelFetchError rate_limited(std::uint64_t secs) { return {Kind::rate_limited, {}, {}, secs, 0}; }
  static ModelFetchError repository_gone(std::string repo) { return {Kind::repository_gone, std::move(repo), {}, 0, 0}; }
  static ModelFetchError repository_gated(std::string repo) { return {Kind::repository_gated, std::move(repo), {}, 0, 0}; }
  static ModelFetchError file_not_found(std::string what) { return {Kind::file_not_found, std::move(what), {}, 0, 0}; }
  static ModelFetchError hash_mismatch(std::string expected, std::string actual) {
    return {Kind::hash_mismatch, std::move(expected), std::move(actual), 0, 0};
  }
  static ModelFetchError range_ignored() { return {Kind::range_ignored, {}, {}, 0, 0}; }
  static ModelFetchError oversized(std::uint64_t size) { return {Kind::oversized, {}, {}, size, 0}; }
  static ModelFetchError unexpected_status(std::uint16_t status, std::string where) {
    return {Kind::unexpected_status, std::move(where), {}, 0, status};
  }
  static ModelFetchError transient(std::string detail) { return {Kind::transient, std::move(detail), {}, 0, 0}; }
  static ModelFetchError io(std::string error) { return {Kind::io, std::move(error), {}, 0, 0}; }
  static ModelFetchError manifest(std::string detail) { return {Kind::manifest, std::move(detail), {}, 0, 0}; }
  static ModelFetchError cancelled() { return {Kind::cancelled, {}, {}, 0, 0}; }
};

// ---------------------------------------------------------------- manifest

struct ModelEntry {
  std::string model_id;
  std::string repo;
  std::string revision;
  std::string filename;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> label;
};

struct ModelManifest {
  std::uint32_t manifest_version = 0;
  std::vector<ModelEntry> models;
};

// Reads `primary` when it exists (links followed), else `fallback` when
// given; neither: no manifest. Once `primary` exists its failures are the
// answer. Errors are the texts the commands show ("manifest: ..." for the
// envelope's and the body's own failures).
Result<std::optional<ModelManifest>, std::string> parse_model_manifest(
    const std::filesystem::path& primary, const std::optional<std::filesystem::path>& fallback,
    std::span<const std::uint8_t> pinned_key, const Clock& clock = system_clock());

// Kind, signature (against a fresh in-memory replay log), payload hash, body,
// entries; the detail text of the first failure.
Result<ModelManifest, std::string> model_manifest_verify(const records::SignedEnvelope& envelope,
                                                         std::span<const std::uint8_t> pinned_key,
                                                         const Clock& clock = system_clock());
Result<void, std::string> validate_model_manifest(const ModelManifest& manifest);
// "unsafe {field}: {value}" for a value that cannot be one path component.
Result<void, std::string> check_path_part(std::string_view field, std::string_view value);

// ----------------------------------------------------------------- the hub

struct ModelHubClient {
  std::string base;  // origin, no trailing '/'
  http::Client agent;
};

// The built-in hub origin (the build setting QUELVO_MODEL_HUB).
ModelHubClient model_hub_client_new();
ModelHubClient model_http_client(std::string base);
// QUELVO_MODEL_ENDPOINT's mirror when it names one, else the built-in hub.
ModelHubClient model_hub_endpoint();
inline constexpr std::string_view kEndpointVar = "QUELVO_MODEL_ENDPOINT";

struct ResolvedFile {
  std::string url;
  std::optional<std::uint64_t> upstream_size;
};

Result<ResolvedFile, ModelFetchError> hub_resolve(const ModelHubClient& client, std::string_view repo,
                                                  std::string_view revision, std::string_view filename);
// The body from `offset` on; a redirect is no body.
Result<http::Stream, ModelFetchError> hub_fetch_range(const ModelHubClient& client, const std::string& url,
                                                      std::uint64_t offset);
// The wait a `ratelimit` header asks for: its "t=" part plus one second; 301 without one.
std::uint64_t ratelimit_reset_secs(std::optional<std::string_view> header);

// ------------------------------------------------------------- downloads

struct ModelDownloader {
  ModelHubClient client;
  std::filesystem::path models_dir;
  std::chrono::milliseconds initial_backoff{2'000};
  std::chrono::milliseconds backoff_cap{60'000};
  std::uint32_t max_attempts = 8;
  // Waits between attempts run on this clock; raising `wake` (a cancel) ends
  // a wait early.
  Clock* clock = &system_clock();
  std::shared_ptr<Signal> wake;
};

ModelDownloader model_downloader_new(ModelHubClient client, std::filesystem::path models_dir);

using Progress = std::function<void(std::uint64_t present, std::uint64_t total)>;
using CancelTest = std::function<bool()>;

Result<std::filesystem::path, ModelFetchError> model_download(const ModelDownloader& d, const ModelEntry& entry,
                                                              const Progress& progress, const CancelTest& cancelled);

// Whether to try again after `failure`: answers the failure when it is final,
// else waits as its kind asks (a cancel during the wait answers `cancelled`)
// and updates the counter and back-off.
Result<void, ModelFetchError> download_retry_step(const ModelDownloader& d, ModelFetchError failure,
                                                  std::uint32_t& attempt, std::chrono::milliseconds& backoff,
                                                  const CancelTest& cancelled = {});

std::filesystem::path model_path(const std::filesystem::path& models_dir, const ModelEntry& entry);
std::filesystem::path model_partial_path(const std::filesystem::path& models_dir, const ModelEntry& entry);
// Present (links followed), a regular file, of exactly `size_bytes`.
bool model_file_installed(const std::filesystem::path& models_dir, const ModelEntry& entry);
Result<std::filesystem::path, ModelFetchError> install_partial(const std::filesystem::path& models_dir,
                                                               const ModelEntry& entry);

}  // namespace quelvo::model_fetch
