// Reading what a confined child reported, for the fence's tests.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

namespace quelvo::sandbox_host::test_io {

inline std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::vector<std::string> lines_of(int fd) { return lines_of(read_to_end(fd)); }

}  // namespace quelvo::sandbox_host::test_io
