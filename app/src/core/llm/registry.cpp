/*
 * Loads the signed model manifest, narrows it to the models that can be used here and stores the
 * list as a session extra. The return value tells the caller whether that extra changed, so a
 * missing or unusable manifest gives false and leaves the earlier extra in place.
 */
#include "core/llm/registry.h"

#include <quelvo/base/log.h>
#include <quelvo/records/models.h>

#include "commands/asset_sync/asset_sync.h"
#include "commands/bundle_session.h"
#include "lib/app.h"
#include "lib/paths.h"

namespace quelvo::app::core::llm {

bool publish_model_manifest(App& app) {
  auto manifest = commands::scheduling_seams(app).load_model_manifest(app);
  if (!manifest) {
    log::warn(kRegistryTarget, "[models] model manifest unusable ({}); bundles start without `models`",
              manifest.error());
    return false;
  }
  if (!*manifest) {
    log::warn(kRegistryTarget,
              "[models] no signed model manifest; bundles start without `models` (only the legacy `llm` tool, no "
              "embedder)");
    return false;
  }
  // Without a data folder there is no telling what is on disk: every entry.
  const bool folder = paths::resolve_data_dir().has_value();
  // With three manifest entries and one on disk, one is selected and the log shows 1/3; without a
  // data folder all three go in.
  std::vector<records::BundleModel> selected;
  for (const auto& m : **manifest)
    if (!folder || m.on_disk) selected.push_back(m.model);
  json::Value list = records::bundle_model_list(selected);
  const bool changed = commands::set_extra_if_changed(app, "models", list);
  log::info(kRegistryTarget, "[models] session registry ({}/{} on disk, changed={}): {}", selected.size(),
            (*manifest)->size(), changed, records::describe_bundle_models(list));
  return changed;
}

}  // namespace quelvo::app::core::llm
