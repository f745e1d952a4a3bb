// One process-wide render wire behind one lock, held for a whole exchange.
#include "quelvo/node_host/render_wire.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "quelvo/base/fd_lines.h"
#include "quelvo/base/json.h"
#include "quelvo/base/utf8.h"
#include "quelvo/node_host/rate_limiter.h"

namespace quelvo::node_host {

namespace {

// Owns both descriptors and closes them when it goes, so dropping the wire also lets the render
// host see its input end. A copy would close them twice, which is why the wire lives behind a
// unique_ptr.
struct RenderWire {
  int read_fd;
  int write_fd;
  std::chrono::milliseconds margin;
  fdio::LineReader reader;
  RenderWire(int r, int w, std::chrono::milliseconds m) : read_fd(r), write_fd(w), margin(m), reader(r) {}
  ~RenderWire() {
    ::close(read_fd);
    ::close(write_fd);
  }
};

// Guards g_wire and the exchange on it. It is not recursive, so render_wire_attached() must not be
// called while it is held.
std::mutex g_mu;
std::unique_ptr<RenderWire> g_wire;

std::string error_object(std::string_view text) { return "{\"error\":" + json::quote(text) + ",\"ok\":false}"; }

}  // namespace

// Takes over both descriptors. They must not be the ones the current wire holds, because that wire
// is closed before the new one is built.
void attach_render_wire(int read_fd, int write_fd, std::chrono::milliseconds margin) {
  std::lock_guard lock(g_mu);
  g_wire.reset();
  g_wire = std::make_unique<RenderWire>(read_fd, write_fd, margin);
}

// The timeout counts twice, once for navigation and once for extraction. A timeout of 1000, a
// warmup of 500 and a margin of 30000 give 1000 + 500 + 1000 + 30000 = 32500 ms.
std::chrono::milliseconds render_relay_limit(std::int64_t timeout_ms, std::int64_t warmup_ms,
                                             std::chrono::milliseconds margin) {
  const std::int64_t parts[] = {timeout_ms, warmup_ms, timeout_ms, margin.count()};
  std::int64_t total = 0;
  for (std::int64_t part : parts) {
    // Zero and negative parts add nothing, and a sum past the signed range becomes the longest
    // duration instead of wrapping round to a short or negative one.
    if (part > 0 && __builtin_add_overflow(total, part, &total)) return std::chrono::milliseconds::max();
  }
  return std::chrono::milliseconds(total);
}

bool render_wire_attached() {
  std::lock_guard lock(g_mu);
  return g_wire != nullptr;
}

// Builds the line without its newline, which the caller adds. Keys are written in alphabetical
// order by hand, so a new field belongs in its sorted place. Quoting escapes line breaks in the
// script, which would otherwise end the request early.
std::string render_request_line(std::string_view url, std::string_view script, std::int64_t timeout_ms,
                                std::int64_t warmup_ms, bool block_resources) {
  std::string out = "{\"block_resources\":";
  out += block_resources ? "true" : "false";
  out += ",\"script\":" + json::quote(script);
  out += ",\"timeout_ms\":" + std::to_string(timeout_ms);
  out += ",\"url\":" + json::quote(url);
  out += ",\"warmup_ms\":" + std::to_string(warmup_ms);
  out += "}";
  return out;
}

std::optional<std::string> render_refusal() {
  for (const char* name : {"QUELVO_FENCE_NO_NETWORK", "QUELVO_RENDER_REFUSAL"})
    if (const char* off = std::getenv(name); off && *off) return std::string(off);
  return std::nullopt;
}

std::string render_wire_scrape(std::string_view url, std::string_view script, std::int64_t timeout_ms,
                               std::int64_t warmup_ms, bool block_resources) {
  // Started without a render host (without network, or its start failed): a
  // scrape is refused with the plain reason, before it counts against a domain.
  if (auto off = render_refusal(); off && !render_wire_attached()) return error_object(*off);
  std::string answer;
  if (auto refused = rate_limit_admit(url)) {
    answer = error_object(*refused);
  } else {
    std::string request = render_request_line(url, script, timeout_ms, warmup_ms, block_resources) + "\n";
    std::lock_guard lock(g_mu);
    if (!g_wire) {
      answer = error_object("ENOTIMPL: this host has no render host (the supervisor did not pass --render-pipe)");
    } else if (!fdio::write_all(g_wire->write_fd, request)) {
      answer = error_object("render host is gone: " + fdio::os_error(errno));
      g_wire.reset();
    } else {
      // Counted from the write: the render host reads the line at once,
      // since no other request of ours is in its hands.
      const auto limit = render_relay_limit(timeout_ms, warmup_ms, g_wire->margin);
      const auto now = std::chrono::steady_clock::now();
      const auto deadline = limit >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::time_point::max() - now)
                                ? std::chrono::steady_clock::time_point::max()
                                : now + limit;
      std::string line;
      switch (g_wire->reader.read_line(line, deadline)) {
        case fdio::ReadStatus::failed:
          // A late answer must not pair with a later request: the wire goes.
          answer = errno == ETIMEDOUT ? error_object("render host is gone: no answer within " +
                                                     std::to_string(limit.count()) + "ms")
                                      : error_object("render host read failed: " + fdio::os_error(errno));
          g_wire.reset();
          break;
        case fdio::ReadStatus::end:
          answer = error_object("render host closed the wire");
          g_wire.reset();
          break;
        case fdio::ReadStatus::line:
          if (!utf8::is_valid(line)) {
            answer = error_object("render host read failed: stream did not contain valid UTF-8");
            g_wire.reset();
          } else {
            answer = std::string(utf8::trim_unicode_space(line));
          }
          break;
      }
    }
  }
  if (answer.find('\0') != std::string::npos) return R"({"ok":false,"error":"envelope contained a NUL"})";
  return answer;
}

}  // namespace quelvo::node_host
