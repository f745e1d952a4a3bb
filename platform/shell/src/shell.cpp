/*
 * Runs GTK windows that each hold a web view, and connects their pages with the application.
 * Requests for content go through Impl::serve; commands come in through on_message or the raw
 * channel, and both end in a Responder that posts its answer to the main loop. Windows and widgets
 * belong to the main thread: other threads reach them through Shell::post, while the window labels
 * and the start links have locks of their own. A page whose web process keeps ending gives way to
 * a notice until it is started again.
 */
#include "quelvo/shell/shell.h"

#include <quelvo/shell/plugins.h>

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/fd_lines.h>
#include <quelvo/base/base64.h>
#include <quelvo/base/disk_space.h>
#include <quelvo/base/log.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "checked_stream.h"
#include "private_tree.h"

namespace quelvo::shell {

namespace {

constexpr std::string_view kTarget = "quelvo::shell";
// The detail of the script message signal in create_window has to spell the same name, or calls
// from the page would arrive nowhere.
constexpr const char* kHandlerName = "quelvo";

// One window and its page. The button of the notice and the room timer hold a plain pointer to it,
// so it must keep its address; Impl::windows sees to that by holding it through a unique_ptr.
struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  // Held by the window that contains it, except while the notice is shown, when a reference of our
  // own keeps it alive.
  WebKitWebView* view = nullptr;
  // A reference of our own, released in the destructor of Shell.
  WebKitUserContentManager* content = nullptr;
  bool zoom_hotkeys = true;
  std::string external_origin;  // set for a window on an outside page (no bridge)
  // Loaded again by reload_page when the view has no address to reload.
  std::string start_uri;
  // When its web process ended lately (within kWebProcessWindow), and the words
  // shown in the page's place once it ended too often (null while the page is shown).
  std::vector<std::chrono::steady_clock::time_point> web_process_ends;
  GtkWidget* notice = nullptr;
  // The folders the web engine writes (its data, the person's cache), and,
  // while the words are shown because one of them had no room, the timer
  // that looks for room again (0 otherwise).
  std::vector<std::filesystem::path> engine_folders;
  guint room_watch = 0;
};

// A page whose web process ends this often within the window is not started
// again on its own: it would only end again (a full disk, a broken driver).
constexpr std::size_t kWebProcessEnds = 3;
constexpr auto kWebProcessWindow = std::chrono::seconds(60);

// Less free than this on a folder's disk counts as a full disk. While the
// words are shown for a full disk, it is looked at this often.
constexpr std::uint64_t kRoomForAPage = 1 << 20;
constexpr guint kRoomWatchSeconds = 3;

// The first of `folders` whose disk has less than kRoomForAPage free, or
// none. A folder not made yet is measured at its nearest existing parent; a
// disk that cannot be measured counts as having room.
std::optional<std::filesystem::path> folder_without_room(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    std::filesystem::path at = folder;
    for (;;) {
      auto free = fs::free_bytes_of(at);
      if (free) {
        // The limit is 1 << 20 bytes, or 1 MiB, so a disk with 900 KiB free counts as full.
        if (*free < kRoomForAPage) return folder;
        break;
      }
      // Goes up one folder at a time, from /a/b/c to /a/b, /a and /, for as long as the error is
      // that the folder does not exist. At the root there is no relative part left, which ends the
      // loop.
      if (free.error() != ENOENT || !at.has_relative_path()) break;
      at = at.parent_path();
    }
  }
  return std::nullopt;
}

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended by the application";
  }
  // Reached for a value that the switch does not name, so the log line and the notice still get
  // readable words.
  return "for a reason the web view does not give";
}

// A view that never got as far as an address has nothing to reload, so its first address is loaded
// instead.
void reload_page(Window& w) {
  const char* uri = webkit_web_view_get_uri(w.view);
  if (uri != nullptr && *uri != '\0') webkit_web_view_reload(w.view);
  else webkit_web_view_load_uri(w.view, w.start_uri.c_str());
}

// Puts the page back in place of the words and starts it again; `why` ends
// the log line.
void restore_page(Window& w, std::string_view why) {
  // Without a notice the page is already in place. Returning here keeps a second call from
  // dropping the view's reference twice.
  if (w.notice == nullptr) return;
  // Still running when the person pressed the button before the disk had room. When the timer
  // itself calls, look_for_room has set the field to 0, so the source is not removed twice.
  if (w.room_watch != 0) g_source_remove(w.room_watch);
  w.room_watch = 0;
  // The window holds the only reference to the box, so the box goes here, with its label and
  // button. A GTK window has room for one child, hence the removal before the view is added.
  gtk_container_remove(GTK_CONTAINER(w.window), w.notice);
  w.notice = nullptr;
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_object_unref(w.view);  // the window holds it again
  gtk_widget_show(GTK_WIDGET(w.view));
  // The page starts with a clean count; otherwise its next end within the minute would bring the
  // notice straight back.
  w.web_process_ends.clear();
  log::warn(kTarget, "window {}: its page is started again, {}", w.label, why);
  reload_page(w);
}

void notice_try_again(GtkButton*, gpointer data) { restore_page(*static_cast<Window*>(data), "as the person asked"); }

// A page that stopped on a full disk comes back once there is room again,
// without anyone pressing Try again.
gboolean look_for_room(gpointer data) {
  auto* w = static_cast<Window*>(data);
  // All the folders are measured again, not only the one that was full, so the page waits on if
  // another disk has filled up meanwhile.
  if (folder_without_room(w->engine_folders)) return G_SOURCE_CONTINUE;
  w->room_watch = 0;  // the source ends with this call
  restore_page(*w, "now that its disk has room again");
  return G_SOURCE_REMOVE;
}

// The web process of a window's page ended (a crash, a signal, its memory
// limit): the page is started again, or, once it ended too often, the window
// says so in its own words, which need no web process.
void on_web_process_ended(Window& w, WebKitWebProcessTerminationReason reason) {
  // The steady clock does not jump when the system's time is set, so the ages below stay true.
  const auto now = std::chrono::steady_clock::now();
  // Ends that are 60 seconds old or older drop out. Ends at 0, 20 and 40 seconds make three and
  // stop the page; with ends at 0, 30 and 60 seconds the first has just dropped out, so the third
  // still reloads.
  std::erase_if(w.web_process_ends, [&](auto t) { return now - t >= kWebProcessWindow; });
  w.web_process_ends.push_back(now);
  const std::string_view why = termination_reason(reason);
  // The end just added is counted, so the first two within the window reload the page and the
  // third does not.
  if (w.web_process_ends.size() < kWebProcessEnds) {
    log::warn(kTarget, "window {}: the web process of its page ended ({}); reloading the page", w.label, why);
    reload_page(w);
    return;
  }
  log::error(kTarget,
             "window {}: the web process of its page ended ({}) {} times within a minute; the page is not reloaded "
             "again, the window says so",
             w.label, why, w.web_process_ends.size());
  // A second box would take another reference on the view and lose track of the first box.
  if (w.notice != nullptr) return;
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  // A full disk is looked at until it has room again; anything else waits
  // for the person.
  const std::optional<std::filesystem::path> full = folder_without_room(w.engine_folders);
  // The text and the timer below rest on the same measurement, so the words promise a start
  // without the person only when the timer is really set.
  const std::string text =
      full ? fmt::format("This window's page stopped {} times within a minute ({}), and the disk is full, so it is "
                         "started again on its own once the disk has room.\n"
                         "The node keeps running. Free some disk space, or try again.",
                         w.web_process_ends.size(), why)
           : fmt::format("This window's page stopped {} times within a minute ({}), so it is not started again on its "
                         "own.\n"
                         "The node keeps running. Free some disk space or memory if the machine is short of either, "
                         "then try again.",
                         w.web_process_ends.size(), why);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  GtkWidget* again = gtk_button_new_with_label("Try again");
  gtk_widget_set_halign(again, GTK_ALIGN_CENTER);
  // The plain pointer outlasts the button, because entries of Impl::windows are not removed while
  // the shell lives.
  g_signal_connect(again, "clicked", G_CALLBACK(notice_try_again), &w);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), again, FALSE, FALSE, 0);
  g_object_ref(w.view);  // kept, out of the window, until the person tries again
  // The reference has to be taken before this line: the removal drops the window's own, and the
  // view would be destroyed with its last one.
  gtk_container_remove(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  gtk_container_add(GTK_CONTAINER(w.window), box);
  gtk_widget_show_all(box);
  gtk_widget_grab_focus(again);  // Enter tries again
  w.notice = box;
  if (full) {
    log::warn(kTarget, "window {}: the disk of {} is full; the page is started again once it has room", w.label,
              full->string());
    // The id is kept so that restore_page or the destructor of Shell can stop the timer before it
    // calls back.
    w.room_watch = g_timeout_add_seconds(kRoomWatchSeconds, look_for_room, &w);
  }
}

std::string origin_of(const char* uri) {
  if (uri == nullptr) return {};
  std::string_view u(uri);
  auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return std::string(u.substr(0, u.find(':')));
  auto host_end = u.find('/', scheme_end + 3);
  return std::string(u.substr(0, host_end));
}

bool is_own_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  // The origin must be followed by a slash or by nothing. A plain prefix test would also accept a
  // longer host name that merely begins with ours. The size is compared first, so the index stays
  // in range.
  return u.starts_with(kOrigin) && (u.size() == kOrigin.size() || u[kOrigin.size()] == '/');
}

// Builds the JSON text that the bridge hands to the page: ok, and then either json with the value
// or the error, or bytes in base64. A string cannot carry raw bytes, and base64 makes 4 characters
// of every 3 bytes. The headers of a framed answer are not sent this way.
std::string reply_text(const Answer& a) {
  json::Writer w;
  w.begin_object();
  w.field("ok", a.has_value());
  if (a) {
    if (const auto* bytes = std::get_if<Bytes>(&*a)) {
      w.field("bytes", base64::encode(std::span<const std::uint8_t>(*bytes)));
    } else if (const auto* framed = std::get_if<BytesWithHeaders>(&*a)) {
      w.field("bytes", base64::encode(std::span<const std::uint8_t>(framed->bytes)));
    } else {
      w.key("json").value(std::get<json::Value>(*a));
    }
  } else {
    w.key("json").value(a.error());
  }
  w.end_object();
  return std::move(w).take();
}

// The page keeps its timers at full rate while the window is hidden.
void disable_hidden_page_throttling(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    std::string_view id = webkit_feature_get_identifier(f);
    // Features are found by their identifier, so one that the library does not have is simply not
    // met and the rest are still switched off.
    if (id == "HiddenPageDOMTimerThrottling" || id == "DOMTimersThrottling" || id == "HiddenPageCSSAnimationSuspension")
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

// Scheme and signal callbacks hold the plain address of this object, so it must stay where it is
// from the moment create registers the first one. Moving the unique_ptr that holds it into the
// Shell does not move the object.
struct Shell::Impl {
  Options options;
  std::unique_ptr<PrivateTree> private_data;  // keeps the web view's folder 0700 and its files 0600
  mutable std::mutex links_mu;  // guards options.start_links after creation
  Shell* self = nullptr;
  WebKitWebContext* context = nullptr;
  SchemeHandler scheme;
  InvokeHandler invoke;
  AccessCheck access;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::function<void(const std::string&)> external;
  // By window label; a window without a handler is hidden when its close button is pressed.
  std::map<std::string, std::function<void()>> close_handlers;
  std::map<std::string, std::function<void(const std::string&)>> address_handlers;
  std::vector<std::unique_ptr<Window>> windows;  // main thread
  // The set repeats the labels of windows, so that has_window can answer on any thread without
  // touching the list itself.
  mutable std::mutex labels_mu;
  std::set<std::string, std::less<>> labels;  // guarded by labels_mu
  // Written by the task that quit posts and read by run once the main loop has returned.
  int exit_code = 0;

  // The pointer stays valid when the list grows, since the list holds unique_ptrs and only those
  // are moved.
  Window* find(std::string_view label) const {
    for (const auto& w : windows)
      if (w->label == label) return w.get();
    return nullptr;
  }
  Window* find_by_content(WebKitUserContentManager* m) const {
    for (const auto& w : windows)
      if (w->content == m) return w.get();
    return nullptr;
  }

  Window* find_by_view(WebKitWebView* view) const {
    for (const auto& w : windows)
      if (view != nullptr && w->view == view) return w.get();
    return nullptr;
  }

  // Answers a request for content on the main thread. Paths of the raw channel branch off; the
  // rest is asked of the scheme handler. A failure, or no handler at all, becomes a "not found"
  // error, and a success has status 200.
  void serve(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path != nullptr && std::string_view(path).starts_with(kRawChannelPath)) {
      serve_raw(request, std::string_view(path).substr(kRawChannelPath.size()));
      return;
    }
    auto answer = scheme ? scheme(path ? path : "/") : Result<SchemeResponse, std::string>(fail(std::string("no content")));
    if (!answer) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", answer.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The body moves to the heap and is lent to GBytes without a copy. The free function deletes
    // it when the last reader has let go, which may be long after this method returned.
    auto* body = new Bytes(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, answer->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : answer->headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // The response takes the headers over, so they are not released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop our own references; WebKit holds what it still needs to send the body.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- the raw channel (see kRawChannelPath)

  // One request of the raw channel, from its arrival until its answer.
  struct RawCall {
    Impl* impl = nullptr;
    WebKitURISchemeRequest* request = nullptr;  // referenced until finished
    GInputStream* body = nullptr;               // owned; null for an empty body
    Invocation call;
    // The body holds the command's arguments as JSON. Such a body stays in memory, because it is
    // parsed as a whole.
    bool json_args = false;
    // The bytes held in memory: the whole body, or the part that has not gone to the spool file
    // yet. During a read it is longer than filled, by the number of bytes asked for.
    Bytes data;
    std::size_t filled = 0;      // bytes of `data` read so far
    int spool = -1;              // the unlinked file a large body goes to, once it is past the memory's share
    std::uint64_t spooled = 0;   // bytes written to it
    // Set at the first attempt, so that a failed one is not repeated at each step, and so that no
    // second file is opened after unspool.
    bool spool_tried = false;
    // Releases whatever is still held. A member that was handed on must be set to null or -1
    // first, as dispatch_raw does with the descriptor.
    ~RawCall() {
      if (spool >= 0) ::close(spool);
      if (body) g_object_unref(body);
      if (request) g_object_unref(request);
    }
    std::uint64_t taken() const { return spooled + filled; }
  };

  // An unlinked file of our own for a large body: nobody else can open it,
  // and it goes with its last descriptor.
  int spool_file() const {
    std::error_code ec;
    std::filesystem::path dir =
        options.webview_dir.empty() ? std::filesystem::temp_directory_path(ec) : options.webview_dir;
    // O_TMPFILE makes a file that has no name at all. Not every file system supports it, so the
    // fallback makes a named one and unlinks it at once; the open descriptor keeps it usable.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = (dir / "raw-body-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
  }

  // Moves what `data` holds to the spool file.
  static bool spool_out(RawCall* raw) {
    // A write that fails may still have put some bytes into the file. The counts are left as they
    // were, so unspool reads back only what was counted and takes the rest from data, which is
    // untouched.
    if (!fdio::write_all(raw->spool, std::string_view(reinterpret_cast<const char*>(raw->data.data()), raw->filled)))
      return false;
    raw->spooled += raw->filled;
    raw->filled = 0;
    return true;
  }

  // Answers with a body held in memory. It takes no reference on the request and drops none; that
  // is left to the caller.
  static void finish_raw(WebKitURISchemeRequest* request, int status, std::string_view mime, Bytes body,
                         const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto* owned = new Bytes(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    respond_raw(request, status, mime, stream, static_cast<gint64>(g_bytes_get_size(bytes)), extra);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Every response of the raw channel is built here, so the no-store header is on all of them,
  // errors included. The stream and the request remain the caller's.
  static void respond_raw(WebKitURISchemeRequest* request, int status, std::string_view mime, GInputStream* stream,
                          gint64 length, const std::vector<std::pair<std::string, std::string>>& extra) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    std::string type(mime);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    for (const auto& [k, v] : extra) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // Bytes that must pass their check: they go out at once, the check runs
  // here (the answering thread) beside the sending, and the response ends
  // only once it passed; a failure ends it with an error, which the page's
  // fetch reports as a failed read, never as the bytes.
  static void finish_raw_checked(Shell* shell, WebKitURISchemeRequest* request, const std::string& name,
                                 BytesWithHeaders framed) {
    // Shared by the stream and the check, because the sending and the checking run side by side
    // and either may finish first.
    auto bytes = std::make_shared<const Bytes>(std::move(framed.bytes));
    GInputStream* stream = checked_stream_new(bytes);
    // The stream now has two references, one for each of the tasks posted below, and each task
    // drops its own.
    g_object_ref(stream);
    // The reference on the request that dispatch_raw took ends in this task, so nothing after it
    // may use the request.
    shell->post([request, stream, length = static_cast<gint64>(bytes->size()), headers = std::move(framed.headers)] {
      respond_raw(request, 200, "application/octet-stream", stream, length, headers);
      g_object_unref(stream);
      g_object_unref(request);
    });
    std::optional<json::Value> failed = framed.check(*bytes);
    std::optional<std::string> error;
    if (failed) {
      // An error object gives its message; anything else is written out as JSON, so the log line
      // has words in both cases.
      const json::Value* message = failed->is_object() ? failed->find("message") : nullptr;
      error = message && message->is_string() ? message->as_string() : json::write(*failed);
      log::warn(kTarget, "raw channel: the answer of {} failed its check: {}", name, *error);
    }
    // Posted in both cases, with an empty error when the check passed, since the response cannot
    // end before the stream is settled. It is posted after the sending at the same priority, so it
    // also runs after it.
    shell->post([stream, error = std::move(error)]() mutable {
      checked_stream_settle(stream, std::move(error));
      g_object_unref(stream);
    });
  }

  static Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

  static void finish_raw_error(WebKitURISchemeRequest* request, int status, const json::Value& error) {
    finish_raw(request, status, "application/json", text_bytes(json::write(error)));
  }

  // Who may use the raw channel: a window of ours on the embedded origin, and
  // a request that its own page made (no Origin of another page, and a header
  // that another origin could only send after a preflight, which is refused
  // here like every other method but POST). A form or a fetch of an outside
  // page, in this window or any other, stops here.
  std::optional<std::string> raw_refusal(WebKitURISchemeRequest* request) const {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const Window* w = find_by_view(view);
    // The address is read from the view at each request, since a view can move on after its window
    // was made. All three tests must hold: a known window, one that was not opened on an outside
    // page, and a page of our origin now.
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    if (w == nullptr || !w->external_origin.empty() || !is_own_uri(page))
      return fmt::format("a page outside the application ({})", origin_of(page));
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // A request without a header list passes this test and is refused by the last one, which needs
    // the bridge's header.
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    // The page's own requests carry no Origin here; another origin's do.
    if (origin != nullptr && std::string_view(origin) != kOrigin)
      return fmt::format("a request of another origin ({})", origin);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method == nullptr || std::string_view(method) != "POST")
      return fmt::format("a {} request", method ? method : "methodless");
    std::string marker(kRawChannelHeader);
    if (headers == nullptr || soup_message_headers_get_one(headers, marker.c_str()) == nullptr)
      return std::string("a request without the bridge's header");
    return std::nullopt;
  }

  // Checks who asks, reads the command's name from the path and starts a RawCall. From then on the
  // chain of reads owns that object: it ends in dispatch_raw or in an error answer, and each of
  // those deletes it.
  void serve_raw(WebKitURISchemeRequest* request, std::string_view escaped) {
    if (auto refusal = raw_refusal(request)) {
      log::warn(kTarget, "raw channel: refused {}", *refusal);
      finish_raw_error(request, 403, json::Value::from_string("the raw channel serves only the application's own pages"));
      return;
    }
    std::string path(escaped);
    gchar* unescaped = g_uri_unescape_string(path.c_str(), nullptr);
    // A malformed escape makes the call above return null; the text is then taken as it came.
    const std::string decoded = unescaped ? unescaped : path;
    g_free(unescaped);
    std::string_view name = decoded;
    // Tested on the decoded name, so an escaped slash counts too: a%2Fb becomes a/b and is
    // answered with 404. Plugin commands are turned away because they belong to route, where the
    // access check is asked.
    if (name.empty() || name.starts_with("plugin:") || name.find('/') != std::string_view::npos ||
        name.find('?') != std::string_view::npos) {
      finish_raw_error(request, 404, json::Value::from_string(fmt::format("Command {} not found", name)));
      return;
    }
    auto* raw = new RawCall;
    raw->impl = this;
    raw->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    raw->body = webkit_uri_scheme_request_get_http_body(request);
    const Window* w = find_by_view(webkit_uri_scheme_request_get_web_view(request));
    raw->call.name = std::string(name);
    raw->call.window = w ? w->label : std::string();
    // Fixed text, since raw_refusal has let only pages of this origin come this far.
    raw->call.origin = std::string(kOrigin);
    raw->call.raw_channel = true;
    RawBody body;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, headers);
      const char* k = nullptr;
      const char* v = nullptr;
      while (soup_message_headers_iter_next(&it, &k, &v)) body.headers.emplace_back(k, v);
    }
    std::optional<std::string> type = body.header("Content-Type");
    // Either the bare type or the type with parameters, as in application/json; charset=utf-8. A
    // plain prefix test would also take application/jsonp.
    raw->json_args = type && (*type == "application/json" || type->starts_with("application/json;"));
    // For JSON this is a placeholder, which dispatch_raw replaces with the parsed arguments.
    raw->call.payload = std::move(body);
    // Room is only reserved, never touched: a small body costs what it holds.
    raw->data.reserve(raw->json_args ? options.raw_body_limit + 1 : options.raw_body_in_memory + 1);
    read_raw(raw);
  }

  // Reads the body a step at a time off the main thread, stopping one byte
  // past the limit; a body of bytes past the memory's share goes on into the
  // spool file a step at a time. Then hands the call on.
  static void read_raw(RawCall* raw) {
    constexpr std::size_t kStep = 1 << 20;
    const Options& o = raw->impl->options;
    // One byte past the limit is enough to show that a body is too large without reading the rest:
    // with a limit of 100, at most 101 bytes are taken.
    const std::size_t cap = o.raw_body_limit + 1;
    // The body has ended, which the read callback marks with null, or the cap is reached.
    if (raw->body == nullptr || raw->taken() >= cap) {
      // What is still in memory goes to the file first, because a spooled body consists of the
      // file alone. If that write fails, unspool may bring everything back into memory; spool is
      // then -1 and the body goes on as plain bytes.
      if (raw->spool >= 0 && !spool_out(raw) && !unspool(raw)) {
        fail_raw_spool(raw);
        return;
      }
      dispatch_raw(raw);
      return;
    }
    // The file is opened only when a body has really outgrown its share of memory, so a small one
    // never touches the disk. If it cannot be opened, the body just keeps growing in memory up to
    // the cap.
    if (!raw->json_args && !raw->spool_tried && raw->filled > o.raw_body_in_memory) {
      raw->spool_tried = true;
      raw->spool = raw->impl->spool_file();
      if (raw->spool < 0) log::warn(kTarget, "raw channel: no file for a large body, kept in memory: {}", std::strerror(errno));
    }
    // With a file open, memory is emptied whenever a full step has gathered, so the rest of the
    // body needs about one step of it, however long it is.
    if (raw->spool >= 0 && raw->filled >= kStep && !spool_out(raw) && !unspool(raw)) {
      fail_raw_spool(raw);
      return;
    }
    // Never 0, since taken is below the cap here. With 30 bytes left before the cap, 30 are asked
    // for and not a whole step.
    const std::size_t want = std::min<std::uint64_t>(kStep, cap - raw->taken());
    // Grown by what is asked for and cut back by the callback to what came. The read writes
    // straight into this buffer, so nothing may resize data until the callback has run.
    raw->data.resize(raw->filled + want);
    g_input_stream_read_all_async(
        raw->body, raw->data.data() + raw->filled, want, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user) {
          auto* call = static_cast<RawCall*>(user);
          gsize got = 0;
          GError* error = nullptr;
          const bool ok = g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &got, &error);
          // Has to be worked out before filled changes: the size set for the read, less what was
          // there before it, is the number of bytes asked for.
          const std::size_t asked = call->data.size() - call->filled;
          call->filled += got;
          call->data.resize(call->filled);
          if (!ok) {
            log::warn(kTarget, "raw channel: the request body could not be read: {}", error ? error->message : "");
            if (error) g_error_free(error);
            finish_raw_error(call->request, 400, json::Value::from_string("the request body could not be read"));
            delete call;
            return;
          }
          // A read of this kind comes back short only at the end of the stream. A body of exactly
          // 1 MiB under a larger cap therefore takes a second read, which brings 0 bytes and ends
          // it.
          if (got < asked) {  // the end of the body
            g_object_unref(call->body);
            call->body = nullptr;
          }
          // The callback runs from the main loop after the earlier call has returned, so the steps
          // do not pile up on the stack.
          read_raw(call);
        },
        raw);
  }

  // A spool write met a full disk: what the spool holds comes back into
  // memory and the body goes on there, so that its command (not the channel)
  // answers, in its own words. False when it cannot be read back.
  static bool unspool(RawCall* raw) {
    // Saved before another call can change it. The error of the failed write decides whether the
    // body may go on in memory, and it is put back when the spool cannot be read, so that
    // fail_raw_spool logs the true cause.
    const int err = errno;
    if (!fs::is_disk_full(err)) return false;
    // The spooled part goes first and the unwritten rest after it, which is the order they arrived
    // in: 3 MiB from the file and 1 MiB from memory make 4 MiB.
    Bytes back(raw->spooled + raw->filled);
    for (std::uint64_t done = 0; done < raw->spooled;) {
      // Reads at an offset of its own, so the position that the failed write left behind does not
      // matter. A read may bring less than was asked, hence the loop.
      ssize_t n = ::pread(raw->spool, back.data() + done, raw->spooled - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means that the file is shorter than the count, which is as much a failure as an error
      // is.
      if (n <= 0) {
        errno = err;
        return false;
      }
      done += static_cast<std::uint64_t>(n);
    }
    std::copy_n(raw->data.begin(), raw->filled, back.begin() + static_cast<std::ptrdiff_t>(raw->spooled));
    ::close(std::exchange(raw->spool, -1));
    // The counts now describe a body that was never spooled. The flag spool_tried stays set, so no
    // new file is opened on the full disk.
    raw->spooled = 0;
    raw->filled = back.size();
    raw->data = std::move(back);
    log::warn(kTarget, "raw channel: {}; a large body is kept in memory", fs::kDiskFullText);
    return true;
  }

  // Reads errno, so it must be called straight after the failed write or unspool. It answers the
  // request and ends the call.
  static void fail_raw_spool(RawCall* raw) {
    log::warn(kTarget, "raw channel: the request body could not be kept: {}", std::strerror(errno));
    finish_raw_error(raw->request, 500, json::Value::from_string("the request body could not be kept"));
    delete raw;
  }

  // Gives the finished body its final form and hands the call to the invoke handler. The RawCall
  // ends here, so the answer, which may come much later and from another thread, depends only on
  // what the responder holds.
  static void dispatch_raw(RawCall* raw) {
    Impl* impl = raw->impl;
    if (raw->json_args) {
      auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data.data()), raw->data.size()));
      // Arguments must be an object, so a list or a bare number is refused in the same way as text
      // that does not parse.
      if (!parsed || !parsed->is_object()) {
        finish_raw_error(raw->request, 400, json::Value::from_string("malformed bridge message"));
        delete raw;
        return;
      }
      raw->call.payload = std::move(*parsed);
    } else if (raw->spool >= 0) {
      // The descriptor passes to the SpooledBody. The exchange leaves -1 behind, so the destructor
      // of RawCall does not close it as well.
      std::get<RawBody>(raw->call.payload).spooled =
          std::make_shared<const SpooledBody>(std::exchange(raw->spool, -1), raw->spooled);
      raw->data = Bytes();
    } else {
      std::get<RawBody>(raw->call.payload).bytes = std::move(raw->data);
    }
    // A reference for the responder, since deleting the RawCall drops the one it had. The task
    // that sends the answer releases it.
    WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(raw->request));
    Shell* shell = impl->self;
    Responder responder([shell, request, name = raw->call.name](Answer answer) {
      if (answer) {
        // Only a framed answer with a check goes out while it is being checked, and that path has
        // to run here, on the answering thread.
        if (auto* framed = std::get_if<BytesWithHeaders>(&*answer); framed && framed->check) {
          finish_raw_checked(shell, request, name, std::move(*framed));
          return;
        }
      }
      // A posted function must be copyable. Through a shared pointer such a copy does not copy the
      // bytes, and the task can still move them out.
      auto done = std::make_shared<Answer>(std::move(answer));
      shell->post([request, done] {
        Answer& a = *done;
        if (!a) {
          // The command's own error goes out as JSON with status 400, which lets the page tell it
          // from a result.
          finish_raw_error(request, 400, a.error());
        } else if (auto* bytes = std::get_if<Bytes>(&*a)) {
          finish_raw(request, 200, "application/octet-stream", std::move(*bytes));
        } else if (auto* framed = std::get_if<BytesWithHeaders>(&*a)) {
          finish_raw(request, 200, "application/octet-stream", std::move(framed->bytes), framed->headers);
        } else {
          finish_raw(request, 200, "application/json", text_bytes(json::write(std::get<json::Value>(*a))));
        }
        g_object_unref(request);
      });
    });
    Invocation call = std::move(raw->call);
    delete raw;
    // Copied before the call is moved into the handler, because the error text below still needs
    // the name.
    std::string name = call.name;
    if (!impl->invoke || !impl->invoke(std::move(call), responder))
      responder.answer(answer_error_text(fmt::format("Command {} not found", name)));
  }

  // One call from a page: parse, check where it comes from, route, answer once.
  void on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    // This reference and the one on the script context last until the posted answer has been
    // given. The refusals below answer through the same responder, so they release both as well.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    Shell* shell = self;
    Responder responder([shell, reply, js](Answer a) {
      if (a) {
        // The bridge sends an answer in one piece, so the check runs before the sending here, and
        // a failure takes the place of the answer.
        if (auto* framed = std::get_if<BytesWithHeaders>(&*a); framed && framed->check) {
          if (auto failed = framed->check(framed->bytes)) a = fail(std::move(*failed));
        }
      }
      // Encoded on the thread that answers, so a command that answers from another thread keeps
      // this work off the main loop. Only the calls on the script context are posted.
      std::string text = reply_text(a);
      shell->post([reply, js, text = std::move(text)] {
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });

    // Read anew for each call, because the view may have moved on since its window was made.
    const char* uri = webkit_web_view_get_uri(w.view);
    if (!is_own_uri(uri)) {
      log::warn(kTarget, "bridge: refused a call from a page outside the application ({})", origin_of(uri));
      responder.answer(answer_error_text("the command bridge serves only the application's own pages"));
      return;
    }
    gchar* raw_text = jsc_value_to_string(value);
    auto parsed = json::parse(raw_text ? raw_text : "");
    g_free(raw_text);
    const json::Value* cmd = parsed ? parsed->find("cmd") : nullptr;
    if (!parsed || cmd == nullptr || !cmd->is_string()) {
      responder.answer(answer_error_text("malformed bridge message"));
      return;
    }
    Invocation call;
    call.name = cmd->as_string();
    // The window and the origin are filled in from what the shell knows and not from the message,
    // so a page cannot give another window's label to the access check.
    call.window = w.label;
    call.origin = std::string(kOrigin);
    // A string in raw is a base64 body, and args is then not looked at. Headers with values other
    // than strings are left out.
    if (const json::Value* raw = parsed->find("raw"); raw && raw->is_string()) {
      RawBody body;
      auto decoded = base64::decode(raw->as_string());
      if (!decoded) {
        responder.answer(answer_error_text("malformed raw body"));
        return;
      }
      body.bytes = std::move(*decoded);
      if (const json::Value* h = parsed->find("headers"); h && h->is_object()) {
        for (const auto& m : h->members())
          if (m.value.is_string()) body.headers.emplace_back(m.key, m.value.as_string());
      }
      call.payload = std::move(body);
    } else {
      const json::Value* args = parsed->find("args");
      // Missing arguments become an empty object, so a command can look up its keys as usual.
      call.payload = args ? *args : json::Value::object();
    }
    route(std::move(call), responder);
  }

  void route(Invocation call, const Responder& responder) {
    // A view into the call's own text, so the call must not be moved while it is in use. The
    // plugin branch only lends the call out, and the branch below copies the name first.
    std::string_view name = call.name;
    if (name.starts_with("plugin:")) {
      auto bar = name.find('|');
      if (bar == std::string_view::npos) {
        responder.answer(answer_error_text(fmt::format("Command {} not found", name)));
        return;
      }
      // For plugin:store|get the bar is at index 12. The prefix has 7 characters, so the plugin's
      // name is the 5 from index 7, store, and the command is what follows the bar, get.
      std::string plugin(name.substr(7, bar - 7));
      std::string command(name.substr(bar + 1));
      if (access) {
        // Asked with the full name, plugin and command together, before any plugin sees the call.
        if (auto refusal = access(name, call.window, call.origin)) {
          responder.answer(answer_error_text(*refusal));
          return;
        }
      }
      for (const auto& p : plugins) {
        // A plugin that does not know the command returns false and the search goes on, so two
        // plugins may share a name and split its commands.
        if (p->name() == plugin && p->handle(command, call, responder)) return;
      }
      responder.answer(answer_error_text(fmt::format("Command {} not found", name)));
      return;
    }
    std::string copy = call.name;
    if (!invoke || !invoke(std::move(call), responder)) {
      responder.answer(answer_error_text(fmt::format("Command {} not found", copy)));
    }
  }

  // The window never leaves the embedded origin: other addresses are handed
  // to the external-link handler (which applies the opener's scope) when the
  // person asked for them, and dropped otherwise.
  gboolean decide(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // FALSE leaves a decision to WebKit, while TRUE says that it was made here. Only navigations
    // and new windows are judged; a decision about a response, for one, passes on.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A window on an outside page stays on that page's origin (and never
    // reaches the application's own pages, which would find no bridge).
    for (const auto& x : windows) {
      if (x->view != view || x->external_origin.empty()) continue;
      // Moving within the outside page's own origin is left to WebKit. A new window is refused
      // even for the same origin, since the type has to be a navigation.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && origin_of(uri) == x->external_origin)
        return FALSE;
      webkit_policy_decision_ignore(decision);
      log::warn(kTarget, "navigation away from the outside page's origin refused");
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    // A new window and a clicked link count as the person's wish. Other kinds of navigation, such
    // as a reload or a form being sent, do not.
    bool asked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                 webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // An own address that was to open in a new window is dropped without a log line, since neither
    // branch takes it.
    if (asked && uri && !is_own_uri(uri) && external) external(uri);
    else if (!is_own_uri(uri)) log::warn(kTarget, "navigation away from the application refused");
    return TRUE;
  }
};

// The Impl exists before its Shell does, so the way back is set here. The responders post through
// it, which means that no call may be served earlier.
Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

// The windows are destroyed here, while the Impl still lives, because their signal handlers point
// to it. Each timer goes before its window, since its callback would use both. The content
// managers and the context are references of our own.
Shell::~Shell() {
  for (auto& w : impl_->windows) {
    if (w->room_watch != 0) g_source_remove(w->room_watch);
    if (w->window) gtk_widget_destroy(w->window);
    if (w->content) g_object_unref(w->content);
  }
  if (impl_->context) g_object_unref(impl_->context);
}

Result<std::unique_ptr<Shell>, std::string> Shell::create(Options options) {
  // Reports a missing display as an error that the caller can handle; plain gtk_init would end the
  // process.
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string("cannot open a display"));
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // What the page keeps (local storage with the worker id and the spent
  // pairing codes, among others) is for this user alone, as the settings are.
  if (!impl->options.webview_dir.empty()) {
    auto kept = PrivateTree::start(impl->options.webview_dir);
    if (kept) {
      impl->private_data = std::move(*kept);
    } else {
      log::warn(kTarget, "the web view's data folder is not kept private: {}", kept.error());
    }
  }
  std::string data = impl->options.webview_dir.string();
  // Inside the data folder, so the watch that keeps that folder private covers the cache as well.
  std::string cache = (impl->options.webview_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  std::string scheme(kScheme);
  // The callback gets the plain address of the Impl, which stays the same when the unique_ptr
  // moves into the Shell at the end.
  webkit_web_context_register_uri_scheme(
      impl->context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer user) { static_cast<Impl*>(user)->serve(request); }, impl.get(),
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // Without this, WebKit would withhold from our pages the features that it offers only in a
  // secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // The application's own pages may notify from the start: Notification.permission reads "granted".
  g_signal_connect(impl->context, "initialize-notification-permissions",
                   G_CALLBACK(+[](WebKitWebContext* context, gpointer) {
                     std::string origin_uri(kOrigin);
                     WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri(origin_uri.c_str());
                     GList* allowed = g_list_append(nullptr, own);
                     webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
                     // WebKit takes what it needs from the list during the call, so the list and
                     // our reference on the origin are released here.
                     g_list_free(allowed);
                     webkit_security_origin_unref(own);
                   }),
                   nullptr);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

// The setters take no lock, and the values are read on the main thread, so they should be set
// there, before the first page can call.
void Shell::set_scheme_handler(SchemeHandler handler) { impl_->scheme = std::move(handler); }
void Shell::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }
void Shell::set_access_check(AccessCheck check) { impl_->access = std::move(check); }
void Shell::add_plugin(std::unique_ptr<Plugin> plugin) { impl_->plugins.push_back(std::move(plugin)); }

bool Shell::has_plugin(std::string_view name) const {
  for (const auto& p : impl_->plugins) {
    if (p->name() == name) return true;
  }
  return false;
}
void Shell::set_external_link_handler(std::function<void(const std::string&)> handler) {
  impl_->external = std::move(handler);
}
// Looked up at each close request, so it may also be set or replaced when the window already
// exists.
void Shell::on_close_requested(std::string label, std::function<void()> handler) {
  impl_->close_handlers[std::move(label)] = std::move(handler);
}
// Must come before create_window for the same label, which connects the signal only if a handler
// is there already. Once connected, a later call can still replace the function.
void Shell::on_address_changed(std::string label, std::function<void(const std::string& uri)> handler) {
  impl_->address_handlers[std::move(label)] = std::move(handler);
}

// Builds from the inside out: the content manager with the bridge, the view that needs it, the
// signals, then the window around the view. The entry joins the list last, so handlers that look a
// window up find it only from then on.
Result<void, std::string> Shell::create_window(const WindowSettings& s) {
  // Handlers, lookups and the answers to a page all go by label, so a second window with the same
  // one could not be told apart.
  if (impl_->find(s.label)) return fail("a window labelled " + s.label + " exists");
  auto w = std::make_unique<Window>();
  w->label = s.label;
  w->zoom_hotkeys = s.zoom_hotkeys;
  if (!impl_->options.webview_dir.empty()) w->engine_folders.push_back(impl_->options.webview_dir);
  w->engine_folders.emplace_back(g_get_user_cache_dir());

  // This setting belongs to the screen and not to one window, so it reaches all of the program's
  // windows, and a later window without dark_theme does not take it back.
  if (s.dark_theme) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  w->external_origin = s.external_url.empty() ? std::string() : origin_of(s.external_url.c_str());
  w->content = webkit_user_content_manager_new();
  // An outside page gets no bridge at all: no handler, no script.
  if (w->external_origin.empty()) {
    // With no world named, the handler is registered for the page's own scripts, which are the
    // ones that call it.
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr);
    std::string script(bridge_script());
    // Injected at the start of the document, so the bridge is there before the page's own scripts
    // run, and only into the top frame, so embedded frames do not get it.
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, user_script);
    webkit_user_script_unref(user_script);
  }
  // Connected for an outside page too, where it stays silent because no handler was registered
  // above.
  g_signal_connect(w->content, "script-message-with-reply-received::quelvo",
                   G_CALLBACK(+[](WebKitUserContentManager* m, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     Window* win = impl->find_by_content(m);
                     if (win == nullptr) return FALSE;
                     impl->on_message(*win, value, reply);
                     return TRUE;
                   }),
                   impl_.get());

  // Both properties can be given only while the view is being made, which is why the content
  // manager had to be ready first.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                         w->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!s.background_throttling) disable_hidden_page_throttling(settings);
  GdkRGBA bg;
  // A colour that cannot be parsed leaves the view with its usual background.
  if (gdk_rgba_parse(&bg, s.background.c_str())) webkit_web_view_set_background_color(w->view, &bg);
  if (!s.accept_drops) gtk_drag_dest_unset(GTK_WIDGET(w->view));
  if (impl_->address_handlers.contains(s.label)) {
    g_signal_connect(w->view, "notify::uri", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       for (const auto& x : impl->windows) {
                         if (x->view != view) continue;
                         const char* uri = webkit_web_view_get_uri(view);
                         impl->address_handlers[x->label](uri ? uri : "");
                       }
                     }),
                     impl_.get());
  }
  // Notification permission: granted to the embedded origin, refused to any other.
  g_signal_connect(w->view, "permission-request", G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request, gpointer)
                                                                  -> gboolean {
                     // Other kinds of request go to WebKit's default, which denies them.
                     if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
                     if (is_own_uri(webkit_web_view_get_uri(view))) webkit_permission_request_allow(request);
                     else webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(w->view, "show-notification", G_CALLBACK(+[](WebKitWebView* view, WebKitNotification* n, gpointer data)
                                                                 -> gboolean {
                     // TRUE tells WebKit that the notice was dealt with, so it does not show one
                     // of its own.
                     if (!is_own_uri(webkit_web_view_get_uri(view))) return TRUE;  // shown by nobody
                     const char* title = webkit_notification_get_title(n);
                     const char* body = webkit_notification_get_body(n);
                     const std::string& name = static_cast<Impl*>(data)->options.app_name;
                     // Stands in when the application gave no name. If the program has none
                     // either, the word notice is used, since show_notice needs some name for the
                     // service.
                     const char* prg = g_get_prgname();
                     show_notice(name.empty() ? std::string(prg ? prg : "notice") : name, title ? title : "", body ? body : "");
                     return TRUE;
                   }),
                   impl_.get());
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
                     for (const auto& x : static_cast<Impl*>(data)->windows) {
                       if (x->view == view) on_web_process_ended(*x, reason);
                     }
                   }),
                   impl_.get());
  g_signal_connect(w->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer data)
                                  -> gboolean { return static_cast<Impl*>(data)->decide(v, d, t); }),
                   impl_.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, s.title.c_str());
  gtk_window_set_default_size(win, s.width, s.height);
  if (s.min_width > 0 || s.min_height > 0) {
    GdkGeometry geo{};
    geo.min_width = s.min_width;
    geo.min_height = s.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, s.resizable);
  gtk_window_set_decorated(win, s.decorated);
  gtk_window_set_accept_focus(win, TRUE);
  // The view is created with a floating reference, which the window takes over here, so from now
  // on the window decides how long the view lives.
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     for (const auto& x : impl->windows) {
                       if (x->window != widget) continue;
                       auto it = impl->close_handlers.find(x->label);
                       // A handler that is present but empty counts as none, so the window is
                       // hidden in that case too.
                       if (it != impl->close_handlers.end() && it->second) it->second();
                       else gtk_widget_hide(widget);
                     }
                     return TRUE;  // the window is never destroyed by a close request
                   }),
                   impl_.get());
  g_signal_connect(w->window, "key-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* key, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     // FALSE hands the key on to the page, so typing without Ctrl is not touched.
                     if (!(key->state & GDK_CONTROL_MASK)) return FALSE;
                     for (const auto& x : impl->windows) {
                       if (x->window != widget || !x->zoom_hotkeys) continue;
                       double z = webkit_web_view_get_zoom_level(x->view);
                       switch (key->keyval) {
                         // Each step multiplies or divides by 1.1, so one plus and one minus
                         // cancel out: 1.0, 1.1, 1.0. The equals key counts as plus, since many
                         // keyboards have both on one key.
                         case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add: z *= 1.1; break;
                         case GDK_KEY_minus: case GDK_KEY_KP_Subtract: z /= 1.1; break;
                         case GDK_KEY_0: case GDK_KEY_KP_0: z = 1.0; break;
                         default: return FALSE;
                       }
                       webkit_web_view_set_zoom_level(x->view, z);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   impl_.get());

  // The page "index.html" is the origin's root, which is where a client-side
  // router expects to start.
  std::string uri = std::string(kOrigin) + "/" + (s.page == "index.html" ? std::string() : s.page);
  // An outside address takes the place of the page altogether.
  if (!s.external_url.empty()) uri = s.external_url;
  w->start_uri = uri;
  webkit_web_view_load_uri(w->view, uri.c_str());
  if (s.visible) {
    gtk_widget_show_all(w->window);
    if (s.focused) gtk_window_present(win);
  } else {
    // A window that starts hidden still gets its native window, and the view inside is marked as
    // shown, so it appears as soon as the window itself does.
    gtk_widget_realize(w->window);
    gtk_widget_show(GTK_WIDGET(w->view));
  }
  {
    // Guards only the set of labels; the list of windows has no lock and is changed on the main
    // thread.
    std::lock_guard lock(impl_->labels_mu);
    impl_->labels.insert(s.label);
  }
  impl_->windows.push_back(std::move(w));
  return {};
}

void Shell::set_default_icon(const std::vector<std::uint8_t>& rgba, int width, int height) {
  // Four bytes per pixel, so 32 by 32 needs 4096. With too few the pixbuf would read past the end,
  // so a mismatch leaves the icon as it was. The factors are widened first, so the product does
  // not overflow an int.
  if (rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) return;
  // Copies the pixels, so the caller's vector need not outlive the icon.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

// May be called from any thread, since it asks the guarded set and not the list of windows.
bool Shell::has_window(std::string_view label) const {
  std::lock_guard lock(impl_->labels_mu);
  return impl_->labels.contains(label);
}

// Like the four methods after it, this may be called from any thread and returns before the window
// has changed. The lookup is part of the posted task, because the list belongs to the main thread;
// a label without a window is passed over.
void Shell::show(std::string label) {
  post([impl = impl_.get(), label] {
    if (Window* w = impl->find(label)) gtk_widget_show_all(w->window);
  });
}
void Shell::hide(std::string label) {
  post([impl = impl_.get(), label] {
    if (Window* w = impl->find(label)) gtk_widget_hide(w->window);
  });
}
void Shell::focus(std::string label) {
  post([impl = impl_.get(), label] {
    if (Window* w = impl->find(label)) gtk_window_present(GTK_WINDOW(w->window));
  });
}
void Shell::unminimize(std::string label) {
  post([impl = impl_.get(), label] {
    if (Window* w = impl->find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
  });
}
void Shell::toggle_maximize(std::string label) {
  post([impl = impl_.get(), label] {
    if (Window* w = impl->find(label)) {
      GtkWindow* win = GTK_WINDOW(w->window);
      if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
      else gtk_window_maximize(win);
    }
  });
}

// Reads the widgets at once instead of posting, since it has a value to return. That makes it a
// method for the main thread only.
std::optional<Shell::WindowState> Shell::window_state(std::string_view label) const {
  Window* w = impl_->find(label);
  if (w == nullptr) return std::nullopt;
  GtkWindow* win = GTK_WINDOW(w->window);
  WindowState s;
  const char* title = gtk_window_get_title(win);
  s.title = title ? title : "";
  s.visible = gtk_widget_get_visible(w->window);
  s.focused = gtk_window_is_active(win);
  s.maximized = gtk_window_is_maximized(win);
  // Null until the window is realized; such a window counts as not minimized.
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  s.minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  // These are logical pixels, so a caller that wants device pixels multiplies them by the scale
  // set below.
  gtk_window_get_size(win, &s.width, &s.height);
  s.scale = gtk_widget_get_scale_factor(w->window);
  return s;
}

// Lends the widget without adding a reference, so the caller must not release it or keep it beyond
// the window's life.
void* Shell::native_window(std::string_view label) const {
  Window* w = impl_->find(label);
  return w ? w->window : nullptr;
}

// Sends an event to each page on our origin. The result says only that the script was posted. A
// page whose bridge is not there yet skips the event through the test at the start of the script,
// and the event is not kept for it.
Result<void, std::string> Shell::emit(std::string event, json::Value payload) {
  // The name is quoted and the payload written as JSON, so both arrive as literals and a quote
  // inside them does not break the script.
  std::string script = fmt::format("window.__QUELVO_BRIDGE__ && window.__QUELVO_BRIDGE__.__deliver({}, {});", json::quote(event),
                                   json::write(payload));
  post([impl = impl_.get(), script = std::move(script)] {
    for (const auto& w : impl->windows) {
      if (!is_own_uri(webkit_web_view_get_uri(w->view))) continue;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
  return {};
}

// Runs a function once on the main loop and may be called from any thread. On the main thread,
// too, it runs later and not inside this call. Posted functions share one priority and so run in
// the order they came, which exit_app and finish_raw_checked rely on.
void Shell::post(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  // With the default priority these tasks do not wait behind GTK's redraws, as plain idle work
  // would. The last argument frees the function after it has run, and also when the source is
  // dropped without running.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Handles what is ready and returns without waiting for more. Tasks posted by the tasks it runs
// are handled too, so one that keeps posting itself would keep it here.
void Shell::run_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

int Shell::run() {
  gtk_main();
  return impl_->exit_code;
}

// The code is stored before the loop is told to stop, and both happen on the main thread, so run
// reads the right value. Tasks posted earlier still run first.
void Shell::quit(int code) {
  post([impl = impl_.get(), code] {
    impl->exit_code = code;
    gtk_main_quit();
  });
}

namespace {

// Shared by the sources of all the signals, so that whichever arrives first can remove the others.
struct TerminationSignals {
  Shell* shell = nullptr;
  int code = 0;
  std::function<void(const std::string&)> note;
  std::vector<std::pair<int, guint>> sources;  // main thread only
};

const char* signal_word(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

// With no new action given, the call only reads the present one. A program started under nohup
// finds SIGHUP ignored here. If the reading fails, the signal counts as not ignored.
bool inherited_ignored(int sig) {
  struct sigaction now {};
  return ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

}  // namespace

// The first signal calls quit, so the exit steps run as for any other end. It also gives the
// signals their default action back, so a second one ends a program that hangs in those steps. A
// signal that was ignored from the start is left alone.
void Shell::quit_on_termination_signals(int code, std::function<void(const std::string& line)> note) {
  auto* state = new TerminationSignals{this, code, std::move(note), {}};  // lives as long as the process
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (inherited_ignored(sig)) {
      if (state->note) state->note(fmt::format("exit: {} was ignored when this program started; it stays ignored", signal_word(sig)));
      continue;
    }
    struct Taken {
      TerminationSignals* state;
      int sig;
    };
    // Each source has its own small record of which signal it stands for; GLib deletes it together
    // with the source.
    auto* taken = new Taken{state, sig};
    // GLib calls this from the main loop and not from inside the signal handler, so it may
    // allocate, write the note and post the quit.
    guint id = g_unix_signal_add_full(
        G_PRIORITY_HIGH, sig,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<Taken*>(data);
          if (t->state->note)
            t->state->note(fmt::format("exit: {} received; running the exit steps (a second one ends the program at once)",
                                       signal_word(t->sig)));
          // The signal's own source is left out, because the return value at the end removes it,
          // and removing it twice would be an error.
          for (auto& [other, source] : t->state->sources)
            if (other != t->sig) g_source_remove(source);
          t->state->sources.clear();
          // GLib restores the default action when a signal's last source
          // goes; set it now as well so nothing is lost in between.
          for (int s : {SIGINT, SIGTERM, SIGHUP})
            if (!inherited_ignored(s)) ::signal(s, SIG_DFL);
          t->state->shell->quit(t->state->code);
          return G_SOURCE_REMOVE;
        },
        taken, [](gpointer data) { delete static_cast<Taken*>(data); });
    // The callback needs the main loop and so cannot run before this method returns, by which time
    // the list is complete.
    state->sources.emplace_back(sig, id);
  }
}

// The copy is made while the lock is held, so a later change of the links does not touch the
// caller's list.
std::vector<std::string> Shell::start_links() const {
  std::lock_guard lock(impl_->links_mu);
  return impl_->options.start_links;
}

// Replaces the whole list, so the deep-link plugin answers with the new links from the next call
// on.
void Shell::set_current_links(std::vector<std::string> links) {
  std::lock_guard lock(impl_->links_mu);
  impl_->options.start_links = std::move(links);
}

}  // namespace quelvo::shell
