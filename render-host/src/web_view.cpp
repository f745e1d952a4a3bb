#include "web_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "quelvo/base/atomic_file.h"
#include "quelvo/base/json.h"

namespace quelvo::render_host {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 900;

// Images, fonts, media and pings (<a ping>); documents, scripts, style
// sheets and fetches always load. WebKit counts beacons as fetches: while
// blocking, pages get a sendBeacon that sends nothing instead.
constexpr std::string_view kBlockRules =
    R"([{"trigger":{"url-filter":".*","resource-type":["image","font","media","ping"]},)"
    R"("action":{"type":"block"}}])";
constexpr const char* kBlockFilterId = "quelvo-block-resources";
constexpr const char* kNoBeacons =
    "Navigator.prototype.sendBeacon = function sendBeacon() { return true; };";

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

int main_resource_status(WebKitWebView* view) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  if (resource == nullptr) return 0;
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  return response == nullptr ? 0 : static_cast<int>(webkit_uri_response_get_status_code(response));
}

void decide(NavigationTracker& t, NavigationOutcome outcome) {
  if (!*t.mailbox) *t.mailbox = outcome;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* web = static_cast<WebView*>(data);
  if (event == WEBKIT_LOAD_STARTED) web->link_unresolved = false;
  NavigationTracker* t = web->tracker;
  if (t == nullptr || *t->mailbox) return;
  if (event == WEBKIT_LOAD_STARTED) {
    t->started = true;
    t->awaiting_next_start = false;
    const char* uri = webkit_web_view_get_uri(view);
    t->started_blank = uri != nullptr && std::string_view(uri) == "about:blank";
  } else if (event == WEBKIT_LOAD_FINISHED && t->started) {
    // A load the engine refuses (a blocked port, say) reports no failure:
    // it shows about:blank in the page's place.
    const char* uri = webkit_web_view_get_uri(view);
    if (!t->started_blank && uri != nullptr && std::string_view(uri) == "about:blank") {
      decide(*t, NavigationOutcome{false, 0});
      return;
    }
    // WebKit reports error statuses as loaded pages; the caller wants them as
    // failed navigations, with the HTTP status as the number.
    int status = main_resource_status(view);
    decide(*t, status >= 400 ? NavigationOutcome{false, status} : NavigationOutcome{true, 0});
  }
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* web = static_cast<WebView*>(data);
  NavigationTracker* t = web->tracker;
  if (t != nullptr && !*t->mailbox && t->started) {
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
        webkit_web_view_is_loading(view)) {
      // Superseded by a newer load (the page navigated on): that one decides.
      t->started = false;
      t->awaiting_next_start = true;
    } else {
      decide(*t, NavigationOutcome{false, web_error_status(error)});
    }
  }
  // Handled: WebKit would otherwise load its error page, a navigation of its own.
  return TRUE;
}

// Nothing waits for a person: a page (or an extraction script) that asks to
// print, or opens a script dialog, gets its answer at once, and a page that
// asks for credentials gets none. Otherwise the web process would wait for a
// click that never comes, and with it every later request.
gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, FALSE); break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, TRUE); break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
    case WEBKIT_SCRIPT_DIALOG_PROMPT: break;  // no text set: prompt() gives null
  }
  return TRUE;
}

gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  webkit_authentication_request_authenticate(request, nullptr);  // goes on without: the 401 page
  return TRUE;
}

void on_is_loading(GObject* object, GParamSpec*, gpointer data) {
  auto* web = static_cast<WebView*>(data);
  NavigationTracker* t = web->tracker;
  if (t == nullptr || *t->mailbox || !t->awaiting_next_start) return;
  if (!webkit_web_view_is_loading(WEBKIT_WEB_VIEW(object))) decide(*t, NavigationOutcome{false, 14});
}

// Nothing is ever saved: a response the engine would save rather than show
// (an attachment, a type it cannot show) is not taken, and a download the
// page starts itself (<a download>, a Blob) is cancelled before it has a
// file. Either way the request answers with the refusal.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (headers == nullptr) return false;
  char* disposition = nullptr;
  if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
  const bool attachment = disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

void refuse_download(WebView& web) {
  web.trouble.download_refused = true;
  web.trouble.any = true;
}

// A link to a place in the page itself: it moves, loads nothing.
bool within_page(WebKitWebView* view, WebKitNavigationAction* action) {
  const char* current = webkit_web_view_get_uri(view);
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (current == nullptr || target == nullptr) return false;
  const std::string_view to(target), from(current);
  const auto hash = to.find('#');
  return hash != std::string_view::npos && to.substr(0, hash) == from.substr(0, from.find('#'));
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        !within_page(view, action)) {
      static_cast<WebView*>(data)->link_unresolved = true;
    }
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  if (!is_attachment(response) && webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
    return FALSE;
  }
  refuse_download(*static_cast<WebView*>(data));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;  // decided: no destination at all
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  webkit_download_cancel(download);
  auto* web = static_cast<WebView*>(data);
  refuse_download(*web);
  web->link_unresolved = false;
}

void mark_memory_exceeded(WebView& web) {
  web.trouble.memory_exceeded = true;
  web.trouble.any = true;
}

void on_web_process_starting(WebKitWebContext*, gpointer data) {
  static_cast<WebView*>(data)->web_processes.starting();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) mark_memory_exceeded(*static_cast<WebView*>(data));
}

// Often enough that a page filling memory as fast as it can gets little
// past the limit before its process is ended.
constexpr guint kMemoryWatchMs = 10;

gboolean on_memory_watch(gpointer data) {
  check_memory(*static_cast<WebView*>(data));
  return G_SOURCE_CONTINUE;
}

// The decimal numbers of a /proc text, in order, each handed to `f`.
template <class F>
void each_number(std::string_view text, F&& f) {
  std::optional<std::uint64_t> n;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n.value_or(0) * 10 + static_cast<std::uint64_t>(c - '0');
    } else if (n) {
      f(*n);
      n.reset();
    }
  }
  if (n) f(*n);
}

// A service worker outlives the page that registered it: it would answer
// later requests of its origin in the page's place, from the profile folder,
// across restarts too. An engine without the switch is not used at all.
Result<void, std::string> turn_off_service_workers(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "ServiceWorkers") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
      found = true;
    }
  }
  webkit_feature_list_unref(features);
  if (!found) return fail(std::string("WebKit web view: the engine cannot turn service workers off"));
  return {};
}

// The share of the volume holding `folder` that `bytes` are, for the engine's
// storage quota, which it takes as such a share; none when the volume cannot
// be measured (the cap between requests still holds then).
std::optional<double> share_of_volume(std::string folder, std::uint64_t bytes) {
  struct statvfs volume {};
  // The folder itself may not exist yet: the engine makes it.
  while (::statvfs(folder.c_str(), &volume) != 0) {
    const auto slash = folder.find_last_of('/');
    if (errno != ENOENT || slash == std::string::npos || slash == 0) return std::nullopt;
    folder.resize(slash);
  }
  const double capacity = static_cast<double>(volume.f_blocks) * static_cast<double>(volume.f_frsize);
  if (capacity <= 0) return std::nullopt;
  return std::min(1.0, static_cast<double>(bytes) / capacity);
}

WebKitWebsiteDataManager* new_data_manager(const std::string& folder, std::uint64_t storage_limit) {
  if (folder.empty()) return webkit_website_data_manager_new(nullptr);
  auto share = share_of_volume(folder, storage_limit);
  if (!share) {
    return webkit_website_data_manager_new("base-data-directory", folder.c_str(), "base-cache-directory",
                                           folder.c_str(), nullptr);
  }
  return webkit_website_data_manager_new("base-data-directory", folder.c_str(), "base-cache-directory",
                                         folder.c_str(), "origin-storage-ratio", *share, "total-storage-ratio", *share,
                                         nullptr);
}

// The bytes the files under `root` take on disk; links are not followed.
std::uint64_t disk_bytes_under(const std::string& root) {
  namespace sfs = std::filesystem;
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(root, ec); !ec && it != sfs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

using FilterOutcome = Result<WebKitUserContentFilter*, std::string>;

Result<void, std::string> render_add_resource_filters(WebView& web, const std::string& store_folder) {
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(store_folder.c_str());
  GBytes* rules = g_bytes_new_static(kBlockRules.data(), kBlockRules.size());
  auto mailbox = make_mailbox<FilterOutcome>();
  webkit_user_content_filter_store_save(
      store, kBlockFilterId, rules, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending<FilterOutcome>> pending(static_cast<Pending<FilterOutcome>*>(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
        if (filter == nullptr) {
          pending->post(fail(error_record(error)));
          g_clear_error(&error);
        } else {
          pending->post(filter);
        }
      },
      new Pending<FilterOutcome>{mailbox});
  g_bytes_unref(rules);
  auto outcome = render_pump_until(mailbox, std::chrono::steady_clock::now() + 30s);
  g_object_unref(store);
  if (!outcome) return fail(std::string("the content filter never compiled (30s)"));
  if (!*outcome) return fail("webkit_user_content_filter_store_save: " + outcome->error());
  web.block_filter = **outcome;
  web.block_beacons = webkit_user_script_new(kNoBeacons, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  return {};
}

}  // namespace

void pump_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void pump_briefly(TimePoint deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return;
  // A timer bounds the blocking iteration; any event that comes sooner ends it.
  GSource* timer = g_timeout_source_new(static_cast<guint>(left < 4 ? left : 4));
  g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(timer, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

std::string error_record(std::string_view code, std::string_view message) {
  return "Error { code: " + std::string(code) + ", message: " + json::quote(message) + " }";
}

std::string error_record(const GError* e) {
  if (e == nullptr) return error_record("none(0)", "no error given");
  return error_record(std::string(g_quark_to_string(e->domain)) + "(" + std::to_string(e->code) + ")",
                      e->message != nullptr ? e->message : "");
}

std::int32_t web_error_status(const GError* e) {
  if (e == nullptr) return 0;
  if (g_error_matches(e, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return 14;
  if (e->domain == G_RESOLVER_ERROR || g_error_matches(e, G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND)) return 13;
  if (e->domain == G_TLS_ERROR) return 5;
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE: return 12;
      case G_IO_ERROR_TIMED_OUT: return 7;
      case G_IO_ERROR_CONNECTION_CLOSED: return 10;  // also the broken pipe
      default: break;
    }
  }
  return 0;
}

std::string memory_exceeded_text(std::uint64_t limit_bytes) {
  return "Memory limit exceeded: the page used more than " + std::to_string(limit_bytes >> 20) + " MiB";
}

WebProcessWatch::~WebProcessWatch() {
  for (const Process& p : processes_) {
    ::close(p.statm);
    if (p.pidfd >= 0) ::close(p.pidfd);
  }
}

bool WebProcessWatch::end_network_process() {
  for (const Process& p : processes_) {
    if (p.network && p.pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, p.pidfd, SIGKILL, nullptr, 0) == 0) return true;
  }
  return false;
}

void WebProcessWatch::find() {
  // WebKit starts its processes from several threads: each thread lists its own children.
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    auto children = fs::read_file(std::string("/proc/self/task/") + task->d_name + "/children");
    if (!children) continue;
    each_number(*children, [&](std::uint64_t pid) {
      const auto known = [&](const Process& p) { return static_cast<std::uint64_t>(p.pid) == pid; };
      if (std::any_of(processes_.begin(), processes_.end(), known)) return;
      const std::string proc = "/proc/" + std::to_string(pid);
      // The names are cut to 15 bytes: WebKitWebProces, WebKitNetworkPr.
      const std::string comm = fs::read_word(proc + "/comm").value_or("");
      if (!comm.starts_with("WebKit")) return;
      const int statm = ::open((proc + "/statm").c_str(), O_RDONLY | O_CLOEXEC);
      if (statm < 0) return;
      const bool network = comm.starts_with("WebKitNetwork");
      const int pidfd = network ? static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)) : -1;
      processes_.push_back({static_cast<int>(pid), statm, network, pidfd});
      if (network) {
        network_known_ = true;
      } else if (starting_ > 0) {
        --starting_;
      }
    });
  }
  closedir(tasks);
}

std::uint64_t WebProcessWatch::resident() {
  if (starting_ > 0 || !network_known_) find();
  static const long page = sysconf(_SC_PAGESIZE);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < processes_.size();) {
    // "size resident shared ...", in pages.
    char text[128];
    const ssize_t n = ::pread(processes_[i].statm, text, sizeof text, 0);
    std::size_t fields = 0;
    std::uint64_t pages = 0;
    if (n > 0) {
      each_number(std::string_view(text, static_cast<std::size_t>(n)), [&](std::uint64_t v) {
        if (fields++ == 1) pages = v;
      });
    }
    if (fields < 2) {
      // Ended: its descriptor reads nothing more. The engine starts a new
      // network process when it needs one.
      if (processes_[i].network) network_known_ = false;
      ::close(processes_[i].statm);
      if (processes_[i].pidfd >= 0) ::close(processes_[i].pidfd);
      processes_.erase(processes_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    total += pages * static_cast<std::uint64_t>(page);
    ++i;
  }
  return total;
}

void check_memory(WebView& web) {
  if (web.trouble.memory_exceeded || web.web_processes.resident() <= web.memory_limit) return;
  mark_memory_exceeded(web);
  render_end_web_process(web);
}

std::string fallback_user_data_folder() {
  return std::string(g_get_user_cache_dir()) + "/quelvo-render-host";
}

UserDataFolder render_user_data_folder() {
  const char* env = std::getenv("RENDER_HOST_USER_DATA_DIR");
  if (env != nullptr && g_utf8_validate(env, -1, nullptr)) return {env, true};
  return {fallback_user_data_folder(), false};
}

Result<void, std::string> ensure_private_folder(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) return fail(path + ": " + os_error(errno));
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return fail(path + ": " + os_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail(path + ": not a folder");
  if (st.st_uid != geteuid()) return fail(path + ": owned by another user");
  if ((st.st_mode & 0777) != 0700 && chmod(path.c_str(), 0700) != 0) return fail(path + ": " + os_error(errno));
  return {};
}

Result<GtkWidget*, std::string> render_create_window() {
  // Arguments are not ours to give GTK: the program takes no options.
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string("gtk_init_check failed: cannot open the display"));
  GtkWidget* window = gtk_offscreen_window_new();
  if (window == nullptr) return fail(std::string("gtk_offscreen_window_new failed"));
  gtk_window_set_title(GTK_WINDOW(window), "quelvo render host");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  return window;
}

Result<std::unique_ptr<WebView>, std::string> render_init_web_view(GtkWidget* window, const UserDataFolder& folder,
                                                                     std::uint64_t memory_limit,
                                                                     std::uint64_t storage_limit) {
  auto web = std::make_unique<WebView>();
  web->window = window;
  web->memory_limit = memory_limit;
  web->storage_limit = storage_limit;

  // The environment: the profile folder. WebKit makes it at once; nothing
  // arrives later to wait for.
  std::string filter_folder;
  WebKitWebsiteDataManager* data = nullptr;
  if (folder.path.empty()) {
    std::string own = fallback_user_data_folder();
    if (auto ok = ensure_private_folder(own); !ok) return fail("WebKit environment: " + ok.error());
    filter_folder = own + "/content-filters";
  } else {
    if (!folder.from_environment) {
      if (auto ok = ensure_private_folder(folder.path); !ok) return fail("WebKit environment: " + ok.error());
    }
    filter_folder = folder.path + "/content-filters";
  }
  data = new_data_manager(folder.path, storage_limit);
  for (const char* where : {webkit_website_data_manager_get_base_data_directory(data),
                            webkit_website_data_manager_get_base_cache_directory(data)}) {
    if (where != nullptr && std::find(web->storage_folders.begin(), web->storage_folders.end(), where) ==
                                web->storage_folders.end()) {
      web->storage_folders.emplace_back(where);
    }
  }
  // The engine's own limit for its web processes: past it, it first frees
  // what it can, then ends the process. The watch below does not rely on it.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  const std::uint64_t mib = std::clamp<std::uint64_t>(memory_limit >> 20, 1, G_MAXUINT);
  webkit_memory_pressure_settings_set_memory_limit(pressure, static_cast<guint>(mib));
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 1.0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 1.0);
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                              "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // Told before every web process starts, the first one included.
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_web_process_starting), web.get());

  // The view, in the window that is never put on screen.
  web->content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (auto ok = turn_off_service_workers(settings); !ok) {
    g_object_unref(settings);
    g_object_unref(context);
    return fail(ok.error());
  }
  web->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           web->content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(context);
  if (web->view == nullptr) return fail(std::string("WebKit web view was null"));
  gtk_widget_set_size_request(GTK_WIDGET(web->view), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web->view));
  gtk_widget_show_all(window);

  WebView* raw = web.get();
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), raw);
  g_signal_connect(web->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(web->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
  g_timeout_add(kMemoryWatchMs, on_memory_watch, raw);
  g_signal_connect(web->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(web->view, "load-failed", G_CALLBACK(on_load_failed), raw);
  g_signal_connect(web->view, "notify::is-loading", G_CALLBACK(on_is_loading), raw);
  g_signal_connect(web->view, "print", G_CALLBACK(on_print), nullptr);
  g_signal_connect(web->view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(web->view, "authenticate", G_CALLBACK(on_authenticate), nullptr);

  // The web process is up once it has shown about:blank.
  NavigationTracker first;
  web->tracker = &first;
  webkit_web_view_load_uri(web->view, "about:blank");
  auto shown = render_pump_until(first.mailbox, std::chrono::steady_clock::now() + 40s);
  web->tracker = nullptr;
  if (!shown) return fail(std::string("the WebKit web view never arrived (40s)"));
  if (!shown->success) {
    return fail("WebKit web view: " + error_record("WebErrorStatus(" + std::to_string(shown->web_error_status) + ")",
                                                   "about:blank did not load"));
  }

  if (auto ok = render_add_resource_filters(*web, filter_folder); !ok) return fail(ok.error());
  web->idle_resident = web->web_processes.resident();
  return web;
}

void render_end_web_process(WebView& web) { webkit_web_view_terminate_web_process(web.view); }

namespace {

// about:blank in the view; true once it has loaded within `limit`.
bool show_blank(WebView& web, std::chrono::steady_clock::duration limit) {
  NavigationTracker blank;
  web.tracker = &blank;
  webkit_web_view_load_uri(web.view, "about:blank");
  auto shown = render_pump_until(blank.mailbox, std::chrono::steady_clock::now() + limit);
  web.tracker = nullptr;
  return shown && shown->success;
}

// The engine's processes still hold more than fresh ones did by over an
// eighth of the limit, with nothing but about:blank to show: what the last
// page kept (its heap, caches) would be charged to the next request.
bool holds_leftovers(WebView& web) {
  return web.web_processes.resident() > web.idle_resident + web.memory_limit / 8;
}

}  // namespace

void await_followed_link(WebView& web, std::chrono::steady_clock::duration limit) {
  const TimePoint deadline = std::chrono::steady_clock::now() + limit;
  pump_pending();
  while (web.link_unresolved && std::chrono::steady_clock::now() < deadline) {
    pump_briefly(deadline);
    pump_pending();
  }
  web.link_unresolved = false;
}

void render_reset_page(WebView& web) {
  web.tracker = nullptr;
  webkit_web_view_stop_loading(web.view);
  // A page at rest leaves in milliseconds; one that does not within this is
  // not waited for.
  const bool left = !web.trouble.memory_exceeded && show_blank(web, std::chrono::seconds(3));
  check_memory(web);
  if (left && !web.trouble.memory_exceeded && !holds_leftovers(web)) return;
  render_end_web_process(web);
  show_blank(web, std::chrono::seconds(40));
  // What the network process kept for the page (messages a websocket peer
  // never read) goes only with it.
  if (holds_leftovers(web) && web.web_processes.end_network_process()) show_blank(web, std::chrono::seconds(40));
}

void hold_page_storage(WebView& web) {
  std::uint64_t used = 0;
  for (const std::string& folder : web.storage_folders) used += disk_bytes_under(folder);
  if (used <= web.storage_limit) return;
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(webkit_web_view_get_context(web.view));
  const auto kinds = static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_ALL & ~WEBKIT_WEBSITE_DATA_COOKIES);
  using Cleared = Result<void, std::string>;
  auto cleared = make_mailbox<Cleared>();
  webkit_website_data_manager_clear(
      manager, kinds, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending<Cleared>> pending(static_cast<Pending<Cleared>*>(data));
        GError* error = nullptr;
        if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
          pending->post({});
        } else {
          pending->post(fail(error_record(error)));
          g_clear_error(&error);
        }
      },
      new Pending<Cleared>{cleared});
  auto outcome = render_pump_until(cleared, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // Said on standard error, which the launcher logs.
  std::string line = "page storage held " + std::to_string(used >> 20) + " MiB, past its cap of " +
                     std::to_string(web.storage_limit >> 20) + " MiB: ";
  line += !outcome ? "clearing it did not finish (30s)"
                   : !*outcome ? "clearing it failed: " + outcome->error() : std::string("cleared");
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void set_block_resources(WebView& web, bool block) {
  if (block == web.block_filter_applied) return;
  if (block) {
    webkit_user_content_manager_add_filter(web.content, web.block_filter);
    webkit_user_content_manager_add_script(web.content, web.block_beacons);
  } else {
    webkit_user_content_manager_remove_filter(web.content, web.block_filter);
    webkit_user_content_manager_remove_script(web.content, web.block_beacons);
  }
  web.block_filter_applied = block;
}

}  // namespace quelvo::render_host
