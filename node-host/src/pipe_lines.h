#pragma once
// Line exchanges over inherited pipes, shared by the render relay and the
// store channel: whole writes that report a gone reader as a failure (never
// SIGPIPE), and a buffered reader of lines of any length.

#include <string>
#include <string_view>

namespace quelvo::node_host::pipes {

// All of `data`, or false with errno set (EPIPE when the reader went away).
bool write_all(int fd, std::string_view data);

enum class ReadStatus { line, end, failed };

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // One line with its line feed; errno is set on `failed`.
  ReadStatus read_line(std::string& line);

 private:
  int fd_;
  std::string buffered_;  // bytes read past the last line
};

bool valid_utf8(std::string_view s);
// `text` with a description of errno `code` and " (os error N)".
std::string os_error(int code);

}  // namespace quelvo::node_host::pipes
