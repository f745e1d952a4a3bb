/*
 * Sends events to a collector over HTTP and leaves a report on disk when the process dies from a
 * fatal signal. init() stores the settings, prepares the fatal report's bytes, installs the
 * handlers and sends earlier reports from a detached thread. Settings and tags are shared under
 * one mutex, while the signal handler takes no lock and reads only the prepared static buffers.
 * Those buffers are therefore rebuilt whenever a tag changes on an active client.
 */
#include "setup/crash_reporting.h"
#include "lib/threads.h"

#include <quelvo/base/http.h>
#include <quelvo/base/json.h>
#include <quelvo/base/log.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace quelvo::app::crash {

namespace {

constexpr std::string_view kTarget = "quelvo_app_ui_lib::crash";

std::mutex g_mu;
Settings g_settings;                          // guarded by g_mu
std::map<std::string, std::string> g_tags;    // guarded by g_mu
// Atomic so that callers can test it without taking g_mu.
std::atomic<bool> g_active{false};

// What the fatal handler writes, prepared ahead because a signal handler may
// not allocate: the report's path and its text up to the signal number.
char g_report_path[4096];
char g_report_head[8192];
std::size_t g_report_head_len = 0;
char g_report_tail[512];
std::size_t g_report_tail_len = 0;

// Renders a normal event with a marker as its message and cuts the JSON at the marker. The head
// then ends in "fatal signal ", the tail starts with the closing quote, and the handler writes the
// number in between.
void prepare_fatal_report() {
  // Called under g_mu.
  Event e{"fatal", "@SIGNAL@", {}, {}};
  std::string text = event_json(e, g_settings.release, g_tags);
  auto at = text.find("@SIGNAL@");
  std::string head = text.substr(0, at) + "fatal signal ";
  // 8 is the length of the marker.
  std::string tail = text.substr(at + 8);
  std::string path = (g_settings.report_dir / ("crash-" + std::to_string(::getpid()) + ".json")).string();
  // Checked before anything is copied, so an oversized report leaves the buffers as they were. If
  // that happens on the first call, the head length stays 0 and the handler writes nothing.
  if (head.size() >= sizeof g_report_head || tail.size() >= sizeof g_report_tail || path.size() >= sizeof g_report_path)
    return;
  std::memcpy(g_report_head, head.data(), head.size());
  g_report_head_len = head.size();
  std::memcpy(g_report_tail, tail.data(), tail.size());
  g_report_tail_len = tail.size();
  std::memcpy(g_report_path, path.c_str(), path.size() + 1);
}

// Runs inside a signal handler, so it uses only open, write and close and formats the number by
// hand, with no allocation and no lock.
void write_fatal_report(int sig) {
  if (g_report_head_len == 0) return;
  // O_NOFOLLOW refuses a symbolic link at the report's path, and mode 0600 keeps the report
  // readable by its owner only.
  int fd = ::open(g_report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  char digits[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(sig);
  // Digits come out lowest first and are reversed below: 15 gives '5' then '1', written as "15".
  // The do-while yields one digit even for 0.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 15);
  char number[16];
  for (int i = 0; i < n; ++i) number[i] = digits[n - 1 - i];
  [[maybe_unused]] auto a = ::write(fd, g_report_head, g_report_head_len);
  [[maybe_unused]] auto b = ::write(fd, number, static_cast<std::size_t>(n));
  [[maybe_unused]] auto c = ::write(fd, g_report_tail, g_report_tail_len);
  ::close(fd);
}

void on_fatal_signal(int sig) {
  write_fatal_report(sig);
  // With the default action restored, the raised signal ends the process as it would have without
  // this handler, so the parent still sees the real cause of death.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Makes one attempt. A transport failure is logged at debug level only, and the event is not kept
// for later.
void send_one(std::string body, Endpoint endpoint) {
  http::Request r;
  r.method = "POST";
  r.url = endpoint.url;
  r.headers = {{"Content-Type", "application/json"}, {"X-Crash-Key", endpoint.key}};
  r.body = std::move(body);
  r.timeout = std::chrono::seconds(20);
  auto answer = http::Client().send(std::move(r));
  if (!answer) log::debug(kTarget, "crash event not sent: {}", answer.error().message);
}

}  // namespace

// Splits the part after the scheme at the first '@' and the first '/': k1@collector/7 gives the
// key k1, the host collector and the project 7.
Result<Endpoint, std::string> parse_dsn(std::string_view dsn) {
  constexpr std::string_view scheme = "https://";
  if (!dsn.starts_with(scheme)) return fail(std::string("the collector address must use https"));
  std::string_view rest = dsn.substr(scheme.size());
  auto at = rest.find('@');
  auto slash = rest.find('/');
  // An '@' after the first slash belongs to the path, and one at position 0 means an empty key;
  // both count as having no key.
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash || at == 0)
    return fail(std::string("the collector address has no project key"));
  std::string_view key = rest.substr(0, at);
  std::string_view host = rest.substr(at + 1, slash - at - 1);
  std::string_view project = rest.substr(slash + 1);
  if (host.empty() || project.empty()) return fail(std::string("the collector address has no host or project"));
  return Endpoint{fmt::format("https://{}/api/{}/store/", host, project), std::string(key)};
}

std::string status_text(std::uint16_t status) {
  struct P {
    std::uint16_t code;
    const char* phrase;
  };
  static constexpr P phrases[] = {
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {200, "OK"}, {201, "Created"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
  };
  for (const auto& p : phrases)
    if (p.code == status) return fmt::format("{:03} {}", status, p.phrase);
  return fmt::format("{:03} <unknown status code>", status);
}

std::string event_json(const Event& e, std::string_view release, const std::map<std::string, std::string>& scope_tags) {
  std::map<std::string, std::string> tags = scope_tags;
  // Applied after the scope's tags, so on a shared name the event's own value wins.
  for (const auto& [k, v] : e.tags) tags[k] = v;
  json::Writer w;
  w.begin_object();
  w.field("level", e.level).field("message", e.message).field("release", release).field("platform", "native");
  w.key("tags").begin_object();
  for (const auto& [k, v] : tags) w.field(k, v);
  w.end_object();
  w.key("extra").begin_object();
  for (const auto& [k, v] : e.extras) w.field(k, v);
  w.end_object();
  w.end_object();
  return std::move(w).take();
}

std::size_t send_pending(const std::filesystem::path& dir, const Endpoint& endpoint) {
  std::error_code ec;
  std::size_t sent = 0;
  // With the error code overload a missing or unreadable directory gives an empty range, and the
  // function answers 0.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    std::string body;
    {
      int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) body.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
    }
    http::Request r;
    r.method = "POST";
    r.url = endpoint.url;
    r.headers = {{"Content-Type", "application/json"}, {"X-Crash-Key", endpoint.key}};
    r.body = std::move(body);
    r.timeout = std::chrono::seconds(20);
    auto answer = http::Client().send(std::move(r));
    // Only a 2xx answer counts as taken. After any other status or a transport failure the file
    // stays.
    if (answer && answer->status >= 200 && answer->status < 300) {
      std::filesystem::remove(entry.path(), ec);
      ++sent;
    }
  }
  return sent;
}

void init(Settings settings) {
  // The exchange lets exactly one caller through, even when several threads call at once.
  if (g_active.exchange(true)) return;
  std::error_code ec;
  std::filesystem::create_directories(settings.report_dir, ec);
  {
    std::lock_guard lock(g_mu);
    g_settings = settings;
    // Has to come before the handlers are installed, or a crash in between would find no report to
    // write.
    prepare_fatal_report();
  }
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) std::signal(sig, on_fatal_signal);
  // An uncaught exception ends in abort(), whose signal writes the report.
  (void)start_detached("crash-reports", [dir = settings.report_dir, endpoint = settings.endpoint] {
    std::size_t n = send_pending(dir, endpoint);
    if (n) log::info(kTarget, "sent {} crash report(s) left by an earlier run", n);
  });
}

bool active() { return g_active.load(); }

void set_tag(std::string key, std::string value) {
  std::lock_guard lock(g_mu);
  g_tags[std::move(key)] = std::move(value);
  // Before init() there are no settings to render with, so the tag is only stored; init() picks it
  // up when it prepares the report.
  if (g_active) prepare_fatal_report();
}

void tag_build_commit(std::string_view commit) {
  if (active()) set_tag("build_commit", std::string(commit));
}

void capture(Event event) {
  if (!active()) return;
  std::string body;
  Endpoint endpoint;
  {
    // The body and endpoint are copied out under the lock and sent from another thread, so g_mu is
    // never held during a network request.
    std::lock_guard lock(g_mu);
    if (g_settings.sample_rate <= 0.0) return;
    body = event_json(event, g_settings.release, g_tags);
    endpoint = g_settings.endpoint;
  }
  (void)start_detached("crash-report", [body = std::move(body), endpoint = std::move(endpoint)] { send_one(body, endpoint); });
}

void report_register_failure(std::uint16_t status, std::string_view body) {
  Event e{"warning", "device-register " + status_text(status), {}, {}};
  e.tags["area"] = "device-register";
  // Tagged as a bare number in addition to the phrase in the message; the response body goes into
  // the extras.
  e.tags["http.status"] = fmt::format("{:03}", status);
  e.extras["response_body"] = std::string(body);
  capture(std::move(e));
}

}  // namespace quelvo::app::crash
