#pragma once
// The webview shell: GTK windows by label, each showing a WebKit view of the
// embedded front end served from a secure scheme of our own, a command bridge
// from the page (`window.__QUELVO_BRIDGE__.invoke(name, args, {headers})`
// answers a promise; `listen(event, handler)` answers an id for `unlisten`),
// events to the page by name, and plug-ins the page may call by key
// "plugin:<name>|<command>" when the access check lets it.
//
// Every public member may be called from any thread unless it says otherwise:
// work on windows is carried to the main loop.

#include <quelvo/shell/bridge.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::shell {

inline constexpr std::string_view kScheme = "quelvo-app";
inline constexpr std::string_view kOrigin = "quelvo-app://localhost";

// The raw channel: `POST <origin>/.raw/<command>` from the application's own
// page calls one of the application's commands (never a plug-in's) with the
// request body as the call's raw body and the request headers as its headers,
// or, sent as "application/json", with that body as its JSON arguments. The
// answer comes back as the response: 200 with the JSON text or the raw bytes
// (and their headers), 400 with the error's JSON text. Only a request of a
// window on the embedded origin, sent by that origin's page with the header
// "x-quelvo-bridge", is served: anything else gets 403 and reaches no command.
// Byte-heavy commands use it where the message bridge would carry base64.
inline constexpr std::string_view kRawChannelPath = "/.raw/";
inline constexpr std::string_view kRawChannelHeader = "x-quelvo-bridge";

struct WindowSettings {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";  // under the embedded origin
  int width = 960, height = 680;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
  bool dark_theme = true;
  std::string background = "#010E10";
  bool accept_drops = false;
  bool zoom_hotkeys = true;
  bool background_throttling = false;  // hidden pages keep their timers' rate
  // A page outside the embedded origin in place of `page`: loaded without the
  // command bridge, its navigation kept to that address's origin.
  std::string external_url;
};

// One answer of the embedded origin.
struct SchemeResponse {
  Bytes body;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
};
using SchemeHandler = std::function<Result<SchemeResponse, std::string>(std::string_view path)>;

// Allowed (nullopt) or the refusal's text, for a plug-in command key called
// from `window` by a page of `origin`.
using AccessCheck =
    std::function<std::optional<std::string>(std::string_view key, std::string_view window, std::string_view origin)>;

// Takes a call of the application's own commands; false when nobody serves
// the name (the shell then answers "Command <name> not found").
using InvokeHandler = std::function<bool(Invocation, Responder)>;

class Shell;

// A plug-in: a name and its commands. `handle` answers through the responder
// and returns true, or returns false for a command it does not serve.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual bool handle(std::string_view command, const Invocation& call, const Responder& responder) = 0;
};

class Shell {
 public:
  struct Options {
    std::filesystem::path webview_dir;  // where the web view keeps its data
    std::vector<std::string> start_links;  // deep links the program was started with
    // The name desktop notices carry. The embedded origin's web notifications
    // are permitted and shown as such notices; every other origin's are refused.
    std::string app_name;
    // The most bytes of a raw-channel body taken: a longer body reaches its
    // command cut to this many and one more, which is enough for its own size
    // check to refuse it. A body of bytes (not JSON) past `raw_body_in_memory`
    // is kept in an unlinked file (in `webview_dir`, else the temporary
    // folder) rather than in memory.
    std::size_t raw_body_limit = 26'214'400;
    std::size_t raw_body_in_memory = 2 << 20;
  };

  // Initialises GTK on the calling thread, which becomes the main thread.
  static Result<std::unique_ptr<Shell>, std::string> create(Options options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Set up before the first window; main thread.
  void set_scheme_handler(SchemeHandler handler);
  void set_invoke_handler(InvokeHandler handler);
  void set_access_check(AccessCheck check);
  void add_plugin(std::unique_ptr<Plugin> plugin);
  // Whether a plug-in of that name was added.
  bool has_plugin(std::string_view name) const;
  // Links the page asks to open outside the window (the opener decides).
  void set_external_link_handler(std::function<void(const std::string& url)> handler);
  // What a close request of `label` does instead of closing (default: hide).
  void on_close_requested(std::string label, std::function<void()> handler);
  // Told every address the page of `label` moves to, client-side routes
  // included. Only test programs ask; set before the window is created.
  void on_address_changed(std::string label, std::function<void(const std::string& uri)> handler);

  Result<void, std::string> create_window(const WindowSettings& settings);  // main thread
  // The icon of windows that name none: RGBA rows from the top; main thread.
  void set_default_icon(const std::vector<std::uint8_t>& rgba, int width, int height);

  bool has_window(std::string_view label) const;
  void show(std::string label);
  void hide(std::string label);
  void focus(std::string label);
  void unminimize(std::string label);
  // Main thread only: what the window plug-in reports.
  struct WindowState {
    std::string title;
    bool visible = false, focused = false, maximized = false, minimized = false;
    int width = 0, height = 0;
    int scale = 1;
  };
  std::optional<WindowState> window_state(std::string_view label) const;
  void toggle_maximize(std::string label);

  // Delivers `event` with `payload` to the listeners of every window's page.
  Result<void, std::string> emit(std::string event, json::Value payload);

  // Runs `fn` on the main loop.
  void post(std::function<void()> fn);

  // Dispatches what the main loop has ready, without waiting (tests that
  // drive the loop themselves). Main thread.
  void run_pending();

  // Runs the main loop until quit(); answers the exit code. Main thread.
  int run();
  void quit(int code);

  // Ends the main loop with `code` on SIGINT, SIGTERM or SIGHUP, as quit()
  // does, so whatever follows run() (the exit steps) runs for a logout, a
  // shutdown or Ctrl-C too. The handler only wakes the loop. Once one signal
  // is taken the three go back to their default action, so a second one
  // ends the process at once. A signal this process was started with
  // ignored (nohup) stays ignored. `note` is told, in words for the log,
  // each signal left ignored and the one taken. Main thread, before run().
  void quit_on_termination_signals(int code, std::function<void(const std::string& line)> note);

  // The deep-link plug-in's current links: those the program started with,
  // until a later launch hands over its own.
  std::vector<std::string> start_links() const;
  void set_current_links(std::vector<std::string> links);

  // Lets tests and the dialog plug-in reach the toolkit's window; main thread.
  void* native_window(std::string_view label) const;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The bridge's page side, injected at document start into the top frame.
std::string_view bridge_script();

}  // namespace quelvo::shell
