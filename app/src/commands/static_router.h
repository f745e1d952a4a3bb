#pragma once
// The static-site router: installed static bundles (kind asset_bundle) served
// over HTTP/1.0 on 127.0.0.1, one GET per connection, the bundle chosen per
// request by the longest serve path in the manifest, so installs and removals
// show from the next request on.
//
// The listener and each connection run on threads of their own (never a
// runtime worker or the blocking pool). Resources are bounded: the request
// head must arrive within a deadline, open connections are capped (further
// accepts wait), a failed accept pauses before the next, and files are
// streamed from the descriptor that was checked rather than read whole.

#include <quelvo/asset_sync/asset_sync.h>
#include <quelvo/base/result.h>
#include <quelvo/records/bundles.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvo::app {
class App;
}

namespace quelvo::app::commands {

inline constexpr std::string_view kStaticRouterTarget = "quelvo_app_ui_lib::commands::static_router";
inline constexpr std::uint16_t kStaticRouterPort = 8080;
inline constexpr std::size_t kStaticReadChunk = 1024;
inline constexpr std::size_t kStaticHeadLimit = 8192;
// Generous: the slowest honest reader of a large file on loopback takes far less.
inline constexpr std::chrono::milliseconds::rep kStaticWriteDeadline = 60'000;

struct StaticRouterOptions {
  // 0 lets the system choose (tests); the shipped program keeps 8080.
  std::uint16_t port = kStaticRouterPort;
  // Bounds: the whole head must arrive within head_deadline, or the
  // connection is closed without an answer.
  std::chrono::milliseconds head_deadline{10'000};
  // And the whole answer must be taken within write_deadline of the head's
  // end, or the connection is dropped (a client that never reads).
  std::chrono::milliseconds write_deadline{kStaticWriteDeadline};
  std::size_t max_connections = 64;
  std::chrono::milliseconds accept_pause{100};
};

// The chosen row and the rest of the path inside its content folder.
struct StaticRoute {
  records::InstalledBundle bundle;
  std::string remainder;
};

// Rows in manifest order (newest first); the longest matching serve path
// wins, the first listed on a tie.
std::optional<StaticRoute> resolve_static_path(const std::vector<records::InstalledBundle>& rows, std::string_view path);
// "" -> "/", a leading "/" added, trailing "/" removed ("//" becomes "").
std::string normalize_serve_path(std::string_view serve_path);
// By the extension of `file`, case-sensitive; "application/octet-stream" otherwise.
std::string_view static_mime_for_path(const std::filesystem::path& file);

// Writes the six head lines and the body, each completely, then shuts the
// sending side down (its error ignored). A write error, also a write that
// takes no bytes, is returned as the system's text.
// `write_by` bounds the whole write; a peer that has not taken it all by then
// gets "write deadline passed".
Result<void, std::string> static_router_write_head(
    int fd, std::uint16_t status, std::string_view reason, std::string_view content_type, std::string_view body,
    std::chrono::steady_clock::time_point write_by = std::chrono::steady_clock::time_point::max());
// The same with "text/plain; charset=utf-8" and the reason as the body.
Result<void, std::string> static_router_write_text(int fd, std::uint16_t status, std::string_view reason);

// Serves one request on `fd` (which it does not close). `deadline` bounds the
// wait for the head, `write_time` the answer's write from the head's end.
void static_router_handle_conn(int fd, const std::string& peer, const std::shared_ptr<asset_sync::ManifestStore>& store,
                               std::chrono::steady_clock::time_point deadline,
                               std::chrono::milliseconds write_time = std::chrono::milliseconds(kStaticWriteDeadline));

// The running router: its listener thread and the connections it serves.
// Dropping it stops the listener and waits for the connections (tests do;
// the application keeps it until the process ends).
class StaticRouter {
 public:
  ~StaticRouter();
  StaticRouter(const StaticRouter&) = delete;
  StaticRouter& operator=(const StaticRouter&) = delete;

  // Waits for the bind: the bound port, or the bind's error text.
  Result<std::uint16_t, std::string> bound();
  // Connections being served now.
  std::size_t open_connections() const;
  // Accepts that failed so far.
  std::uint64_t failed_accepts() const;

  struct State;

 private:
  friend std::shared_ptr<StaticRouter> static_router_listen(std::shared_ptr<asset_sync::ManifestStore>,
                                                             StaticRouterOptions);
  explicit StaticRouter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts the listener thread, which binds 127.0.0.1:port, logs the bound
// address and accepts until the router is dropped. A bind failure is logged
// ("static-site router exited: ...") and ends the listener for good. Answers
// at once, without waiting for the bind.
std::shared_ptr<StaticRouter> static_router_listen(std::shared_ptr<asset_sync::ManifestStore> store,
                                                   StaticRouterOptions options = {});

// Boot step: takes the manifest store of the asset-sync state and starts the
// router, keeping it in the app; "asset-sync state not initialised" without
// that state.
Result<void, std::string> init_static_router(App& app);

}  // namespace quelvo::app::commands
