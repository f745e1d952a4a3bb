/*
 * Serves installed static bundles over loopback HTTP with one accept thread and connection threads
 * that are started on demand and end when idle. The accept loop queues connections in the shared
 * State; a connection thread takes one, reads the head, maps the path to a bundle row and a file,
 * checks that its real path lies in the content folder, and streams it. One mutex guards the
 * queue, the counts and the descriptors. Shutdown depends on order: set the stop flag and shut the
 * sockets down, join the accept thread, then wait for the connection threads.
 */
#include "commands/static_router.h"

#include <quelvo/base/log.h>
#include <quelvo/base/utf8.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "commands/scheduling_links.h"
#include "lib/app.h"
#include "lib/threads.h"

namespace quelvo::app::commands {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

std::string os_error(int err) { return std::strerror(err); }

// Waits until `fd` is ready for `events`, at most until `deadline` (max: no
// limit); false when the deadline came first.
Result<bool, std::string> wait_ready(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    int wait = -1;
    if (deadline != Steady::time_point::max()) {
      // The cast cuts to whole milliseconds, so one is added below to keep poll from waking early:
      // with 1.7 ms left, count is 1 and the wait is 2. Under 1 ms left counts as passed.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      if (left.count() <= 0) return false;
      // The cap keeps a very long wait within poll's int; when poll then times out, the loop works
      // out the rest anew.
      wait = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // An error or hang-up on the descriptor also makes poll return above 0; the caller's next recv
    // or send reports it.
    if (r > 0) return true;
  }
}

// Waits until `fd` takes more bytes; a peer that has not read enough of the
// answer by `deadline` is dropped, so clients that never read cannot hold
// every connection slot.
Result<void, std::string> wait_writable(int fd, Steady::time_point deadline) {
  if (!QUELVO_TRY(wait_ready(fd, POLLOUT, deadline))) return fail(std::string("write deadline passed"));
  return {};
}

// Sends all of `bytes` by `deadline`; a send that takes nothing is an error too.
Result<void, std::string> send_all(int fd, std::string_view bytes, int flags, Steady::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT keeps the call from blocking, so waiting happens only in
    // wait_writable, where the deadline is checked.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        QUELVO_TRY_VOID(wait_writable(fd, deadline));
        continue;
      }
      return fail(os_error(errno));
    }
    if (n == 0) return fail(std::string("failed to write whole buffer"));
    // A send may take only part of the bytes; the loop goes on with what is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The text ends with the blank line that closes the head, so a body can be appended directly.
// `length` must be the exact body size in bytes.
std::string head_text(std::uint16_t status, std::string_view reason, std::string_view content_type,
                      std::uint64_t length) {
  return fmt::format(
      "HTTP/1.0 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "X-Served-By: tavro-static-router\r\nConnection: close\r\n\r\n",
      status, reason, content_type, length);
}

// One code point of well-formed UTF-8 at `i`, advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the number of continuation bytes, each adding six bits. For E2 80 83 the
  // lead leaves 2, then 0x80, then 0x2003, which is an em space. Input must be valid UTF-8, as the
  // lead byte is not checked here.
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

// The first two words of `line`, split at Unicode white space.
std::pair<std::string, std::string> first_two_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size() && words.size() < 2) {
    std::size_t at = i;
    if (utf8::is_unicode_space(next_code_point(line, i))) {
      if (start != std::string_view::npos) words.emplace_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A word that runs to the end of the line has no space after it to close it, so it is added
  // here.
  if (words.size() < 2 && start != std::string_view::npos) words.emplace_back(line.substr(start));
  return {words.size() > 0 ? words[0] : std::string(), words.size() > 1 ? words[1] : std::string("/")};
}

// Whether `inner` lies inside `folder`, compared by whole components.
bool within(const std::filesystem::path& inner, const std::filesystem::path& folder) {
  auto f = folder.begin(), fe = folder.end();
  auto p = inner.begin(), pe = inner.end();
  for (; f != fe; ++f, ++p) {
    if (f->empty() && std::next(f) == fe) break;  // a trailing separator
    if (p == pe || *p != *f) return false;
  }
  return true;
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& p) {
  // With a null buffer realpath allocates the result itself, hence the free below. It fails when
  // any component is missing.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::filesystem::path out(r);
  std::free(r);
  return out;
}

void debug_error(const std::string& peer, std::string_view error) {
  log::debug(kStaticRouterTarget, "conn from {} error: {}", peer, error);
}

// The reason serves as status phrase and as body: 404 sends "Not Found" twice, the second time as
// nine bytes of content.
void answer_text(int fd, const std::string& peer, Steady::time_point write_by, std::uint16_t status,
                 std::string_view reason) {
  if (auto w = static_router_write_head(fd, status, reason, kTextPlain, reason, write_by); !w)
    debug_error(peer, w.error());
}

// Head, then the file from `file_fd` (exactly `size` bytes), then the
// sending side shut. A file that ends early or cannot be read after the head
// went out ends the connection.
void answer_file(int fd, const std::string& peer, Steady::time_point write_by, int file_fd, std::uint64_t size,
                 std::string_view content_type) {
  // The head waits for the first bytes of the file, so small answers leave in one segment.
  if (auto w = send_all(fd, head_text(200, "OK", content_type, size), size > 0 ? MSG_MORE : 0, write_by); !w)
    return debug_error(peer, w.error());
  // sendfile advances this offset itself and leaves the descriptor's own position alone.
  off_t offset = 0;
  // Counting down from the announced size keeps the body equal to Content-Length even if the file
  // grows meanwhile.
  std::uint64_t left = size;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 20));
    ssize_t n = ::sendfile(fd, file_fd, &offset, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (auto w = wait_writable(fd, write_by); !w) return debug_error(peer, w.error());
        continue;
      }
      return debug_error(peer, os_error(errno));
    }
    // The head has already promised `size` bytes, so no error status can follow; the peer sees a
    // short body.
    if (n == 0) return debug_error(peer, "file ended before its length");
    left -= static_cast<std::uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

// "docs/" becomes "/docs", and a lone "/" stays as it is because only longer texts lose their
// trailing slashes.
std::string normalize_serve_path(std::string_view serve_path) {
  std::string s = serve_path.empty() ? std::string("/") : std::string(serve_path);
  if (s.front() != '/') s.insert(s.begin(), '/');
  if (s.size() > 1 && s.back() == '/') {
    while (!s.empty() && s.back() == '/') s.pop_back();
  }
  return s;
}

// With rows at "/" and "/docs", the path "/docs/a.html" matches both; "/docs" is longer and leaves
// "a.html". The path "/docsx" falls to "/" because the character after the prefix is not a slash.
std::optional<StaticRoute> resolve_static_path(const std::vector<records::InstalledBundle>& rows,
                                               std::string_view path) {
  const records::InstalledBundle* best = nullptr;
  std::string best_prefix;
  for (const auto& row : rows) {
    if (row.kind != records::BundleKind::asset_bundle) continue;
    std::string prefix = normalize_serve_path(row.serve_path.value_or("/"));
    bool matches = path.starts_with(prefix) &&
                   (path.size() == prefix.size() || path[prefix.size()] == '/' || prefix == "/");
    // Strictly longer is required, which is what leaves a tie with the earlier row.
    if (matches && (!best || prefix.size() > best_prefix.size())) {
      best = &row;
      best_prefix = std::move(prefix);
    }
  }
  if (!best) return std::nullopt;
  std::string_view rest;
  if (path.size() == best_prefix.size()) {
    rest = {};
  } else if (best_prefix == "/") {
    rest = path.substr(1);
  } else {
    rest = path.substr(best_prefix.size());
    // Only one slash is dropped, so the remainder of "/docs//x" is "/x", still absolute; the
    // handler's folder check covers that case.
    if (rest.starts_with('/')) rest.remove_prefix(1);
  }
  return StaticRoute{*best, std::string(rest)};
}

std::string_view static_mime_for_path(const std::filesystem::path& file) {
  // Only the last extension counts, so "a.tar.gz" is looked up as "gz". A name such as ".js" has
  // no extension for the library and gets the default type.
  std::string ext = file.extension().string();
  if (ext.starts_with('.')) ext.erase(0, 1);
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "application/javascript; charset=utf-8"},
      {"mjs", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTable)
    if (ext == e) return type;
  return "application/octet-stream";
}

Result<void, std::string> static_router_write_head(int fd, std::uint16_t status, std::string_view reason,
                                                   std::string_view content_type, std::string_view body,
                                                   std::chrono::steady_clock::time_point write_by) {
  std::string bytes = head_text(status, reason, content_type, body.size());
  bytes.append(body);
  // On failure the function returns here, before the shutdown; closing the descriptor is the
  // caller's task either way.
  QUELVO_TRY_VOID(send_all(fd, bytes, 0, write_by));
  ::shutdown(fd, SHUT_WR);
  return {};
}

Result<void, std::string> static_router_write_text(int fd, std::uint16_t status, std::string_view reason) {
  return static_router_write_head(fd, status, reason, kTextPlain, reason);
}

// Reads the head, checks method and path, picks the bundle, then resolves and sends the file.
// Every early return leaves `fd` open for the caller to close.
void static_router_handle_conn(int fd, const std::string& peer, const std::shared_ptr<asset_sync::ManifestStore>& store,
                               Steady::time_point deadline, std::chrono::milliseconds write_time) {
  // Non-blocking, so no send waits past the write deadline.
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  std::string head;
  head.reserve(2048);
  char chunk[kStaticReadChunk];
  for (;;) {
    auto readable = wait_ready(fd, POLLIN, deadline);
    if (!readable) return debug_error(peer, readable.error());
    if (!*readable) return;  // the head never completed: closed without an answer
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      // Readiness from poll is only a hint: recv may still find nothing, and the loop then waits
      // again under the same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return debug_error(peer, os_error(errno));
    }
    // The peer closed its side before the head was complete, so nothing is answered.
    if (n == 0) return;
    head.append(chunk, static_cast<std::size_t>(n));
    // The end is looked for before the limit is tested, so a head that completes in the chunk
    // crossing the limit is accepted: at most 8192 + 1024 = 9216 bytes.
    if (head.size() >= 4 && head.find("\r\n\r\n") != std::string::npos) break;
    if (head.size() > kStaticHeadLimit)
      return answer_text(fd, peer, Steady::now() + write_time, 413, "Payload Too Large");
  }
  const Steady::time_point write_by = Steady::now() + write_time;

  // A head that is not valid UTF-8 is treated as empty, so its method is empty too and the answer
  // is 405.
  std::string_view text = utf8::is_valid(head) ? std::string_view(head) : std::string_view();
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto [method, target] = first_two_words(line);
  if (method != "GET") return answer_text(fd, peer, write_by, 405, "Method Not Allowed");

  std::string_view path = target;
  path = path.substr(0, path.find('?'));
  path = path.substr(0, path.find('#'));
  // Tested on the raw text, so a harmless name such as "/a..b" is refused as well. Percent escapes
  // are not decoded: "%20" is looked up as those three characters.
  if (path.find("..") != std::string_view::npos) return answer_text(fd, peer, write_by, 403, "Forbidden");

  // The store's kept listing, listed again only once the store reports a
  // change: an install or removal is seen by the next request.
  auto rows = store->installed_bundles_unless_changed();
  if (!rows) {
    log::warn(kStaticRouterTarget, "manifest list failed during request: {}", rows.error().text());
    return answer_text(fd, peer, write_by, 500, "Internal Server Error");
  }
  // The route holds its own copy of the remainder, so it does not depend on the views into the
  // request head.
  auto route = resolve_static_path(**rows, path);
  // A Linux path ends at NUL: no file has a name that holds one.
  if (!route || route->remainder.find('\0') != std::string::npos)
    return answer_text(fd, peer, write_by, 404, "Not Found");

  std::filesystem::path content = route->bundle.installed_path / "content";
  // An absolute remainder replaces `content` in this join, and links may lead elsewhere, so the
  // path is not yet known to lie in the folder; the comparison of real paths below decides that.
  std::filesystem::path file = content / route->remainder;
  struct stat st {};
  // A directory is answered with its index.html; the second stat then tests the final name, so a
  // directory without one gives 404.
  if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) file /= "index.html";
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return answer_text(fd, peer, write_by, 404, "Not Found");
  auto canonical = real_path(file);
  if (!canonical) return answer_text(fd, peer, write_by, 404, "Not Found");
  // The folder is resolved too: were the install path to pass through a link, comparing a resolved
  // file with an unresolved folder would refuse every file.
  std::filesystem::path folder = real_path(content).value_or(content);
  if (!within(*canonical, folder)) return answer_text(fd, peer, write_by, 403, "Forbidden");

  // The file served is the file checked: opened once at its canonical path,
  // never through a link, and checked again on the descriptor.
  int file_fd = ::open(canonical->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (file_fd < 0) return answer_text(fd, peer, write_by, 500, "Internal Server Error");
  // Type and size come from the open descriptor, so Content-Length describes the file actually
  // sent even if the name was replaced since the stat above.
  struct stat fst {};
  if (::fstat(file_fd, &fst) != 0) {
    ::close(file_fd);
    return answer_text(fd, peer, write_by, 500, "Internal Server Error");
  }
  if (!S_ISREG(fst.st_mode)) {
    ::close(file_fd);
    return answer_text(fd, peer, write_by, 404, "Not Found");
  }
  answer_file(fd, peer, write_by, file_fd, static_cast<std::uint64_t>(fst.st_size), static_mime_for_path(*canonical));
  ::close(file_fd);
}

// ------------------------------------------------------------------ listener

struct StaticRouter::State : std::enable_shared_from_this<StaticRouter::State> {
  struct Conn {
    int fd;
    std::string peer;
    // Set at accept, so time spent in the queue counts against the head deadline.
    Steady::time_point deadline;
  };
  // A connection thread with nothing to serve for this long ends.
  static constexpr std::chrono::seconds kIdleThread{10};

  std::shared_ptr<asset_sync::ManifestStore> store;
  StaticRouterOptions options;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;       // the accept loop's waits and the stop's
  std::condition_variable work_cv;  // connection threads waiting for a connection
  // Empty until the bind has succeeded or failed; bound() waits for that.
  std::optional<Result<std::uint16_t, std::string>> bind_result;  // guarded by mu
  // Stays -1 until the listener is bound, which tells the destructor whether there is a socket to
  // shut down.
  int listen_fd = -1;                                              // guarded by mu
  bool stopping = false;                                           // guarded by mu
  std::size_t open = 0;         // accepted and not yet closed; guarded by mu
  // Kept so the destructor can shut down every open connection, queued or being served, and wake
  // threads blocked on it.
  std::set<int> conn_fds;       // guarded by mu
  std::deque<Conn> queue;       // accepted, waiting for a thread; guarded by mu
  std::size_t threads = 0;      // connection threads alive; guarded by mu
  std::size_t idle_threads = 0; // of which waiting for a connection; guarded by mu
  // Atomic because failed_accepts() reads it without taking the mutex.
  std::atomic<std::uint64_t> failed_accepts{0};

  void bound_as(Result<std::uint16_t, std::string> r) {
    std::lock_guard lock(mu);
    bind_result = std::move(r);
    cv.notify_all();
  }

  Result<int, std::string> bind_listener() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(os_error(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Bound to the loopback address only, so other machines cannot connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(options.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    return fd;
  }

  void run() {
    auto fd = bind_listener();
    if (!fd) {
      log::error(kStaticRouterTarget, "static-site router exited: {}", fd.error());
      bound_as(fail(fd.error()));
      return;
    }
    // The port is read back from the socket because with port 0 the system picks it.
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::uint16_t port = ntohs(addr.sin_port);
    {
      std::lock_guard lock(mu);
      listen_fd = *fd;
      // The destructor may have run its shutdown pass while listen_fd was still -1; then the
      // socket is shut down here instead.
      if (stopping) ::shutdown(listen_fd, SHUT_RDWR);
    }
    log::info(kStaticRouterTarget, "static-site router bound at http://127.0.0.1:{}", port);
    bound_as(port);
    accept_loop(*fd);
  }

  // Runs on the listener thread until stopping is set. The mutex is not held during accept, so the
  // stop flag is tested again after it.
  void accept_loop(int lfd) {
    for (;;) {
      {
        std::unique_lock lock(mu);
        // At the cap no accept is made; further clients wait in the system's backlog until
        // serve_loop closes a connection and notifies.
        cv.wait(lock, [&] { return stopping || open < options.max_connections; });
        if (stopping) return;
      }
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR) continue;
        std::unique_lock lock(mu);
        // Shutting down the listening socket makes a blocked accept fail, so an error while
        // stopping is the normal way out and is not counted.
        if (stopping) return;
        failed_accepts.fetch_add(1);
        log::warn(kStaticRouterTarget, "accept failed: {}", os_error(err));
        // Running out of descriptors does not clear at once: do not spin.
        cv.wait_for(lock, options.accept_pause, [&] { return stopping; });
        continue;
      }
      char ip[INET_ADDRSTRLEN] = "?";
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      Conn conn{fd, fmt::format("{}:{}", ip, ntohs(peer.sin_port)), Steady::now() + options.head_deadline};
      std::unique_lock lock(mu);
      // The destructor's pass over conn_fds may already be over, so a connection accepted that
      // late must be closed here.
      if (stopping) {
        ::close(fd);
        return;
      }
      ++open;
      conn_fds.insert(fd);
      queue.push_back(std::move(conn));
      // An idle thread for each queued connection, or one more thread.
      if (idle_threads >= queue.size()) {
        work_cv.notify_one();
        continue;
      }
      // Counted before the start because the new thread subtracts itself when it ends and might do
      // so before this thread runs again.
      ++threads;
      lock.unlock();
      if (auto started = start_detached("static-conn", [self = shared_from_this()] { self->serve_loop(); }); !started) {
        lock.lock();
        --threads;
        // Served by a thread that frees up; with none alive, dropped.
        if (threads == 0) {
          for (auto& c : queue) {
            debug_error(c.peer, started.error());
            conn_fds.erase(c.fd);
            ::close(c.fd);
            // No notify is needed: the accept loop is the one that waits for free slots, and it
            // tests the count on its next round.
            --open;
          }
          queue.clear();
        }
      }
    }
  }

  // One connection thread: serves queued connections one after the other.
  void serve_loop() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle_threads;
      bool got = work_cv.wait_for(lock, kIdleThread, [&] { return stopping || !queue.empty(); });
      --idle_threads;
      // wait_for returns the condition's value, so a connection that arrives just at the timeout
      // is still served. When stopping, the queue is drained first; those sockets are already shut
      // down, so their reads end at once.
      if (!got || (stopping && queue.empty())) break;
      Conn c = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      static_router_handle_conn(c.fd, c.peer, store, c.deadline, options.write_deadline);
      lock.lock();
      // Removed before the close and under the same lock: the system may reuse the number, and the
      // destructor would then shut down an unrelated descriptor.
      conn_fds.erase(c.fd);
      ::close(c.fd);
      --open;
      // The accept loop, the destructor and bound() share this variable, so waking just one waiter
      // could pick the wrong one.
      cv.notify_all();
    }
    // Must be the last change to the counts, since the destructor may return once both reach zero.
    --threads;
    cv.notify_all();
  }
};

Result<std::uint16_t, std::string> StaticRouter::bound() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->bind_result.has_value(); });
  // Returns a copy, so the call can be repeated and gives the same answer.
  return *state_->bind_result;
}

std::size_t StaticRouter::open_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

std::uint64_t StaticRouter::failed_accepts() const { return state_->failed_accepts.load(); }

// Blocks until the listener and all connection threads are done.
StaticRouter::~StaticRouter() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    if (s.listen_fd >= 0) ::shutdown(s.listen_fd, SHUT_RDWR);
    // Shutdown rather than close: it wakes blocked reads and writes while the number stays
    // reserved for the thread that will close it.
    for (int fd : s.conn_fds) ::shutdown(fd, SHUT_RDWR);
    s.cv.notify_all();
  }
  // Joined without holding the mutex, which the accept loop needs in order to leave. After this no
  // new connection or thread can appear.
  if (s.thread.joinable()) s.thread.join();
  std::unique_lock lock(s.mu);
  // Idle threads would otherwise sit out their ten seconds before noticing the stop.
  s.work_cv.notify_all();
  s.cv.wait(lock, [&] { return s.open == 0 && s.threads == 0; });
  // Closed only after the join, so the accept loop never calls accept on a reused number.
  if (s.listen_fd >= 0) ::close(s.listen_fd);
  s.listen_fd = -1;
}

std::shared_ptr<StaticRouter> static_router_listen(std::shared_ptr<asset_sync::ManifestStore> store,
                                                   StaticRouterOptions options) {
  auto state = std::make_shared<StaticRouter::State>();
  state->store = std::move(store);
  state->options = options;
  auto router = std::shared_ptr<StaticRouter>(new StaticRouter(state));
  // A raw pointer is enough here, as the router's destructor joins this thread before it gives up
  // the state.
  if (auto started = start_thread("static-router", [s = state.get()] { s->run(); })) {
    state->thread = std::move(*started);
  } else {
    log::error(kStaticRouterTarget, "static-site router exited: {}", started.error());
    // Recorded as the bind result, or bound() would wait forever for a thread that never ran.
    state->bound_as(fail(started.error()));
  }
  return router;
}

Result<void, std::string> init_static_router(App& app) {
  auto store = app.scheduling_links.manifest_store ? app.scheduling_links.manifest_store(app) : nullptr;
  if (!store) return fail(std::string("asset-sync state not initialised"));
  StaticRouterOptions options;
  options.port = app.static_router_port.value_or(kStaticRouterPort);
  // Success here means only that the router was created; a failed bind shows in the log and
  // through bound().
  app.static_router.fill(static_router_listen(std::move(store), options));
  return {};
}

}  // namespace quelvo::app::commands
