/*
 * Builds the tables of commands that a page can call: settings, log, links, opener, notices,
 * system and application facts, window state, dialogs and exit. Each factory fills a map from
 * command name to closure and gives it to a TablePlugin, whose handle finds the closure and passes
 * it the arguments. A closure reads them with the small helpers at the top and answers through the
 * Responder, at once or, for a dialog, when it is dismissed. Closures that hold the Shell by
 * reference need it to outlive the plugin.
 */
#include "quelvo/shell/plugins.h"

#include <quelvo/base/log.h>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <sys/utsname.h>

#include <cstdlib>

namespace quelvo::shell {

namespace {

const json::Value* arg(const json::Value& args, std::string_view key) { return args.find(key); }

// A missing key and a value of another type look the same to the caller, so a key given as the
// number 5 is also reported as missing.
std::optional<std::string> text_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = arg(args, key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

void answer_missing(const Responder& r, std::string_view key) {
  r.answer(answer_error_text(fmt::format("missing required key {}", key)));
}

// Takes the first variable that is set and not empty, cuts the encoding and the modifier, and
// turns underscores into hyphens: de_DE.UTF-8 gives de-DE and sr_RS@latin gives sr-RS. C and POSIX
// name no language, so they give en-US, as does an environment with none of the three.
std::string locale_tag() {
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* var : vars) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string s(v);
    s = s.substr(0, s.find_first_of(".@"));
    if (s == "C" || s == "POSIX") return "en-US";
    for (char& c : s)
      if (c == '_') c = '-';
    return s;
  }
  return "en-US";
}

}  // namespace

// False means only that the name is not in the table, so that the router can go on and answer "not
// found". A command that ran and failed still gives true, because it has answered for itself.
bool TablePlugin::handle(std::string_view command, const Invocation& call, const Responder& responder) {
  auto it = commands_.find(command);
  if (it == commands_.end()) return false;
  static const json::Value empty = json::Value::object();
  const json::Value* args = std::get_if<json::Value>(&call.payload);
  // A payload that is not a JSON object, such as a raw body, is replaced by the empty object, so a
  // command can look up keys without testing the kind. Both branches are const lvalues of one
  // type, so no copy is made.
  it->second(args && args->is_object() ? *args : empty, responder);
  return true;
}

// Matches the whole text; only the star is special and stands for any run of characters, also
// none. On a mismatch it goes back to the latest star and lets it take one character more. With
// a*c and abcc, the star first takes b, then c matches too early with one c left over, so the star
// takes bc and the last c matches.
bool glob_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    // Tested before plain equality, so that a star in the text does not use up the pattern's star
    // as an ordinary character.
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      // Only the latest star is tried again: what stands before it has already matched at its
      // earliest place, so a longer run for an earlier star would gain nothing.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Stars at the end may stand for nothing; any other pattern left over means that the text ended
  // too early.
  return pi == p.size();
}

// An empty list allows nothing. The address is compared as the text it is, with no change of case
// or escapes beforehand.
bool UrlScope::allows(std::string_view url) const {
  for (const auto& p : allow)
    if (glob_match(p, url)) return true;
  return false;
}

// The closures share ownership of the store, so it lives at least as long as the plugin. Each
// command makes its own call on the store and keeps nothing between calls.
std::unique_ptr<Plugin> make_store_plugin(std::shared_ptr<SettingsStore> store) {
  using C = TablePlugin::Command;
  // Turns the store's result into the answer for commands that have no value to give back: null on
  // success, the store's own words on failure.
  auto done = [](const Responder& r, Result<void, std::string> ok) {
    r.answer(ok ? answer_null() : answer_error_text(ok.error()));
  };
  // The transparent comparison lets handle look up a string_view without building a string first.
  std::map<std::string, C, std::less<>> c;
  c["get"] = [store](const json::Value& a, const Responder& r) {
    auto key = text_arg(a, "key");
    if (!key) return answer_missing(r, "key");
    auto v = store->get(*key);
    // The second element says whether the key exists, since an absent key is answered with a
    // default value that could also have been stored.
    r.answer(answer_json(json::Value::array().push(v.value_or(json::Value())).push(json::Value::from_bool(v.has_value()))));
  };
  c["set"] = [store, done](const json::Value& a, const Responder& r) {
    auto key = text_arg(a, "key");
    if (!key) return answer_missing(r, "key");
    // A missing value is not refused: the key is then set to a default JSON value.
    const json::Value* v = arg(a, "value");
    done(r, store->set(*key, v ? *v : json::Value()));
  };
  // Keys that only make sense together (a token pair) go to the file in one
  // save; a malformed entry refuses the whole call before anything is set.
  c["set_many"] = [store, done](const json::Value& a, const Responder& r) {
    const json::Value* list = arg(a, "entries");
    if (!list || !list->is_array()) return answer_missing(r, "entries");
    std::vector<std::pair<std::string, json::Value>> entries;
    for (const json::Value& e : list->items()) {
      if (!e.is_array() || e.items().size() != 2 || !e.items()[0].is_string())
        return r.answer(answer_error_text("each entry must be [key, value]"));
      entries.emplace_back(e.items()[0].as_string(), e.items()[1]);
    }
    std::vector<std::string> removed;
    // Absent and null both mean that nothing is to be deleted. These keys are gathered before the
    // store is touched, so a bad one also refuses the call with nothing changed.
    if (const json::Value* keys = arg(a, "delete"); keys && !keys->is_null()) {
      if (!keys->is_array()) return r.answer(answer_error_text("delete must be a list of keys"));
      for (const json::Value& k : keys->items()) {
        if (!k.is_string()) return r.answer(answer_error_text("delete must be a list of keys"));
        removed.push_back(k.as_string());
      }
    }
    done(r, store->set_many(std::move(entries), removed));
  };
  c["has"] = [store](const json::Value& a, const Responder& r) {
    auto key = text_arg(a, "key");
    if (!key) return answer_missing(r, "key");
    r.answer(answer_json(json::Value::from_bool(store->get(*key).has_value())));
  };
  c["delete"] = [store](const json::Value& a, const Responder& r) {
    auto key = text_arg(a, "key");
    if (!key) return answer_missing(r, "key");
    auto removed = store->remove(*key);
    // There are two outcomes here: whether the removal worked at all, and the flag inside the
    // result, which goes to the page as the answer.
    r.answer(removed ? answer_json(json::Value::from_bool(*removed)) : answer_error_text(removed.error()));
  };
  c["keys"] = [store](const json::Value&, const Responder& r) {
    r.answer(answer_json(json::Value::from_strings(store->keys())));
  };
  c["values"] = [store](const json::Value&, const Responder& r) {
    json::Value out = json::Value::array();
    for (auto& [k, v] : store->entries()) out.push(std::move(v));
    r.answer(answer_json(std::move(out)));
  };
  c["entries"] = [store](const json::Value&, const Responder& r) {
    json::Value out = json::Value::array();
    for (auto& [k, v] : store->entries()) out.push(json::Value::array().push(json::Value::from_string(k)).push(std::move(v)));
    r.answer(answer_json(std::move(out)));
  };
  c["length"] = [store](const json::Value&, const Responder& r) {
    r.answer(answer_json(json::Value::from_u64(store->keys().size())));
  };
  c["clear"] = [store, done](const json::Value&, const Responder& r) { done(r, store->clear()); };
  // The same closure under a second name, so reset puts back no defaults of its own.
  c["reset"] = c["clear"];
  c["reload"] = [store, done](const json::Value&, const Responder& r) { done(r, store->reload()); };
  c["save"] = [store, done](const json::Value&, const Responder& r) { done(r, store->save()); };
  // One store file; its handle is always 1.
  c["load"] = [](const json::Value&, const Responder& r) { r.answer(answer_json(json::Value::from_u64(1))); };
  c["get_store"] = c["load"];
  return std::make_unique<TablePlugin>("store", std::move(c));
}

std::unique_ptr<Plugin> make_log_plugin() {
  std::map<std::string, TablePlugin::Command, std::less<>> c;
  c["log"] = [](const json::Value& a, const Responder& r) {
    log::Level level = log::Level::info;
    if (const json::Value* l = arg(a, "level")) {
      if (l->is_number()) {
        // Numbers run from 1 to 5, one above the enum's values, so 3 is cast from 2. A number out
        // of range, an unknown name or another type leaves the level at info.
        auto n = json::read_integer<int>(*l, json::Context::value());
        if (n && *n >= 1 && *n <= 5) level = static_cast<log::Level>(*n - 1);
      } else if (l->is_string()) {
        for (log::Level x : {log::Level::trace, log::Level::debug, log::Level::info, log::Level::warn, log::Level::error})
          if (log::level_name(x) == l->as_string()) level = x;
      }
    }
    log::write(level, "webview", text_arg(a, "message").value_or(""));
    r.answer(answer_null());
  };
  return std::make_unique<TablePlugin>("log", std::move(c));
}

std::unique_ptr<Plugin> make_deep_link_plugin(Shell& shell) {
  std::map<std::string, TablePlugin::Command, std::less<>> c;
  c["get_current"] = [&shell](const json::Value&, const Responder& r) {
    // A copy taken under the shell's lock, so the list cannot change between the test for empty
    // and the answer.
    const auto links = shell.start_links();
    r.answer(answer_json(links.empty() ? json::Value() : json::Value::from_strings(links)));
  };
  return std::make_unique<TablePlugin>("deep-link", std::move(c));
}

// Opens an address with the application that the desktop has set for it. The error's text is
// copied into the result before the error is freed.
UrlLauncher default_launcher() {
  return [](const std::string& uri) -> Result<void, std::string> {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "cannot open";
      if (error) g_error_free(error);
      return fail(std::move(text));
    }
    return {};
  };
}

// Both commands share the launch function. The scope is asked by open_url before anything is
// launched, and a refusal names the address.
std::unique_ptr<Plugin> make_opener_plugin(UrlScope scope, UrlLauncher launch) {
  std::map<std::string, TablePlugin::Command, std::less<>> c;
  c["open_url"] = [scope, launch](const json::Value& a, const Responder& r) {
    auto url = text_arg(a, "url");
    if (!url) return answer_missing(r, "url");
    if (!scope.allows(*url)) return r.answer(answer_error_text("Not allowed to open url " + *url));
    auto ok = launch(*url);
    r.answer(ok ? answer_null() : answer_error_text(ok.error()));
  };
  c["reveal_item_in_dir"] = [launch](const json::Value& a, const Responder& r) {
    auto path = text_arg(a, "path");
    if (!path) return answer_missing(r, "path");
    // The file manager shows the file itself; without one, its folder opens.
    if (reveal_in_file_manager(*path)) return r.answer(answer_null());
    // The parent's address is launched, since the file's own would start the application for that
    // kind of file: /srv/a/notes.txt opens /srv/a. GFile does the escaping that a URI needs.
    GFile* file = g_file_new_for_path(std::filesystem::path(*path).parent_path().c_str());
    gchar* uri = g_file_get_uri(file);
    auto ok = launch(uri);
    g_free(uri);
    g_object_unref(file);
    r.answer(ok ? answer_null() : answer_error_text(ok.error()));
  };
  return std::make_unique<TablePlugin>("opener", std::move(c));
}

// Shows one desktop notice, for the plugin and for a page's own notifications alike. A failure
// goes to the log only. The library is initialised at the first use, so the application name of
// that first call stays in force.
void show_notice(const std::string& app_name, const std::string& title, const std::string& body) {
  if (!notify_is_initted() && !notify_init(app_name.c_str())) {
    log::warn("quelvo::shell::notification", "notice not shown: no notification service");
    return;
  }
  NotifyNotification* n = notify_notification_new(title.empty() ? app_name.c_str() : title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    log::warn("quelvo::shell::notification", "notice not shown: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
  }
  // This drops our reference only; the notice stays with the notification service, which shows it.
  g_object_unref(n);
}

std::unique_ptr<Plugin> make_notification_plugin(std::string app_name) {
  std::map<std::string, TablePlugin::Command, std::less<>> c;
  c["notify"] = [app_name](const json::Value& a, const Responder& r) {
    const json::Value* options = arg(a, "options");
    // The fields may come inside an options object or at the top level. If options is anything but
    // an object, the top level is read.
    const json::Value& o = options && options->is_object() ? *options : a;
    show_notice(app_name, text_arg(o, "title").value_or(""), text_arg(o, "body").value_or(""));
    r.answer(answer_null());
  };
  // This and the next command give fixed answers that agree with each other; no prompt is shown
  // and nothing is looked up.
  c["request_permission"] = [](const json::Value&, const Responder& r) {
    r.answer(answer_json(json::Value::from_string("granted")));
  };
  c["is_permission_granted"] = [](const json::Value&, const Responder& r) {
    r.answer(answer_json(json::Value::from_bool(true)));
  };
  return std::make_unique<TablePlugin>("notification", std::move(c));
}

// Everything but the locale is read once, when the plugin is made. The locale is worked out from
// the environment at each call.
std::unique_ptr<Plugin> make_os_plugin() {
  std::map<std::string, TablePlugin::Command, std::less<>> c;
  // The closure keeps its own copy of the text, so the local utsname may go out of scope.
  auto constant = [](std::string v) {
    return [v](const json::Value&, const Responder& r) { r.answer(answer_json(json::Value::from_string(v))); };
  };
  // Zeroed first, so that a failed call leaves empty strings and not stray bytes.
  struct utsname u {};
  ::uname(&u);
  c["platform"] = constant("linux");
  c["os_type"] = constant("linux");
  c["family"] = constant("unix");
  c["arch"] = constant(u.machine);
  // This is the kernel's release, not the version of the distribution.
  c["version"] = constant(u.release);
  c["exe_extension"] = constant("");
  c["locale"] = [](const json::Value&, const Responder& r) { r.answer(answer_json(json::Value::from_string(locale_tag()))); };
  return std::make_unique<TablePlugin>("os", std::move(c));
}

std::unique_ptr<Plugin> make_app_plugin(AppInfo info) {
  std::map<std::string, TablePlugin::Command, std::less<>> c;
  // The value is made once and copied into the closure, so info is not needed after this function.
  auto constant = [](json::Value v) { return [v](const json::Value&, const Responder& r) { r.answer(answer_json(v)); }; };
  c["name"] = constant(json::Value::from_string(info.name));
  c["version"] = constant(json::Value::from_string(info.version));
  c["identifier"] = constant(json::Value::from_string(info.identifier));
  c["bundle_type"] = constant(json::Value());
  c["supports_multiple_windows"] = constant(json::Value::from_bool(false));
  return std::make_unique<TablePlugin>("app", std::move(c));
}

std::unique_ptr<Plugin> make_window_plugin(Shell& shell) {
  std::map<std::string, TablePlugin::Command, std::less<>> c;
  // Wraps a function that picks one field. The label falls back to main, an unknown one is
  // answered with an error, and the picker runs only on a state that was found. The state is read
  // from the widgets directly, so these commands belong on the main thread.
  auto query = [&shell](std::function<json::Value(const Shell::WindowState&)> pick) {
    return [&shell, pick](const json::Value& a, const Responder& r) {
      std::string label = text_arg(a, "label").value_or("main");
      auto s = shell.window_state(label);
      if (!s) return r.answer(answer_error_text("window not found"));
      r.answer(answer_json(pick(*s)));
    };
  };
  // GTK counts in logical pixels and the page gets device pixels: 800 by 600 at scale 2 is
  // answered as 1600 by 1200.
  auto size = [](const Shell::WindowState& s) {
    return json::Value::object()
        .set("width", json::Value::from_i64(s.width * s.scale))
        .set("height", json::Value::from_i64(s.height * s.scale));
  };
  c["title"] = query([](const auto& s) { return json::Value::from_string(s.title); });
  c["is_visible"] = query([](const auto& s) { return json::Value::from_bool(s.visible); });
  c["is_focused"] = query([](const auto& s) { return json::Value::from_bool(s.focused); });
  c["is_maximized"] = query([](const auto& s) { return json::Value::from_bool(s.maximized); });
  c["is_minimized"] = query([](const auto& s) { return json::Value::from_bool(s.minimized); });
  c["inner_size"] = query(size);
  c["outer_size"] = query(size);
  c["scale_factor"] = query([](const auto& s) { return json::Value::from_i64(s.scale); });
  c["theme"] = query([](const auto&) { return json::Value::from_string("dark"); });
  c["internal_toggle_maximize"] = [&shell](const json::Value& a, const Responder& r) {
    // Only posts the change, so the answer can go out before the window has changed, and a label
    // without a window is answered with null too.
    shell.toggle_maximize(text_arg(a, "label").value_or("main"));
    r.answer(answer_null());
  };
  return std::make_unique<TablePlugin>("window", std::move(c));
}

std::unique_ptr<Plugin> make_dialog_plugin(Shell& shell) {
  std::map<std::string, TablePlugin::Command, std::less<>> c;
  c["message"] = [&shell](const json::Value& a, const Responder& r) {
    auto message = text_arg(a, "message");
    if (!message) return answer_missing(r, "message");
    auto kind = text_arg(a, "kind").value_or("info");
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // Null when there is no main window, which GTK accepts as a dialog without a parent.
    auto* parent = static_cast<GtkWindow*>(shell.native_window("main"));
    // The message is passed as an argument of %s, so a percent sign in it is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", message->c_str());
    if (auto title = text_arg(a, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    // The command returns while the dialog is still open, so the main loop goes on and the answer
    // waits in this copy of the responder. Closing the dialog by its frame or with Escape raises
    // the response signal as well, so those endings also answer Ok and free the copy.
    auto* held = new Responder(r);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                       auto* responder = static_cast<Responder*>(data);
                       responder->answer(answer_json(json::Value::from_string("Ok")));
                       delete responder;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     held);
    gtk_widget_show(dialog);
  };
  return std::make_unique<TablePlugin>("dialog", std::move(c));
}

void show_message_dialog(Shell& shell, const std::string& title, const std::string& message) {
  // Posted to the main loop, so the function may be called from any thread. The texts are captured
  // by value because the caller's strings may be gone by then; the shell must still exist.
  shell.post([&shell, title, message] {
    auto* parent = static_cast<GtkWindow*>(shell.native_window("main"));
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                               message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }),
                     nullptr);
    gtk_widget_show(dialog);
  });
}

std::unique_ptr<Plugin> make_app_exit_plugin(Shell& shell) {
  std::map<std::string, TablePlugin::Command, std::less<>> c;
  c["exit_app"] = [&shell](const json::Value& a, const Responder& r) {
    // A missing or unreadable code leaves 0, the usual sign of success.
    int code = 0;
    if (const json::Value* v = arg(a, "code")) {
      auto n = json::read_integer<int>(*v, json::Context::value());
      if (n) code = *n;
    }
    // The answer comes first: for a call from a page, the answer and the quit are both posted to
    // the main loop, which runs them in order, so the page hears back before the loop ends.
    r.answer(answer_null());
    shell.quit(code);
  };
  return std::make_unique<TablePlugin>("app-exit", std::move(c));
}

}  // namespace quelvo::shell
