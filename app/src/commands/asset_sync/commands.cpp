/*
 * Answers the asset commands by calling the install, removal and sweep functions and turning their
 * results into shell answers. A handler finds the application in its command context, so nothing
 * is kept between calls. Failures become error text; lists, outcomes and flags become JSON. The
 * handlers that read the record themselves fail with its error text when it was never set up.
 */
#include "commands/asset_sync/asset_sync.h"
#include "commands/dispatcher.h"
#include "lib/app.h"

namespace quelvo::app::commands {

namespace {

shell::Answer answer_ids(const Result<std::vector<std::string>, std::string>& r) {
  if (!r) return shell::answer_error_text(r.error());
  return shell::answer_json(json::Value::from_strings(*r));
}

// The record writers hand back finished JSON, so their text goes out as it is; wrapping it in a
// json::Value would quote it a second time.
shell::Answer answer_text_result(const Result<std::string, std::string>& r) {
  if (!r) return shell::answer_error_text(r.error());
  return answer_written(*r);
}

}  // namespace

void bind_asset_sync(Dispatcher& d) {
  (void)d.bind("asset_list_installed", [](const CommandContext& c, const Args&) -> shell::Answer {
    auto ctx = asset_sync_state(*c.app);
    if (!ctx) return shell::answer_error_text(ctx.error());
    auto rows = ctx->state.manifest_store->list_installed_bundles();
    if (!rows) return shell::answer_error_text(rows.error().text());
    return answer_text_result(records::write_installed_bundles(*rows));
  });
  (void)d.bind("asset_install_pending", [](const CommandContext& c, const Args&) -> shell::Answer {
    auto r = install_pending_bundles(*c.app);
    if (!r) return shell::answer_error_text(r.error());
    return answer_text_result(records::write_install_outcomes(*r));
  });
  (void)d.bind("asset_dev_sideload", [](const CommandContext&, const Args&) -> shell::Answer {
    return shell::answer_error_text("asset_dev_sideload is disabled in release builds");
  });
  (void)d.bind("asset_uninstall", [](const CommandContext& c, const Args& a) -> shell::Answer {
    const std::string id = a.text("bundleId");
    // A running host of the bundle is stopped first: its files are about to go.
    scheduling_seams(*c.app).stop_script_by_id(*c.app, id);
    // An id without a row is no error: nothing is deleted and the answer is `false`.
    auto r = uninstall_bundle(*c.app, id);
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_json(json::Value::from_bool(*r));
  });
  (void)d.bind("asset_wipe_session_bundles", [](const CommandContext& c, const Args&) -> shell::Answer {
    return answer_ids(wipe_user_bound_bundles(*c.app));
  });
  (void)d.bind("asset_get_ws_state", [](const CommandContext& c, const Args&) -> shell::Answer {
    auto ctx = asset_sync_state(*c.app);
    if (!ctx) return shell::answer_error_text(ctx.error());
    std::shared_ptr<WsBundleSource> src;
    {
      // Only the reference is copied under the lock. The callback runs after the release, so it
      // can't hold up the slot, and the copy keeps the source alive if the slot is emptied
      // meanwhile.
      std::lock_guard lock(ctx->state.ws_source->mu);
      src = ctx->state.ws_source->source;
    }
    if (src && src->status_json) return shell::answer_json(src->status_json());
    return shell::answer_json(json::Value::object().set("kind", json::Value::from_string("stopped")));
  });
  (void)d.bind("asset_autostart_node_scripts", [](const CommandContext& c, const Args&) -> shell::Answer {
    return answer_ids(autostart_sweep(*c.app));
  });
}

}  // namespace quelvo::app::commands
