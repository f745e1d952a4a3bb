#pragma once
// Line exchanges over descriptors (pipes, sockets): whole writes that report
// a gone reader as a failure instead of raising SIGPIPE, and a buffered
// reader of lines of any length.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quelvo::fdio {

// All of `data`, or false with errno set (EPIPE when the reader went away,
// EAGAIN when a socket's send time-out ran out).
bool write_all(int fd, std::string_view data);

enum class ReadStatus { line, end, failed };

// What the reader does with bytes left after the last line feed when the
// stream ends.
enum class LastLine {
  drop,  // the stream ends: `end`
  keep,  // they are the last line, given without a line feed
};

class LineReader {
 public:
  explicit LineReader(int fd, LastLine last = LastLine::drop) : fd_(fd), last_(last) {}
  // A reader of lines of at most `cap` bytes before their line feed. A longer
  // line is answered `failed` with errno EMSGSIZE and its first `cap` bytes in
  // `line` as soon as they are in; the rest of it, through its line feed, is
  // read and dropped by the next calls, so no more than the cap and one chunk
  // is ever held, and the reader goes on at the next line.
  LineReader(int fd, LastLine last, std::size_t cap) : fd_(fd), last_(last), cap_(cap) {}
  // One line with its line feed (the last one may lack it under
  // LastLine::keep); errno is set on `failed`. Bytes read past the line stay
  // buffered for the next call.
  ReadStatus read_line(std::string& line);
  // The same, but `failed` with errno ETIMEDOUT once `deadline` passes with no
  // whole line; bytes read so far stay buffered.
  ReadStatus read_line(std::string& line, std::chrono::steady_clock::time_point deadline);

 private:
  int fd_;
  LastLine last_;
  std::size_t cap_ = static_cast<std::size_t>(-1);
  bool skipping_ = false;  // inside a line already answered too_long
  std::string buffered_;   // bytes read past the last line
};

// `strerror(code)` followed by " (os error N)".
std::string os_error(int code);

}  // namespace quelvo::fdio
