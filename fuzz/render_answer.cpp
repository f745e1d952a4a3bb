// The render wire's answers: the input is what the render host writes back,
// through real pipes, to the one function the bundle's scrape calls. The
// answer handed on is always valid UTF-8 without a NUL (a blank line is
// handed on as it came: empty).
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "quelvo/base/utf8.h"
#include "quelvo/node_host/rate_limiter.h"
#include "quelvo/node_host/render_wire.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::node_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool configured = [] {
    configure_rate_limiter(1, 1u << 31, RateClock{0}, fuzz::scratch_dir());
    return true;
  }();
  (void)configured;
  std::string_view in = fuzz::text(data, size);
  int answers[2], requests[2];
  if (::pipe2(answers, O_CLOEXEC) != 0 || ::pipe2(requests, O_CLOEXEC) != 0) std::abort();
  std::thread host([&] {
    // Read the request first, as the render host does, then answer.
    char buf[4096];
    while (true) {
      ssize_t n = ::read(requests[0], buf, sizeof buf);
      if (n <= 0 || std::string_view(buf, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos) break;
    }
    std::string_view answer = in.substr(0, 60000);  // within the pipe's buffer: nobody drains the rest
    (void)!::write(answers[1], answer.data(), answer.size());
    ::close(answers[1]);
  });
  attach_render_wire(answers[0], requests[1]);
  std::string answer = render_wire_scrape("https://example.org/", "return 1", 1000, 0, false);
  host.join();
  ::close(requests[0]);
  QUELVO_FUZZ_CHECK(utf8::is_valid(answer));
  QUELVO_FUZZ_CHECK(answer.find('\0') == std::string::npos);
  return 0;
}
