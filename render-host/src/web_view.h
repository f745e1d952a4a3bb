#pragma once
// The one hidden web view: an offscreen GTK window holding a WebKit view with
// its own profile folder, the compiled filter that refuses images, fonts,
// media and pings, and the wait that every wait of the program uses.
//
// Everything here runs on the program's one thread. WebKit's callbacks run
// only inside render_pump_until.

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelvo/base/result.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitUserContentFilter WebKitUserContentFilter;
typedef struct _WebKitUserScript WebKitUserScript;

namespace quelvo::render_host {

using TimePoint = std::chrono::steady_clock::time_point;

// A one-message queue created for one wait. The filling side holds a weak
// reference: once the waiting side has gone, a late message is dropped.
template <class T>
using Mailbox = std::shared_ptr<std::optional<T>>;

template <class T>
Mailbox<T> make_mailbox() {
  return std::make_shared<std::optional<T>>();
}

// The filling side of a mailbox, handed to a WebKit callback as its data.
template <class T>
struct Pending {
  std::weak_ptr<std::optional<T>> mailbox;
  void post(T message) {
    if (auto m = mailbox.lock()) *m = std::move(message);
  }
};

// Dispatches every pending event of the main context, then, while time is
// left, blocks in one main-context iteration for at most 4 ms.
void pump_pending();
void pump_briefly(TimePoint deadline);

// The mailbox's message, or none once the deadline passes, or once `*stop`
// (when given) turns true. A deadline that has already passed still looks
// into the mailbox twice and pumps once.
template <class T>
std::optional<T> render_pump_until(const Mailbox<T>& mailbox, TimePoint deadline, const bool* stop = nullptr) {
  for (;;) {
    if (*mailbox) return std::exchange(*mailbox, std::nullopt);
    pump_pending();
    if (*mailbox) return std::exchange(*mailbox, std::nullopt);
    if (stop != nullptr && *stop) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump_briefly(deadline);
  }
}

// A GLib error in the record form every message of the program uses:
// Error { code: <domain>(<code>), message: "<text>" }.
std::string error_record(const GError* e);
std::string error_record(std::string_view code, std::string_view message);

// What a request's navigation came to: the success flag and, for a failure,
// the web error status (see web_error_status).
struct NavigationOutcome {
  bool success = false;
  std::int32_t web_error_status = 0;
};

// The status number for a failed load, in the numbering of the Windows web
// view's web error status: 12 cannot connect, 13 host name not resolved,
// 7 timeout, 10 connection reset, 14 cancelled, 5 certificate invalid, 0
// anything else.
std::int32_t web_error_status(const GError* e);

// Watches one request's navigation. Only completions that follow the start of
// a load made after the request began count, so late events of an earlier
// request's page never decide this one.
struct NavigationTracker {
  Mailbox<NavigationOutcome> mailbox = make_mailbox<NavigationOutcome>();
  bool started = false;
  bool started_blank = false;  // the load that started was for about:blank itself
  bool awaiting_next_start = false;  // ours was cancelled while another load went on
};

// What went wrong with a request that no outcome of its own shows: the page
// asked to save a file (refused), or its web processes outgrew the limit
// (ended). Cleared when a request starts; `any` ends the request's waits.
struct PageTrouble {
  bool download_refused = false;
  bool memory_exceeded = false;
  bool any = false;
};

inline constexpr std::string_view kDownloadRefused = "Download refused: the page asked to save a file";
// "Memory limit exceeded: the page used more than <limit> MiB"
std::string memory_exceeded_text(std::uint64_t limit_bytes);

// The engine processes' limit when the launcher names none.
inline constexpr std::uint64_t kDefaultMemoryLimit = 2ULL << 30;
// What pages may keep in the profile folder (storage, caches) when the
// launcher names no other cap.
inline constexpr std::uint64_t kDefaultStorageLimit = 256ULL << 20;

// The engine's processes (its web processes and its network process), for
// their resident size, read often: found by listing this process's children
// only after the engine has said it starts a web process (each start is told,
// a replacement's too) or while no network process is known, then only their
// statm read, through descriptors held open, which keep naming the process
// they were opened for whatever later takes its number. One that has ended
// reads as nothing and is dropped.
class WebProcessWatch {
 public:
  WebProcessWatch() = default;
  WebProcessWatch(const WebProcessWatch&) = delete;
  WebProcessWatch& operator=(const WebProcessWatch&) = delete;
  ~WebProcessWatch();

  // The engine is about to start a web process: the children are listed
  // again at each reading until it is found.
  void starting() { ++starting_; }
  // The resident bytes of the engine's processes together.
  std::uint64_t resident();
  // Kills the network process, if one is known; the engine starts a fresh
  // one for the next load. False when there was none to end.
  bool end_network_process();

 private:
  void find();
  struct Process {
    int pid = 0;
    int statm = -1;
    bool network = false;
    int pidfd = -1;  // the network process's, to end it by
  };
  std::vector<Process> processes_;
  unsigned starting_ = 0;  // web process starts told and not yet found
  bool network_known_ = false;
};

struct WebView {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitUserContentFilter* block_filter = nullptr;
  WebKitUserScript* block_beacons = nullptr;
  bool block_filter_applied = false;
  // The tracker of the request in progress; none between requests. The view's
  // signal handlers report only to it.
  NavigationTracker* tracker = nullptr;
  PageTrouble trouble;
  // A link the page followed has not yet shown whether it loads a page or
  // asks for a download (<a download>): the engine says so a moment later.
  bool link_unresolved = false;
  std::uint64_t memory_limit = kDefaultMemoryLimit;  // bytes, for all engine processes together
  WebProcessWatch web_processes;
  // The engine's processes showing about:blank right after start-up.
  std::uint64_t idle_resident = 0;
  std::uint64_t storage_limit = kDefaultStorageLimit;  // bytes on disk, for the profile's folders together
  std::vector<std::string> storage_folders;  // where the engine keeps the profile's data and caches
};

// The profile folder: RENDER_HOST_USER_DATA_DIR when set and valid UTF-8,
// unchanged (empty included: WebKit's own default profile); otherwise the
// per-user fallback, which is made private (0700, ours) before use.
struct UserDataFolder {
  std::string path;
  bool from_environment = false;
};
UserDataFolder render_user_data_folder();
std::string fallback_user_data_folder();
// Creates `path` (and its parents) as a folder only its owner can enter, or
// checks an existing one: a real folder owned by this user; wider modes are
// narrowed to 0700.
Result<void, std::string> ensure_private_folder(const std::string& path);

// Opens the display and creates the never-shown window (1280 x 900). The text
// of a failure goes after "window: ".
Result<GtkWidget*, std::string> render_create_window();

// The web view in `window`, with its profile in `folder`, up and showing
// about:blank; the blocking filter compiled and ready, not yet applied. Its
// engine processes are held to `memory_limit` bytes: the engine is told, and
// their resident size is watched whenever the loop is pumped. What pages keep
// in the profile is held to `storage_limit` bytes (see hold_page_storage).
// Service workers are off: one a page registered would answer later requests
// of its origin, in this host and in every later one on the same folder.
Result<std::unique_ptr<WebView>, std::string> render_init_web_view(GtkWidget* window, const UserDataFolder& folder,
                                                                     std::uint64_t memory_limit = kDefaultMemoryLimit,
                                                                     std::uint64_t storage_limit = kDefaultStorageLimit);

// Checks the engine processes against the limit now; past it, marks the
// trouble and ends the web process (which ends what the page had going in
// the network process too).
void check_memory(WebView& web);

// The engine's own quota keeps each origin's storage, and all together, under
// the cap while a page runs; what it does not count (caches, many origins'
// local storage) is measured here between requests, and past the cap the
// profile's website data is cleared (cookies stay).
void hold_page_storage(WebView& web);

// Pumps until a link the page followed has shown what it does (at most
// `limit`), so a download it asks for still counts against its request.
void await_followed_link(WebView& web, std::chrono::steady_clock::duration limit);

// Leaves whatever the page was doing: stops it and shows about:blank. A page
// too busy to be left, a web process that grew too large, or one that still
// holds well above its idle size once the page is gone, has its web process
// ended; the next load starts a fresh one, so the next request is charged
// only for its own page.
void render_reset_page(WebView& web);

// Applies the blocking filter when `block` is true and removes it otherwise;
// it stays as set until the next call. WebKit's filter sees beacons as
// fetches, so while blocking, pages also get a sendBeacon that sends nothing
// (and, as a refused beacon would, answers true).
void set_block_resources(WebView& web, bool block);

// Ends the view's web process (a page or script that never stops keeps it
// busy for good); the next load starts a fresh one. WebKit kills it at once.
void render_end_web_process(WebView& web);

}  // namespace quelvo::render_host
