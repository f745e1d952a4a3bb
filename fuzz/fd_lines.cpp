// The descriptor line reader: the input goes through a pipe and comes back
// as lines that, joined, are the input again (less a last line without a
// line feed under LastLine::drop).
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "quelvo/base/fd_lines.h"
#include "support.h"

using namespace quelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool keep = data[0] & 1;
  std::string_view in = fuzz::text(data + 1, size - 1);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  std::thread writer([&] {
    QUELVO_FUZZ_CHECK(fdio::write_all(fds[1], in));
    ::close(fds[1]);
  });
  fdio::LineReader reader(fds[0], keep ? fdio::LastLine::keep : fdio::LastLine::drop);
  std::string joined, line;
  fdio::ReadStatus st;
  while ((st = reader.read_line(line)) == fdio::ReadStatus::line) {
    QUELVO_FUZZ_CHECK(!line.empty());
    QUELVO_FUZZ_CHECK(line.find('\n') == std::string::npos || line.find('\n') == line.size() - 1);
    joined += line;
  }
  writer.join();
  ::close(fds[0]);
  QUELVO_FUZZ_CHECK(st == fdio::ReadStatus::end);
  std::string_view want = in;
  if (!keep) want = in.substr(0, in.rfind('\n') == std::string_view::npos ? 0 : in.rfind('\n') + 1);
  QUELVO_FUZZ_CHECK(joined == want);
  return 0;
}
