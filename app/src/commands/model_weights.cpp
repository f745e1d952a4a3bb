/*
 * Runs the model downloads of the desktop app and answers the page's questions about them.
 * Initialisation places one shared state in the app; each command takes a copy whose pointers
 * still lead to the same status, cancel flag and wake signal. A start claims the run under the
 * status lock and hands the manifest to a detached thread, which fetches the models in order,
 * publishes after each one and asks for a registry restart at the end if something changed.
 * Downloads and reclaims exclude each other through the two flags in the status cell, so neither
 * may touch the folder without setting its flag first.
 */
#include "commands/model_weights.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>
#include <thread>

#include "commands/dispatcher.h"
#include "lib/app.h"
#include "lib/paths.h"
#include "lib/runtime.h"
#include "quelvo/base/log.h"
#include "quelvo/signed_payload/pinned_key.h"
#include "lib/threads.h"

namespace quelvo::app::commands {

namespace stdfs = std::filesystem;
using model_fetch::ModelManifest;

namespace {

constexpr std::string_view kTarget = kModelWeightsTarget;

// The returned span points into the key object, so the caller's hold must live as long as the span
// is used. A key placed in the app wins over the built-in one.
std::span<const std::uint8_t> pinned_key(App& app, std::shared_ptr<signed_payload::BundleVerificationKey>& hold) {
  hold = app.verification_key.get();
  if (hold) return *hold;
  return signed_payload::built_in_bundle_verification_key();
}

bool file_exists(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<stdfs::path> packaged_manifest_now() {
  stdfs::path p = paths::resource_dir() / "model-manifest.json";
  if (!file_exists(p)) return std::nullopt;
  return p;
}

// Uses the two paths fixed at initialisation. Callers see three outcomes: an error for a rejected
// manifest, an empty optional when there is none, and the parsed manifest.
Result<std::optional<ModelManifest>, std::string> read_manifest(App& app, const ModelWeightsState& s) {
  std::shared_ptr<signed_payload::BundleVerificationKey> hold;
  return model_fetch::parse_model_manifest(s.operator_manifest, s.packaged_manifest, pinned_key(app, hold),
                                           *app.clock);
}

records::ModelDownloadStatus fresh_status() { return records::ModelDownloadStatus{}; }

}  // namespace

Result<void, std::string> model_weights_init(App& app) {
  if (app.model_weights.filled()) return {};
  auto data = paths::resolve_data_dir();
  if (!data) return fail(data.error());
  ModelWeightsState s;
  s.models_dir = *data / "models";
  std::error_code ec;
  stdfs::create_directories(s.models_dir, ec);
  if (ec) return fail(fmt::format("create {}: {}", s.models_dir.string(), ec.message()));
  s.operator_manifest = *data / "model-manifest.json";
  s.packaged_manifest = packaged_manifest_now();
  // These copies serve the log lines below, as s is moved into the shared state before they are
  // written.
  const auto models_dir = s.models_dir;
  const auto packaged = s.packaged_manifest;
  const auto operator_file = s.operator_manifest;
  // Fill fails when another caller got in between the test at the top and here. That counts as
  // success, and the loser logs nothing because its state was dropped.
  if (!app.model_weights.fill(std::make_shared<ModelWeightsState>(std::move(s)))) return {};
  log::info(kTarget, "model weights initialised at {}", models_dir.string());
  if (packaged) {
    log::info(kTarget, "model manifest shipped in package: {}", packaged->string());
  } else {
    log::warn(kTarget, "no model manifest in package; only an operator-placed file at {} will work",
              operator_file.string());
  }
  return {};
}

// Hands out a copy, so the paths can be read without a lock, while a change to the status or the
// cancel flag through one copy is seen by all the others.
Result<ModelWeightsState, std::string> model_weights_state(App& app) {
  auto s = app.model_weights.get();
  if (!s) return fail(std::string(kNotInitialised));
  return *s;
}

// Doesn't need the initialised state, and it notices manifest files that appeared or went away
// since start-up, which the paths kept in the state may not.
Result<std::optional<ModelManifest>, std::string> load_model_manifest(App& app) {
  auto data = paths::resolve_data_dir();
  if (!data) return fail(fmt::format("app data dir: {}", data.error()));
  std::shared_ptr<signed_payload::BundleVerificationKey> hold;
  return model_fetch::parse_model_manifest(*data / "model-manifest.json", packaged_manifest_now(),
                                           pinned_key(app, hold), *app.clock);
}

records::ModelDownloadStatus model_download_status(const ModelWeightsState& state) {
  std::lock_guard lock(state.status->mu);
  return state.status->status;
}

// Both counts change under one lock, so a reader can't pair the bytes of one report with the total
// of another.
void record_download_progress(ModelStatusCell& cell, std::uint64_t present, std::uint64_t total) {
  std::lock_guard lock(cell.mu);
  cell.status.current_downloaded = present;
  cell.status.current_total = total;
}

// Takes the models one after the other and stops at the first failure; a cancel comes back from
// the download as an error and takes the same way out. Each exit clears running, without which
// later starts and reclaims would be refused. The app is held by reference and must outlive the
// run.
void model_download_worker(App& app, ModelWeightsState state, ModelManifest manifest) {
  model_fetch::ModelDownloader d = model_fetch::model_downloader_new(
      app.model_hub_override ? model_fetch::model_http_client(*app.model_hub_override) : model_fetch::model_hub_endpoint(),
      state.models_dir);
  d.clock = app.clock;
  d.wake = state.wake;
  auto publish = app.seams().publish_model_manifest;
  // The restart is handed to the runtime and doesn't run on this thread. The seam is captured by
  // value, since the worker may have returned before the task runs.
  auto restart = [&app, f = app.seams().model_registry_restart] { app.runtime().spawn([&app, f] { f(app); }); };
  bool changed = false;
  ModelStatusCell& cell = *state.status;
  for (const model_fetch::ModelEntry& e : manifest.models) {
    {
      // The counts are reset together with the name, so a poller doesn't see the last model's
      // bytes under the new model.
      std::lock_guard lock(cell.mu);
      cell.status.current_model = e.model_id;
      cell.status.current_downloaded = 0;
      cell.status.current_total = e.size_bytes;
    }
    auto cancel = state.cancel;
    auto r = model_fetch::model_download(
        d, e, [&cell](std::uint64_t a, std::uint64_t b) { record_download_progress(cell, a, b); },
        [cancel] { return cancel->load(); });
    if (r) {
      log::info(kTarget, "model {} installed at {}", e.model_id, r->string());
      {
        std::lock_guard lock(cell.mu);
        cell.status.completed.push_back(e.model_id);
      }
      // Publishing happens after each model, so finished ones are usable while later ones still
      // load. The answers are only gathered here: with five changed models there are five
      // publishes but one restart.
      if (publish(app)) changed = true;
      continue;
    }
    const auto& err = r.error();
    log::error(kTarget, "model {} failed ({}): {}", e.model_id, err.code(), err.text());
    {
      // The error and the end of the run are set under one lock, so whoever sees running false
      // also sees why. The byte counts stay as they were, showing how far the failed model got.
      std::lock_guard lock(cell.mu);
      cell.status.error = fmt::format("{}: {}", e.model_id, err.text());
      cell.status.error_code = std::string(err.code());
      cell.status.error_retryable = err.retryable();
      cell.status.running = false;
      cell.status.current_model.reset();
    }
    // Models installed before the failure may have changed the published list, so a failed run can
    // still need the restart.
    if (changed) restart();
    return;
  }
  {
    std::lock_guard lock(cell.mu);
    cell.status.running = false;
    cell.status.current_model.reset();
  }
  if (changed) restart();
}

// A rejected manifest doesn't fail the overview: its text goes into the answer and the folder's
// usage is still reported. With no manifest at all, both the error and the plan stay unset.
Result<records::ModelsOverview, std::string> models_overview(App& app) {
  auto s = QUELVO_TRY(model_weights_state(app));
  records::ModelsOverview o;
  auto m = read_manifest(app, s);
  if (!m) {
    log::warn(kTarget, "model manifest rejected: {}", m.error());
    o.manifest_error = m.error();
  } else if (*m) {
    o.manifest_present = true;
    o.plan = model_plan(s.models_dir, **m);
  }
  o.usage = model_usage(s.models_dir);
  o.bytes_on_disk = models_bytes_on_disk(s.models_dir);
  o.models_dir = s.models_dir.string();
  o.status = model_download_status(s);
  return o;
}

Result<void, std::string> models_download_start(App& app) {
  auto s = QUELVO_TRY(model_weights_state(app));
  constexpr std::string_view kRunning = "a model download is already running";
  constexpr std::string_view kReclaiming = "the models folder is being reclaimed; start the download after that";
  {
    // An early test that spares reading the manifest when the start would be refused anyway. The
    // lock is let go before that read, so status polls aren't held up by it.
    std::lock_guard lock(s.status->mu);
    if (s.status->status.running) return fail(std::string(kRunning));
    if (s.status->reclaiming) return fail(std::string(kReclaiming));
  }
  auto m = QUELVO_TRY(read_manifest(app, s));
  if (!m) return fail(std::string("no signed model manifest is present"));
  // A cancel from an earlier run leaves the flag set, and a new worker would stop on it at once,
  // so this has to come before the thread starts.
  s.cancel->store(false);
  s.wake->reset();
  {
    // Tested again: another start may have come in while the manifest was read.
    std::lock_guard lock(s.status->mu);
    if (s.status->status.running) return fail(std::string(kRunning));
    if (s.status->reclaiming) return fail(std::string(kReclaiming));
    s.status->status = fresh_status();
    // Claimed here and not in the worker, so a second start or a reclaim arriving before the
    // thread runs is already refused.
    s.status->status.running = true;
  }
  auto manifest = std::make_shared<ModelManifest>(std::move(*m));
  if (auto started = start_detached("model-download",
                                    [&app, s, manifest] { model_download_worker(app, s, std::move(*manifest)); });
      !started) {
    // No worker exists to clear the flag in this case, so it's taken back here; otherwise the run
    // would seem to go on until the app ends.
    std::lock_guard lock(s.status->mu);
    s.status->status.running = false;
    return fail(fmt::format("could not start the model download thread: {}", started.error()));
  }
  return {};
}

Result<records::ModelDownloadStatus, std::string> models_download_status(App& app) {
  auto s = QUELVO_TRY(model_weights_state(app));
  return model_download_status(s);
}

Result<void, std::string> models_download_cancel(App& app) {
  auto s = QUELVO_TRY(model_weights_state(app));
  // The flag is set before the wake-up so that a download roused from its wait finds it set. The
  // call doesn't wait for the worker: the status may say running for a while after this returns.
  s.cancel->store(true);
  s.wake->notify();
  return {};
}

Result<std::uint64_t, std::string> models_reclaim(App& app) {
  auto s = QUELVO_TRY(model_weights_state(app));
  {
    std::lock_guard lock(s.status->mu);
    if (s.status->status.running) return fail(std::string("stop the download before reclaiming disk"));
    s.status->reclaiming = true;
  }
  // The lock isn't held while files are deleted, so status polls still get answers; the reclaiming
  // flag is what keeps a new download out. It's cleared afterwards whether or not the deletion
  // worked.
  auto bytes = reclaim_dir(s.models_dir);
  {
    std::lock_guard lock(s.status->mu);
    s.status->reclaiming = false;
  }
  if (!bytes) return fail(bytes.error().text());
  log::info(kTarget, "reclaimed {} bytes of model weights", *bytes);
  // The restart follows only if publishing reports a change, so emptying a folder that offered
  // nothing leaves the session alone.
  if (app.seams().publish_model_manifest(app)) {
    app.seams().restart_after_session_change(app, "the model registry update", "model weights updated session.models");
  }
  return *bytes;
}

// Each handler refuses a context without an app before it touches one, using the same text as a
// state that was not yet initialised.
void bind_model_weights(Dispatcher& d) {
  (void)d.bind("models_overview", [](const CommandContext& c, const Args&) -> shell::Answer {
    if (!c.app) return shell::answer_error_text(std::string(kNotInitialised));
    auto r = models_overview(*c.app);
    if (!r) return shell::answer_error_text(r.error());
    return answer_written(records::write_models_overview(*r));
  });
  (void)d.bind("models_download_start", [](const CommandContext& c, const Args&) -> shell::Answer {
    if (!c.app) return shell::answer_error_text(std::string(kNotInitialised));
    auto r = models_download_start(*c.app);
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
  (void)d.bind("models_download_status", [](const CommandContext& c, const Args&) -> shell::Answer {
    if (!c.app) return shell::answer_error_text(std::string(kNotInitialised));
    auto r = models_download_status(*c.app);
    if (!r) return shell::answer_error_text(r.error());
    return answer_written(records::write_model_download_status(*r));
  });
  (void)d.bind("models_download_cancel", [](const CommandContext& c, const Args&) -> shell::Answer {
    if (!c.app) return shell::answer_error_text(std::string(kNotInitialised));
    auto r = models_download_cancel(*c.app);
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
  (void)d.bind("models_reclaim", [](const CommandContext& c, const Args&) -> shell::Answer {
    if (!c.app) return shell::answer_error_text(std::string(kNotInitialised));
    auto r = models_reclaim(*c.app);
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_json(json::Value::from_u64(*r));
  });
}

}  // namespace quelvo::app::commands
