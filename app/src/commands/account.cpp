#include "commands/account.h"

#include <quelvo/base/beneath.h>
#include <quelvo/base/log.h>

#include <future>
#include <system_error>

#include "commands/dispatcher.h"
#include "core/store_holder.h"
#include "lib/app.h"
#include "lib/paths.h"
#include "lib/runtime.h"
#include "setup/desktop_view.h"

namespace quelvo::app::commands {

namespace {

constexpr std::string_view kTarget = "quelvo_app_ui_lib::commands::account";

// The path's components with "." and empty ones dropped; ".." stays as it is.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const auto s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Runs `f` on the blocking pool and waits for it; a task that failed
// without an answer (it threw) is "background task failed".
template <class T>
Result<T, std::string> on_blocking_pool(Runtime& rt, std::function<Result<T, std::string>()> f) {
  // The promise is shared because the waiting caller can wake and leave while the task is still
  // inside set_value.
  auto done = std::make_shared<std::promise<Result<T, std::string>>>();
  auto answer = done->get_future();
  rt.spawn_blocking([done, f = std::move(f)] {
    try {
      done->set_value(f());
    } catch (...) {
      // If f threw, nothing was set yet, so the promise can still take this answer; without it
      // get() would throw a broken promise at the caller.
      done->set_value(fail(std::string("background task failed")));
    }
  });
  return answer.get();
}

}  // namespace

std::vector<std::filesystem::path> purge_dirs_dedup(const std::filesystem::path& first,
                                                    const std::filesystem::path& second) {
  std::vector<std::filesystem::path> list{first};
  for (const auto& p : list)
    if (components(p) == components(second)) return list;
  list.push_back(second);
  return list;
}

PurgeFs real_purge_fs() {
  PurgeFs f;
  f.exists = [](const std::filesystem::path& p) -> Result<bool, std::string> {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(p, ec);
    // Only a missing entry counts as absent. Another error, such as denied access, ends the purge
    // instead of passing for an empty place.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    return !ec && st.type() != std::filesystem::file_type::not_found;
  };
  // Confined children write folders in there: the tree is taken apart by
  // descriptors, links unlinked, never followed, even one swapped in meanwhile.
  f.remove_all = [](const std::filesystem::path& p) -> Result<void, std::string> {
    auto parent = quelvo::fs::Dir::open(p.parent_path());
    if (!parent) return fail(parent.error().message);
    if (auto r = parent->remove_tree(p.filename().string()); !r) return fail(r.error().message);
    return {};
  };
  f.create_dirs = [](const std::filesystem::path& p) -> Result<void, std::string> {
    if (auto r = quelvo::fs::Dir::make(p, 0700); !r) return fail(r.error().message);
    return {};
  };
  return f;
}

Result<void, std::string> account_purge_local(App& app, const PurgeFs& fs) {
  (void)core::store_holder_account_purge(app);
  const auto data = QUELVO_TRY(paths::resolve_data_dir());
  const auto local = QUELVO_TRY(paths::resolve_local_data_dir());
  const auto hooks = app.purge_hooks.list();
  // Whatever happens below, the stores open again on whatever folder is left;
  // the storage holder's waiting ops go on only then.
  struct Reopen {
    const std::vector<PurgeHook>& hooks;
    ~Reopen() {
      for (const auto& h : hooks) {
        if (!h.after_recreation) continue;
        if (auto ok = h.after_recreation(); !ok)
          log::error(kTarget, "account_purge_local: {} did not open again: {}", h.name, ok.error());
      }
    }
  } reopen{hooks};
  for (const auto& h : hooks)
    if (h.before_removal) h.before_removal();
  Runtime& rt = app.runtime();
  for (const auto& dir : purge_dirs_dedup(data, local)) {
    const bool present = QUELVO_TRY(on_blocking_pool<bool>(rt, [&] { return fs.exists(dir); }));
    if (present) {
      auto removed = on_blocking_pool<std::monostate>(rt, [&]() -> Result<std::monostate, std::string> {
        QUELVO_TRY_VOID(fs.remove_all(dir));
        return std::monostate{};
      });
      if (!removed) {
        log::error(kTarget, "account_purge_local: remove_dir_all({}) failed: {}", dir.string(), removed.error());
        return fail(removed.error());
      }
    }
    auto created = on_blocking_pool<std::monostate>(rt, [&]() -> Result<std::monostate, std::string> {
      QUELVO_TRY_VOID(fs.create_dirs(dir));
      return std::monostate{};
    });
    if (!created) return fail(created.error());
    log::info(kTarget, "account_purge_local: wiped {}", dir.string());
  }
  // A crash after the purge is still kept.
  std::error_code ec;
  std::filesystem::create_directories(local / "crash-reports", ec);
  return {};
}

void add_replay_log_purge_hook(App& app) {
  auto state = app.signed_payload.get();
  // Call this after the signed payload state is set up: without a replay log no hook is added, and
  // nothing reports it.
  if (!state || !state->replay_log) return;
  app.purge_hooks.add(reopening_hook("the replay log", std::weak_ptr<signed_payload::ReplayLog>(state->replay_log)));
}

void bind_account(Dispatcher& d) {
  (void)d.bind("account_purge_local", [](const CommandContext& c, const Args&) -> shell::Answer {
    if (!c.app) return shell::answer_error_text("the application is not running");
    auto r = account_purge_local(*c.app);
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
  (void)d.bind("open_webview_desktop", [](const CommandContext& c, const Args&) -> shell::Answer {
    if (!c.app) return shell::answer_error_text(std::string(kNoComputeUrl));
    if (auto ok = desktop::open_webview_desktop(*c.app); !ok) return shell::answer_error_text(ok.error());
    return shell::answer_null();
  });
}

}  // namespace quelvo::app::commands
