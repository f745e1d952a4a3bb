#include "core/autostart/fallback.h"

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/log.h>

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "lib/app.h"
#include "setup/desktop_entry.h"

namespace quelvo::app::core::autostart {

namespace {

constexpr std::string_view kTarget = "quelvo_app_ui_lib::core::autostart::fallback";

// Unset, empty and relative values all give none; an empty string is covered because its first
// character is the terminating zero.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v == '/') return std::filesystem::path(v);
  return std::nullopt;
}

// Hidden=true in the [Desktop Entry] group.
bool entry_hidden(const std::string& text) {
  // Reads line by line and returns at the first Hidden key of the group. "Hidden = true" counts,
  // since spaces around the equals sign are dropped, but the value must be exactly "true" in lower
  // case.
  std::istringstream in(text);
  bool in_group = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Every header line sets the flag anew, so a Hidden key in a later group, such as an
      // action's, is ignored.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    if (key != "Hidden") continue;
    auto value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    return value == "true";
  }
  return false;
}

// The entry at `path`: none when there is no file there, else whether it is
// hidden; reading a present entry that fails is the query's failure.
Result<std::optional<bool>, std::string> read_entry(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as a present entry and goes
  // on to the read.
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(path.string() + ": " + ec.message());
  // A missing file may show as an error code or as the not_found type, so both are accepted as "no
  // entry".
  if (ec || st.type() == std::filesystem::file_type::not_found) return std::optional<bool>();
  auto text = fs::read_file(path, 1 << 20);
  if (!text) return fail(text.error().message);
  return std::optional<bool>(entry_hidden(*text));
}

std::shared_ptr<Manager> manager_of(App& app) { return app.autostart.get(); }

}  // namespace

// A missing configuration folder is no failure here: config_home stays empty and user_entry()
// reports it when an operation needs it. Only an unknown program path fails at once.
Result<Places, std::string> places_from_environment() {
  Places p;
  p.config_home = absolute_env("XDG_CONFIG_HOME");
  if (!p.config_home) {
    const char* home = std::getenv("HOME");
    if (home && *home == '/') p.config_home = std::filesystem::path(home) / ".config";
  }
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  // The default applies when the variable is unset or empty. From "/etc/xdg::rel:/opt/x" the loop
  // keeps "/etc/xdg" and "/opt/x", dropping the empty and relative items.
  std::string list = dirs && *dirs ? dirs : "/etc/xdg";
  std::istringstream in(list);
  for (std::string d; std::getline(in, d, ':');)
    if (!d.empty() && d[0] == '/') p.config_dirs.emplace_back(d);
  p.program = QUELVO_TRY(desktop::stable_program_path());
  return p;
}

// The program path is quoted because a desktop entry splits its Exec value at spaces. The Hidden
// line can be appended at the end since the text has just one group.
std::string entry_text(const std::filesystem::path& program, bool hidden) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quelvo Desktop\n"
      "Exec=" + desktop::exec_quote(program.string()) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (hidden) text += "Hidden=true\n";
  return text;
}

// A write of the entry that failed: on a full disk, in a person's words, with
// a line for whoever reads the log.
static Result<void, std::string> entry_not_written(const fs::FileError& e) {
  if (!fs::is_disk_full(e.os_error)) return fail(e.message);
  log::warn(kTarget, "autostart: the start-at-login entry was not written, {}: {}", fs::kDiskFullText, e.message);
  return fail(std::string("The disk is full: start at login was not changed."));
}

Result<std::filesystem::path, std::string> Manager::user_entry() const {
  if (!places_.config_home) return fail(std::string("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set"));
  return *places_.config_home / "autostart" / std::string(kEntryName);
}

// The folders are tried in the order listed and the first entry found wins. Whether it is hidden
// doesn't matter here; a folder that can't be examined is passed over.
std::optional<std::filesystem::path> Manager::system_entry() const {
  for (const auto& dir : places_.config_dirs) {
    auto path = dir / "autostart" / std::string(kEntryName);
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec) return path;
  }
  return std::nullopt;
}

// The autostart folder is shared with the person's other programs: made
// (0700) when missing, never given another mode.
Result<void, std::string> Manager::enable() const {
  auto path = QUELVO_TRY(user_entry());
  if (auto dir = fs::make_missing_folders(path.parent_path()); !dir) return entry_not_written(dir.error());
  if (auto ok = fs::write_atomic(path, entry_text(places_.program, false)); !ok) return entry_not_written(ok.error());
  return {};
}

Result<void, std::string> Manager::disable() const {
  auto path = QUELVO_TRY(user_entry());
  if (system_entry()) {
    // A system-wide entry of this name would start the program again: the
    // user's hidden entry masks it.
    if (auto dir = fs::make_missing_folders(path.parent_path()); !dir) return entry_not_written(dir.error());
    if (auto ok = fs::write_atomic(path, entry_text(places_.program, true)); !ok) return entry_not_written(ok.error());
    return {};
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return fail(path.string() + ": " + ec.message());
  return {};
}

Result<bool, std::string> Manager::is_enabled() const {
  auto path = QUELVO_TRY(user_entry());
  auto user = QUELVO_TRY(read_entry(path));
  // A user entry settles the answer alone: if it is hidden, the result is false even when a
  // system-wide entry would start the program.
  if (user) return !*user;
  if (auto sys = system_entry()) {
    auto entry = QUELVO_TRY(read_entry(*sys));
    // The entry may have gone between the lookup and the read; that counts as not enabled.
    return entry && !*entry;
  }
  return false;
}

Result<void, std::string> autostart_enable(App& app) {
  auto m = manager_of(app);
  if (!m) return fail(std::string("the autostart plug-in is not registered"));
  return m->enable();
}

Result<void, std::string> autostart_disable(App& app) {
  auto m = manager_of(app);
  if (!m) return fail(std::string("the autostart plug-in is not registered"));
  return m->disable();
}

records::AutostartState autostart_is_enabled(App& app) {
  auto m = manager_of(app);
  // Both branches must have the same type, so the missing manager is wrapped as a failed Result
  // and shares the logging below.
  auto r = m ? m->is_enabled() : Result<bool, std::string>(fail(std::string("the autostart plug-in is not registered")));
  // This return type has no room for an error text, so a failed query is logged and becomes
  // notFound, while a plain "off" becomes notRegistered.
  if (!r) {
    log::warn(kTarget, "autostart: is_enabled() failed: {}", r.error());
    return records::AutostartState::notFound;
  }
  return *r ? records::AutostartState::enabled : records::AutostartState::notRegistered;
}

// Fills the App slot first, then builds handlers that fetch the manager from it on every call.
// They hold a bare pointer to the App, so it must outlive the plug-in.
std::unique_ptr<shell::Plugin> make_autostart_plugin(App& app, std::shared_ptr<Manager> manager) {
  app.autostart.fill(std::move(manager));
  App* a = &app;
  using R = shell::Responder;
  std::map<std::string, shell::TablePlugin::Command, std::less<>> cmds;
  cmds["enable"] = [a](const json::Value&, const R& r) {
    auto ok = autostart_enable(*a);
    r.answer(ok ? shell::answer_null() : shell::answer_error_text(ok.error()));
  };
  cmds["disable"] = [a](const json::Value&, const R& r) {
    auto ok = autostart_disable(*a);
    r.answer(ok ? shell::answer_null() : shell::answer_error_text(ok.error()));
  };
  // Asks the manager directly and not through autostart_is_enabled(), so that the page receives
  // the error text, which that function would reduce to a state.
  cmds["is_enabled"] = [a](const json::Value&, const R& r) {
    auto m = manager_of(*a);
    if (!m) return r.answer(shell::answer_error_text("the autostart plug-in is not registered"));
    auto on = m->is_enabled();
    r.answer(on ? shell::answer_json(json::Value::from_bool(*on)) : shell::answer_error_text(on.error()));
  };
  return std::make_unique<shell::TablePlugin>("autostart", std::move(cmds));
}

}  // namespace quelvo::app::core::autostart
