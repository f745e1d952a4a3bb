#include "quelvo/base/http.h"
#include "quelvo/base/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>

namespace quelvo::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Unread body bytes a stream buffers before curl is paused.
constexpr std::size_t kHighWater = 1u << 20;
// The most that copy_to hands its sink in one call, 65,536 bytes.
constexpr std::size_t kCopyPiece = 64u << 10;

// call_once lets racing first requests initialise curl a single time. Later calls get the stored
// result, so a failure lasts as long as the process.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

// Changes A to Z only, whatever the locale, so header and host names compare the same everywhere.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\r\n").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// A line break in a value would end the header early and turn the rest into further header lines.
// A colon, blank or control character in the name would move the place where the value begins.
bool valid_header(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name) {
    if (c <= ' ' || c == ':' || c == 127) return false;
  }
  return h.value.find_first_of("\r\n") == std::string::npos;
}

// complete asks this only after its own checks for size and source errors, since a body callback
// that returns 0 reaches it as a write error, which would land in other.
ErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::connect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::dns;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::tls;
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::too_large;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::aborted;
    default:
      return ErrorKind::other;
  }
}

// Loopback hosts (and hosts mapped to loopback) never use a proxy, whatever
// the environment says.
bool is_loopback(const std::string& text, const std::vector<std::string>& mapped) {
  // A text that does not parse, or has no host, counts as not loopback, so the client's proxy
  // setting stays in force.
  auto u = url::parse(text);
  if (!u) return false;
  if (url::is_loopback_host(*u)) return true;
  if (!u->host) return false;
  for (const std::string& m : mapped)
    if (iequals(*u->host, m)) return true;
  return false;
}

// One reusable curl handle with its own connection cache (kept by the multi handle).
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    // The easy handle goes before the multi handle, the order libcurl asks for. Either may be null
    // when its init call failed.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

Error make(ErrorKind kind, std::string message) { return Error{kind, std::move(message), 0}; }

}  // namespace

namespace detail {

// Idle slots kept for reuse. Each Transfer shares ownership of the pool, so a Stream may outlive
// the Client that opened it.
struct Pool {
  ClientOptions options;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;  // guarded by mu

  explicit Pool(ClientOptions o) : options(std::move(o)) {}

  std::unique_ptr<Slot> take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // The slot given back last is taken first, as its connections are the likeliest to be
        // still open.
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    // Made outside the lock, so that creating handles does not hold up other threads.
    auto slot = std::make_unique<Slot>();
    if (slot->multi == nullptr || slot->easy == nullptr) return nullptr;
    return slot;
  }

  void give(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    // Once pool_size slots are idle, a further one is destroyed here together with its cached
    // connections.
    if (idle.size() < options.pool_size) idle.push_back(std::move(slot));
  }
};

struct Transfer {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Slot> slot;
  Request request;
  // curl keeps pointers to these two lists and does not copy them, so they must live until the
  // transfer is detached.
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  bool attached = false;  // easy handle is in the multi handle

  ResponseHead head;
  bool head_done = false;
  bool following = false;

  std::string buffer;  // body bytes not yet handed out, from `buffer_pos`
  std::size_t buffer_pos = 0;
  bool unbounded = false;  // collecting the whole body: never pause
  // Set by on_body when it refuses a piece, cleared by read before it resumes curl.
  bool paused = false;
  std::uint64_t received = 0;

  std::size_t upload_pos = 0;  // into an in-memory body
  std::optional<std::string> source_error;
  bool too_large = false;

  bool connected = false;
  milliseconds idle{0};
  RateFloor floor{};
  Clock::time_point last_activity;

  bool done = false;
  // When done is set and this is empty, the transfer succeeded.
  std::optional<Error> failure;

  Transfer(std::shared_ptr<Pool> p, Request r) : pool(std::move(p)), request(std::move(r)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    // Detaching comes first: curl must let go of the lists before they are freed, and a slot in
    // the pool must not hold a running transfer.
    detach();
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (connect_to != nullptr) curl_slist_free_all(connect_to);
    if (slot) pool->give(std::move(slot));
  }

  void detach() {
    if (attached) {
      // Removing an unfinished transfer closes its connection, so a later
      // request never reads the rest of this one's answer.
      curl_multi_remove_handle(slot->multi, slot->easy);
      attached = false;
    }
  }

  std::size_t unread() const { return buffer.size() - buffer_pos; }

  void touch() { last_activity = Clock::now(); }

  // Ends the transfer with an error. The error is kept, so read can hand out the bytes that came
  // before it and then report it on each later call.
  void finish(Error e) {
    // A body announced as too long fails while the head is still coming in.
    if (e.status == 0 && (head_done || e.kind == ErrorKind::too_large)) e.status = head.status;
    failure = std::move(e);
    done = true;
    detach();
  }

  void complete(CURLcode rc) {
    if (rc == CURLE_OK) {
      long code = 0;
      curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &code);
      head.status = static_cast<int>(code);
      capture_url();
      head_done = true;
      done = true;
      detach();
      return;
    }
    if (too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      finish(make(ErrorKind::too_large,
                  fmt::format("the answer's body is longer than {} bytes", request.max_body_bytes.value_or(0))));
    } else if (source_error) {
      finish(make(ErrorKind::aborted, *source_error));
    } else if (rc == CURLE_OPERATION_TIMEDOUT && floor.active() &&
               std::string_view(errbuf.data()).starts_with("Operation too slow")) {
      finish(make(ErrorKind::too_slow, fmt::format("fewer than {} bytes a second moved over {} s",
                                                   floor.bytes_per_second, floor.window.count())));
    } else {
      std::string text = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
      finish(make(kind_of(rc), std::move(text)));
    }
  }

  void capture_url() {
    char* url = nullptr;
    if (curl_easy_getinfo(slot->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) head.url = url;
  }

  // --- curl callbacks (must not throw) ---

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    // curl calls this with one header line at a time. A return value other than n makes curl fail
    // the transfer, which is how an exception caught below becomes an error without passing
    // through C code.
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->touch();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
      if (line.starts_with("HTTP/")) {
        // A new answer begins (an interim 1xx, or the next hop of a redirect).
        t->head.headers.clear();
        t->head.reason.clear();
        t->head.status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
          std::string_view rest = line.substr(sp + 1);
          int code = 0;
          // For "HTTP/1.1 404 Not Found", rest is "404 Not Found": its first three characters give
          // 404, and the text from index 4 gives the reason.
          auto parsed = std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
          if (parsed.ec == std::errc{}) t->head.status = code;
          if (rest.size() > 4) t->head.reason = std::string(trim_ows(rest.substr(4)));
        }
      } else if (line.empty()) {
        // The blank line ends a head, but not always the final one. A 302 with a Location that is
        // being followed leaves head_done unset, as does an interim 100, so open goes on waiting;
        // the same 302 with following off is the answer.
        const int s = t->head.status;
        const bool redirect = s >= 300 && s < 400 && t->following && t->head.header("location").has_value();
        if (s >= 200 && !redirect && !t->head_done) {
          t->head_done = true;
          t->capture_url();
        }
      } else if ((line.front() == ' ' || line.front() == '\t') && !t->head.headers.empty()) {
        // A line that starts with a blank continues the header before it and is joined to its
        // value by one space.
        auto& last = t->head.headers.back().value;
        last += ' ';
        last += trim_ows(line);
      } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->head.headers.push_back(
            Header{std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
      }
    } catch (...) {
      return 0;
    }
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->touch();
    // Body bytes mean the head is over, even where on_header did not mark it as final.
    if (!t->head_done) {
      t->head_done = true;
      t->capture_url();
    }
    // This check must come before the bytes are counted: curl delivers a refused piece again after
    // the pause, and it would count twice against the limit. As the mark is tested before
    // appending, the buffer can pass it by one piece.
    if (!t->unbounded && t->unread() >= kHighWater) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->received += n;
    // A body of exactly the limit passes and one byte more fails. Returning 0 stops curl with a
    // write error, and too_large tells complete the real cause.
    if (t->request.max_body_bytes && t->received > *t->request.max_body_bytes) {
      t->too_large = true;
      return 0;
    }
    try {
      if (t->buffer_pos == t->buffer.size()) {
        t->buffer.clear();
        t->buffer_pos = 0;
      }
      t->buffer.append(data, n);
    } catch (...) {
      return 0;
    }
    return n;
  }

  static size_t on_upload(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->touch();
    if (auto* bytes = std::get_if<std::string>(&t->request.body)) {
      // Once all bytes are sent k is 0, which tells curl that the body is over.
      const size_t k = std::min(n, bytes->size() - t->upload_pos);
      std::memcpy(data, bytes->data() + t->upload_pos, k);
      t->upload_pos += k;
      return k;
    }
    auto& stream = std::get<StreamBody>(t->request.body);
    try {
      auto got = stream.read(std::span<char>(data, n));
      t->touch();  // a source that paces itself is not an idle connection
      if (!got) {
        // curl passes on only a code, so the source's own text is kept for complete to report.
        t->source_error = std::move(got.error());
        return CURL_READFUNC_ABORT;
      }
      // A source that claims more than the span holds is cut to n, the most curl accepts. A count
      // of 0 ends the body.
      return std::min(*got, n);
    } catch (const std::exception& e) {
      t->source_error = std::string("the request body failed: ") + e.what();
    } catch (...) {
      t->source_error = "the request body failed";
    }
    return CURL_READFUNC_ABORT;
  }

  // Lets curl send an in-memory body again (a redirect, or a reused connection that died).
  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    auto* bytes = std::get_if<std::string>(&t->request.body);
    // A streamed body cannot be rewound, so curl is told that it can't seek. An offset equal to
    // the size is allowed and leaves nothing to send.
    if (bytes == nullptr || origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > bytes->size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->upload_pos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    // curl calls this once a new or reused connection is ready, just before the request goes out.
    // From here on pump applies the idle limit; the time before belongs to the connect timeout.
    t->connected = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
  }

  // --- set-up and driving ---

  std::optional<Error> configure() {
    const ClientOptions& o = pool->options;
    CURL* e = slot->easy;
    curl_easy_reset(e);

    for (const Header& h : request.headers) {
      if (!valid_header(h)) return make(ErrorKind::other, fmt::format("header \"{}\" is malformed", h.name));
    }
    auto has = [&](std::string_view name) { return find_header(request.headers, name).has_value(); };
    std::vector<std::string> lines;
    for (const Header& h : request.headers) {
      lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // Empty entries remove what curl would otherwise add on its own.
    if (!has("Accept")) lines.emplace_back("Accept:");
    if (!has("Expect")) lines.emplace_back("Expect:");
    for (const std::string& line : lines) {
      curl_slist* next = curl_slist_append(header_list, line.c_str());
      if (next == nullptr) return make(ErrorKind::other, "out of memory");
      header_list = next;
    }

    following = request.follow_redirects.value_or(o.follow_redirects);
    idle = request.idle_timeout.value_or(o.idle_timeout);
    floor = request.rate_floor.value_or(o.rate_floor);
    const milliseconds connect = request.connect_timeout.value_or(o.connect_timeout);
    const milliseconds total = request.timeout.value_or(o.timeout);

    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    if (floor.active()) {
      // curl's own speed check: it skips a transfer paused for a slow reader.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT,
                       static_cast<long>(std::min<std::uint64_t>(floor.bytes_per_second, LONG_MAX)));
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(floor.window.count()));
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, following ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.keep_idle.count()));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, o.tcp_keepalive.count() > 0 ? 1L : 0L);
    if (o.tcp_keepalive.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keepalive.count()));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keepalive.count()));
    }
    if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
    if (!o.environment_proxy || is_loopback(request.url, o.loopback_hosts)) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (!o.ca_file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    for (const std::string& host : o.loopback_hosts) {
      // "HOST::127.0.0.1:" — any port of HOST, to the same port on loopback.
      curl_slist* next = curl_slist_append(connect_to, (host + "::127.0.0.1:").c_str());
      if (next == nullptr) return make(ErrorKind::other, "out of memory");
      connect_to = next;
    }
    if (connect_to != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
    if (request.max_body_bytes) {
      curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body_bytes));
    }

    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);

    const std::string& method = request.method;
    if (!std::holds_alternative<std::monostate>(request.body)) {
      // Every body goes through the read callback, so curl never adds a
      // Content-Type of its own and a body of any size is sent the same way.
      curl_off_t length = -1;
      if (auto* bytes = std::get_if<std::string>(&request.body)) {
        length = static_cast<curl_off_t>(bytes->size());
      } else if (auto& stream = std::get<StreamBody>(request.body); stream.length) {
        length = static_cast<curl_off_t>(*stream.length);
      }
      if (auto* stream = std::get_if<StreamBody>(&request.body); stream != nullptr && !stream->read) {
        return make(ErrorKind::other, "streamed body without a source");
      }
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, length);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_upload);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
      return make(ErrorKind::other, "the URL could not be set");
    }
    return std::nullopt;
  }

  // Errors here return before the handle is attached; the destructor then frees the lists and
  // gives back the slot, if one was taken.
  std::optional<Error> start() {
    if (global_init() != CURLE_OK) return make(ErrorKind::other, "libcurl could not be initialised");
    slot = pool->take();
    if (!slot) return make(ErrorKind::other, "libcurl could not make a handle");
    if (auto err = configure()) return err;
    if (curl_multi_add_handle(slot->multi, slot->easy) != CURLM_OK) {
      return make(ErrorKind::other, "libcurl could not start the transfer");
    }
    // Set only after the add succeeded, so detach removes only a handle that curl really holds.
    attached = true;
    touch();
    return std::nullopt;
  }

  // Drives curl until `ready()` holds or the transfer ends.
  template <class Ready>
  void pump(Ready ready) {
    touch();  // the idle clock measures waits inside one pump, not the caller's pauses
    while (!done && !ready()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot->multi, &running);
      if (mc != CURLM_OK) {
        finish(make(ErrorKind::other, curl_multi_strerror(mc)));
        return;
      }
      int left = 0;
      // complete gets the result by value because it detaches the handle, after which msg is no
      // longer valid.
      while (CURLMsg* msg = curl_multi_info_read(slot->multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot->easy) complete(msg->data.result);
      }
      // Asked again before waiting: the perform call may have brought what the caller wants, and
      // the poll could otherwise delay it by up to a second.
      if (done || ready()) return;
      if (request.cancelled && request.cancelled()) {
        finish(make(ErrorKind::aborted, "the request was cancelled"));
        return;
      }
      long wait_ms = 1000;
      // Nothing wakes the poll when the request is cancelled, so the wait is cut to 100 ms to ask
      // again soon.
      if (request.cancelled) wait_ms = 100;
      if (idle.count() > 0 && connected) {
        const auto quiet = std::chrono::duration_cast<milliseconds>(Clock::now() - last_activity);
        if (quiet >= idle) {
          finish(make(ErrorKind::timeout, fmt::format("no data moved for {} ms", idle.count())));
          return;
        }
        // Wakes just after the idle limit can run out: with a limit of 500 ms and 420 ms quiet,
        // the wait is 81 ms. The extra millisecond makes up for quiet being rounded down.
        wait_ms = std::min<long>(wait_ms, static_cast<long>((idle - quiet).count()) + 1);
      }
      if (curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(wait_ms), nullptr) != CURLM_OK) {
        finish(make(ErrorKind::other, "waiting for the connection failed"));
        return;
      }
    }
  }

  // Drives curl only when nothing is buffered, and returns what is there without filling out.
  // Bytes that came before a failure are handed out first, then the failure; 0 marks the end of
  // the body. An empty out also gives 0, which then says nothing about the end.
  Result<std::size_t, Error> read(std::span<char> out) {
    if (unread() == 0 && !done) {
      buffer.clear();
      buffer_pos = 0;
      if (paused) {
        // Cleared before resuming, because curl may call on_body with the held piece inside
        // curl_easy_pause, and that call may pause again. The buffer is already empty by then, so
        // the held piece is accepted.
        paused = false;
        curl_easy_pause(slot->easy, CURLPAUSE_CONT);
      }
      pump([&] { return unread() > 0; });
    }
    if (unread() > 0) {
      const size_t k = std::min(out.size(), unread());
      std::memcpy(out.data(), buffer.data() + buffer_pos, k);
      buffer_pos += k;
      return k;
    }
    if (failure) return fail(*failure);
    return 0;
  }
};

}  // namespace detail

// The first match wins when a name is repeated. The view points into headers, so it holds only
// while they are alive and unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// range_from(500) gives "bytes=500-", which asks for all but the first 500 bytes.
Header range_from(std::uint64_t first) { return Header{"Range", fmt::format("bytes={}-", first)}; }

// Both ends are included, so range(0, 99) asks for 100 bytes.
Header range(std::uint64_t first, std::uint64_t last) {
  return Header{"Range", fmt::format("bytes={}-{}", first, last)};
}

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connect:
      return "connect";
    case ErrorKind::dns:
      return "dns";
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::tls:
      return "tls";
    case ErrorKind::too_large:
      return "too_large";
    case ErrorKind::too_slow:
      return "too_slow";
    case ErrorKind::aborted:
      return "aborted";
    case ErrorKind::other:
      return "other";
  }
  return "other";
}

// --- Stream ---

Stream::Stream(std::unique_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
// Moving passes on the pointer while the Transfer stays where it is, so curl's pointers to it
// remain valid. The stream moved from has no transfer left, and head and read must not be called
// on it.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

const ResponseHead& Stream::head() const { return transfer_->head; }

Result<std::size_t, Error> Stream::read(std::span<char> buffer) {
  try {
    return transfer_->read(buffer);
  } catch (const std::exception& e) {
    return fail(make(ErrorKind::other, e.what()));
  }
}

Result<std::uint64_t, Error> Stream::copy_to(const std::function<bool(std::string_view)>& sink) {
  try {
    std::string piece(kCopyPiece, '\0');
    std::uint64_t total = 0;
    for (;;) {
      auto n = transfer_->read(piece);
      if (!n) return fail(std::move(n.error()));
      // The piece has room, so 0 can only mean the end of the body here.
      if (*n == 0) return total;
      if (!sink(std::string_view(piece.data(), *n))) {
        // Detaching in the middle of the body closes the connection, and failure is set for the
        // next line to return.
        transfer_->finish(make(ErrorKind::aborted, "the receiver stopped the transfer"));
        return fail(*transfer_->failure);
      }
      total += *n;
    }
  } catch (const std::exception& e) {
    return fail(make(ErrorKind::other, e.what()));
  }
}

// --- Client ---

Client::Client(ClientOptions options) : pool_(std::make_shared<detail::Pool>(std::move(options))) {}

const ClientOptions& Client::options() const { return pool_->options; }

Result<Stream, Error> Client::open(Request request) const {
  try {
    auto t = std::make_unique<detail::Transfer>(pool_, std::move(request));
    if (auto err = t->start()) return fail(std::move(*err));
    // Body bytes that arrive in the same step as the head are already in the buffer for the first
    // read.
    t->pump([&] { return t->head_done; });
    // Once the head is in, later failures belong to the body and come from read().
    if (!t->head_done) return fail(t->failure.value_or(make(ErrorKind::other, "the transfer ended without an answer")));
    return Stream(std::move(t));
  } catch (const std::exception& e) {
    return fail(make(ErrorKind::other, e.what()));
  }
}

Result<Response, Error> Client::send(Request request) const {
  try {
    auto t = std::make_unique<detail::Transfer>(pool_, std::move(request));
    // Nobody reads while send pumps, so a pause at the high-water mark would never be lifted.
    // max_body_bytes still limits the size.
    t->unbounded = true;
    if (auto err = t->start()) return fail(std::move(*err));
    t->pump([] { return false; });
    // A failure after the head discards the part of the body that came. A status such as 404 is no
    // failure and is returned as a normal response.
    if (t->failure) return fail(*t->failure);
    Response r;
    static_cast<ResponseHead&>(r) = std::move(t->head);
    r.body = t->buffer_pos == 0 ? std::move(t->buffer) : t->buffer.substr(t->buffer_pos);
    return r;
  } catch (const std::exception& e) {
    return fail(make(ErrorKind::other, e.what()));
  }
}

}  // namespace quelvo::http
