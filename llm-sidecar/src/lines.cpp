#include "lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace quelvo::llm_sidecar {
namespace {

std::mutex g_mu;  // one line at a time per process, and guards g_sink
std::function<void(int, std::string_view)> g_sink;

// Writes all of `data` unless the reader stops taking it for two seconds.
void write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, 2000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return;
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(int fd, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::lock_guard lock(g_mu);
  if (g_sink) {
    g_sink(fd, line);
    return;
  }
  write_fd(fd, whole);
}

}  // namespace

void announce(std::string_view line) { emit(1, line); }
void diag(std::string_view line) { emit(2, line); }

LineCapture::LineCapture(std::function<void(int, std::string_view)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

LineCapture::~LineCapture() {
  std::lock_guard lock(g_mu);
  g_sink = nullptr;
}

}  // namespace quelvo::llm_sidecar
