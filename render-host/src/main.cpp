// quelvo-render-host: one hidden web view that loads pages and runs extraction
// scripts in them, one request line at a time on standard input, one answer
// line each on standard output. Start-up reports on standard error.

#include <fcntl.h>
#include <glib.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol.h"
#include "quelvo/base/atomic_file.h"
#include "quelvo/base/utf8.h"
#include "quelvo/base/web_engine_env.h"
#include "serve.h"
#include "web_view.h"

namespace quelvo::render_host {
namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A line on standard error; one that cannot be written is dropped.
void say(std::string_view line) { (void)write_all(STDERR_FILENO, std::string(line) + "\n"); }

// Buffered reading of request lines. A read failure ends the input just as
// its end does.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  static constexpr std::size_t kKeptCapacity = 1 << 20;
  // Input already read and not yet handed out as a line.
  bool buffered() const { return !buffer_.empty(); }

  // The next line without its line feed, or none at the end of input.
  std::optional<std::string> next() {
    for (;;) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        // A long line leaves the buffer as large as it was: given back, so
        // one large request does not hold its size for the host's life.
        if (buffer_.capacity() > kKeptCapacity && buffer_.size() <= kKeptCapacity / 2) buffer_.shrink_to_fit();
        return line;
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (buffer_.empty()) return std::nullopt;
        std::string last = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return last;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) ended_ = true;
      buffer_.append(chunk, static_cast<std::size_t>(n > 0 ? n : 0));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no line feed
  bool ended_ = false;
};

constexpr std::size_t kLargeText = 1 << 20;

// This process's resident bytes; 0 when they cannot be read.
std::uint64_t own_resident() {
  auto statm = fs::read_file("/proc/self/statm");
  if (!statm) return 0;
  // "size resident shared ...", in pages.
  std::string_view text = *statm;
  text.remove_prefix(std::min(text.size(), text.find(' ') + 1));
  std::uint64_t pages = 0;
  std::from_chars(text.data(), text.data() + text.size(), pages);
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// A large result also went through the engine's script context in this
// process, which the engine lets go about a second after it made it, on a
// timer that runs only while the loop is pumped; its allocator then hands the
// pages back while this thread rests. So while no line waits, the loop is
// pumped (about:blank is showing) for that long, unless the size is back near
// `before` sooner; a line that comes in meanwhile is never held up.
void give_back_memory(std::uint64_t before, int input) {
  malloc_trim(0);
  const TimePoint until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  pollfd waiting{input, POLLIN, 0};
  while (own_resident() > before + 16 * kLargeText && std::chrono::steady_clock::now() < until) {
    if (::poll(&waiting, 1, 0) != 0) return;
    pump_briefly(until);
    pump_pending();
  }
  malloc_trim(0);
}

void serve_lines(WebView& web, int answers) {
  LineReader input(STDIN_FILENO);
  while (auto line = input.next()) {
    // A NUL byte is valid UTF-8 (glib's check refuses it): such a line is
    // answered as a malformed request, and the loop goes on.
    if (!utf8::is_valid(*line)) return;
    std::string_view trimmed = trim_unicode_space(*line);
    if (trimmed.empty()) continue;
    const std::uint64_t before = own_resident();
    std::string answer;
    {
      auto request = render_parse_request(trimmed);
      answer = request ? render_serve_request(*request, web)
                       : render_answer_error(malformed_request_text(request.error()));
    }
    answer += '\n';
    if (!write_all(answers, answer)) return;
    // What a large line or answer took is freed by now; the allocator keeps
    // such memory for itself unless asked to give it back.
    if (line->size() > kLargeText || answer.size() > kLargeText) {
      line.reset();
      answer = std::string();
      if (input.buffered()) {
        malloc_trim(0);
      } else {
        give_back_memory(before, STDIN_FILENO);
      }
    }
  }
}

// A limit in bytes: "<option> <bytes>" (or "<option>=<bytes>"), from the
// launcher; `fallback` when not given. Other arguments are ignored. The
// options: "--memory-limit" (the engine processes' memory) and
// "--storage-limit" (what pages keep in the profile folder).
Result<std::uint64_t, std::string> bytes_argument(int argc, char** argv, std::string_view option,
                                                  std::uint64_t fallback) {
  std::optional<std::string_view> given;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == option && i + 1 < argc) given = argv[++i];
    else if (arg.starts_with(option) && arg.substr(option.size()).starts_with('=')) given = arg.substr(option.size() + 1);
  }
  if (!given) return fallback;
  std::uint64_t bytes = 0;
  auto [end, ec] = std::from_chars(given->data(), given->data() + given->size(), bytes);
  if (ec != std::errc() || end != given->data() + given->size() || bytes < (1u << 20)) {
    return fail(std::string(option) + ": \"" + std::string(*given) + "\" is not a number of bytes (1048576 or more)");
  }
  return bytes;
}

// JavaScriptCore reserves several gigabytes of address space when the engine
// starts and aborts when it cannot: under a data-size limit that is a web
// view that cannot be set up, said as such, not a crash.
std::string g_abort_line;

void on_start_up_abort(int) {
  (void)!::write(STDERR_FILENO, g_abort_line.data(), g_abort_line.size());
  _exit(4);
}

std::string start_up_abort_text() {
  std::string text = "WebKit web view: the engine aborted while starting";
  rlimit data{};
  if (getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY) {
    text += "; it reserves more address space than the data-size limit of " + std::to_string(data.rlim_cur) +
            " bytes allows";
  }
  return text;
}

}  // namespace

int render_host_main(int argc, char** argv) {
  // A reader that went away shows up as a failed write, which ends the loop.
  std::signal(SIGPIPE, SIG_IGN);
  // Answers go to a private copy of standard output; descriptor 1 then points
  // at standard error, so nothing the libraries or WebKit's own processes
  // print can get between the answer lines.
  int answers = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (answers >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
  g_set_prgname("quelvo-render-host");
  UserDataFolder folder = render_user_data_folder();
  // Beside the page's folder, not in it: its cap counts what pages keep.
  const auto shaders =
      web_engine::keep_shader_cache_safe(std::filesystem::path(g_get_user_cache_dir()) / "quelvo-render-host-shaders");
  if (shaders.where == web_engine::ShaderCache::Where::off)
    std::fprintf(stderr, "the graphics driver's shader cache is off for this start: %s\n", shaders.why_off.c_str());

  auto window = render_create_window();
  if (!window) {
    say(render_answer_error("window: " + window.error()));
    _exit(3);
  }
  auto memory_limit = bytes_argument(argc, argv, "--memory-limit", kDefaultMemoryLimit);
  if (!memory_limit) {
    say(render_answer_error(memory_limit.error()));
    _exit(4);
  }
  auto storage_limit = bytes_argument(argc, argv, "--storage-limit", kDefaultStorageLimit);
  if (!storage_limit) {
    say(render_answer_error(storage_limit.error()));
    _exit(4);
  }
  g_abort_line = render_answer_error(start_up_abort_text()) + "\n";
  std::signal(SIGABRT, on_start_up_abort);
  auto web = render_init_web_view(*window, folder, *memory_limit, *storage_limit);
  std::signal(SIGABRT, SIG_DFL);
  if (!web) {
    say(render_answer_error(web.error()));
    _exit(4);
  }
  say(render_answer_ready());

  serve_lines(**web, answers);
  // WebKit's other processes end when their connection to this one closes,
  // but a web process stuck in a page's script would not notice for long.
  render_end_web_process(**web);
  _exit(0);
}

}  // namespace quelvo::render_host

int main(int argc, char** argv) { return quelvo::render_host::render_host_main(argc, argv); }
