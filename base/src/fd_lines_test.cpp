/*
 * Checks the line reader and the full write against real pipes, so that short reads, closed ends
 * and errno values come from the kernel. Each pipe test builds a Pipe, writes to one end and reads
 * lines from the other. Closing the write end is what lets a reader see the end of the stream, so
 * tests that expect it call close_write first.
 */
#include "quelvo/base/fd_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace quelvo::fdio {
namespace {

// Owns both ends; -1 marks an end already closed, so the destructor does not close a number that
// may since belong to another file.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void close_write() {
    ::close(w);
    w = -1;
  }
};

TEST(FdLines, WriteToAGoneReaderFailsWithEpipeInsteadOfASignal) {
  Pipe p;
  ::close(p.r);
  p.r = -1;
  // Cleared so that the EPIPE below can only come from write_all.
  errno = 0;
  EXPECT_FALSE(write_all(p.w, "x\n"));
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(os_error(EPIPE), "Broken pipe (os error 32)");
}

TEST(FdLines, LinesOfAnyLengthAndTheRestKeptForTheNextRead) {
  Pipe p;
  const std::string longer(20000, 'a');  // beyond one 8192-byte read
  // Writing from a thread lets the reader drain the pipe, so the test does not rely on the pipe
  // holding all 20,006 bytes at once.
  std::thread writer([&] {
    EXPECT_TRUE(write_all(p.w, longer + "\nb\r\n\nc"));
    p.close_write();
  });
  LineReader reader(p.r, LastLine::keep);
  std::string line;
  ASSERT_EQ(reader.read_line(line), ReadStatus::line);
  EXPECT_EQ(line, longer + "\n");
  ASSERT_EQ(reader.read_line(line), ReadStatus::line);
  EXPECT_EQ(line, "b\r\n");
  ASSERT_EQ(reader.read_line(line), ReadStatus::line);
  EXPECT_EQ(line, "\n");
  ASSERT_EQ(reader.read_line(line), ReadStatus::line);
  EXPECT_EQ(line, "c");
  EXPECT_EQ(reader.read_line(line), ReadStatus::end);
  writer.join();
}

TEST(FdLines, UnterminatedLastLine) {
  for (LastLine last : {LastLine::drop, LastLine::keep}) {
    Pipe p;
    ASSERT_TRUE(write_all(p.w, "a\nrest"));
    p.close_write();
    LineReader reader(p.r, last);
    std::string line;
    ASSERT_EQ(reader.read_line(line), ReadStatus::line);
    if (last == LastLine::keep) {
      ASSERT_EQ(reader.read_line(line), ReadStatus::line);
      EXPECT_EQ(line, "rest");
    }
    // With drop, "rest" is read but never handed out, so the second call already answers end.
    EXPECT_EQ(reader.read_line(line), ReadStatus::end);
  }
}

TEST(FdLines, ADeadlineEndsTheWaitForAWholeLineAndKeepsWhatCame) {
  Pipe p;
  LineReader reader(p.r);
  std::string line;
  ASSERT_TRUE(write_all(p.w, "half"));
  errno = 0;
  // The timeout leaves "half" in the reader's buffer, where the next call joins it to what
  // follows.
  EXPECT_EQ(reader.read_line(line, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
            ReadStatus::failed);
  EXPECT_EQ(errno, ETIMEDOUT);
  ASSERT_TRUE(write_all(p.w, " and the rest\nnext\n"));
  ASSERT_EQ(reader.read_line(line, std::chrono::steady_clock::now() + std::chrono::hours(1)), ReadStatus::line);
  EXPECT_EQ(line, "half and the rest\n");
  // A line already buffered is given even when the deadline has passed.
  ASSERT_EQ(reader.read_line(line, std::chrono::steady_clock::now() - std::chrono::seconds(1)), ReadStatus::line);
  EXPECT_EQ(line, "next\n");
  p.close_write();
  EXPECT_EQ(reader.read_line(line, std::chrono::steady_clock::now() + std::chrono::hours(1)), ReadStatus::end);
}

TEST(FdLines, ReadFailureSetsErrno) {
  // Without a deadline no poll comes first, so read itself rejects -1; poll would just ignore a
  // negative descriptor.
  LineReader reader(-1);
  std::string line;
  EXPECT_EQ(reader.read_line(line), ReadStatus::failed);
  EXPECT_EQ(errno, EBADF);
}


// A capped reader: a line of exactly the cap passes, one byte more fails
// with EMSGSIZE and the cap's bytes, and the reader goes on at the next
// line however long the dropped rest was.
TEST(FdLines, ACapCutsTheOverLongLineAndSkipsItsRest) {
  Pipe p;
  const std::size_t cap = 10;
  std::thread writer([&] {
    EXPECT_TRUE(write_all(p.w, std::string(10, 'a') + "\n" + std::string(11, 'b') + "\n" + "ok\n" +
                                   std::string(50000, 'c') + "\nlast\n" + std::string(30, 'd')));
    p.close_write();
  });
  LineReader reader(p.r, LastLine::keep, cap);
  std::string line;
  ASSERT_EQ(reader.read_line(line), ReadStatus::line);
  EXPECT_EQ(line, std::string(10, 'a') + "\n");
  ASSERT_EQ(reader.read_line(line), ReadStatus::failed);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(line, std::string(10, 'b'));
  ASSERT_EQ(reader.read_line(line), ReadStatus::line);
  EXPECT_EQ(line, "ok\n");
  ASSERT_EQ(reader.read_line(line), ReadStatus::failed);
  EXPECT_EQ(errno, EMSGSIZE);
  // The failure comes as soon as more than 10 bytes are buffered; the next call then drops chunk
  // after chunk up to the newline.
  EXPECT_EQ(line, std::string(10, 'c'));
  ASSERT_EQ(reader.read_line(line), ReadStatus::line);
  EXPECT_EQ(line, "last\n");
  // An unterminated rest over the cap is cut too, then the stream ends.
  ASSERT_EQ(reader.read_line(line), ReadStatus::failed);
  EXPECT_EQ(errno, EMSGSIZE);
  // The other 20 bytes are dropped despite LastLine::keep, as they belong to a line already cut.
  EXPECT_EQ(line, std::string(10, 'd'));
  EXPECT_EQ(reader.read_line(line), ReadStatus::end);
  writer.join();
}

}  // namespace
}  // namespace quelvo::fdio
