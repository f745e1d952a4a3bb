/*
 * Drives the supervisor's control pipe from its writing side and checks what read_control_frame
 * makes of the bytes, then checks the parsers for command-line values. Each handover test builds a
 * fresh Supervisor, sends raw text and passes two flags, token owed and session owed in that
 * order, with a time limit. The Handover that comes back holds the owed values or an error.
 */
#include "quelvo/node_host/control_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quelvo/node_host/options.h"

namespace quelvo::node_host {
namespace {

using namespace std::chrono_literals;

// A control pipe whose supervisor end the test writes.
struct Supervisor {
  // The read end goes to the ControlPipe, while the write end stays a raw descriptor so that a
  // test can close it at a chosen moment and let the reader see the end of the stream.
  Supervisor() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    pipe.emplace(ends[0]);
    write_fd = ends[1];
  }
  ~Supervisor() { close(); }
  void send(std::string_view text) { EXPECT_EQ(::write(write_fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // Resetting write_fd makes a second call do nothing. The closing cases call this themselves and
  // the destructor calls it again, when the old number could already belong to another descriptor.
  void close() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  std::optional<ControlPipe> pipe;
  int write_fd = -1;
};

TEST(Handover, BothFramesInEitherOrderWithBlankLines) {
  Supervisor s;
  // The session comes first here, ended by CRLF, with an empty line before it and a line of two
  // spaces after it.
  s.send("\n{\"t\":\"session\",\"v\":{\"a\":1}}\r\n  \n{\"t\":\"token\",\"v\":\"tok\"}\n{\"t\":\"state\",\"v\":{}}\n");
  Handover h = read_control_frame(*s.pipe, true, true, 10s);
  EXPECT_FALSE(h.error);
  EXPECT_EQ(h.token, "tok");
  ASSERT_TRUE(h.session);
  EXPECT_EQ(h.session->find("a")->as_number().as_i64(), 1);
  // The state frame read ahead stays for the next reader.
  std::string line;
  EXPECT_EQ(s.pipe->read_line(line, std::nullopt), ControlPipe::LineStatus::line);
  // read_line keeps the newline that ended the line.
  EXPECT_EQ(line, "{\"t\":\"state\",\"v\":{}}\n");
}

TEST(Handover, StopsWithTheOwedFrameNamed) {
  struct Case {
    std::string input;
    bool token, session, close;
    std::string error;
  };
  // With both frames owed, the token is the one named. The fourth row's JSON is complete but has
  // no newline, so closing the pipe makes it count as not sent.
  for (const Case& c : std::vector<Case>{
           {"{\"t\":\"token\",\"v\":\"x\"}\n", false, true, false,
            "the supervisor sent token while the session was still owed"},
           {"{\"t\":\"state\",\"v\":{}}\n", true, false, false,
            "the supervisor sent state while the inference token was still owed"},
           {"", false, true, true, "the control pipe closed while the session was still owed"},
           {"{\"t\":\"session\",\"v\":1}", false, true, true, "the control pipe closed while the session was still owed"},
           {"nonsense\n", true, true, false, "the supervisor sent an unparseable line while the inference token was still owed"},
           {"", true, true, false, "the supervisor did not send the inference token within 10s"},
       }) {
    SCOPED_TRACE(c.input);
    Supervisor s;
    s.send(c.input);
    if (c.close) s.close();
    // The deadline case waits only briefly; the text names the fixed 10 s.
    Handover h = read_control_frame(*s.pipe, c.token, c.session, 50ms);
    ASSERT_TRUE(h.error);
    EXPECT_EQ(h.error->text(), c.error);
  }
}

TEST(Handover, PiecesOfALineAreJoined) {
  Supervisor s;
  s.send("{\"t\":\"ses");
  // The pause gives the reader time to take the first half and wait, so the frame has to be put
  // together from two reads.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    s.send("sion\",\"v\":null}\n");
  });
  Handover h = read_control_frame(*s.pipe, false, true, 10s);
  later.join();
  EXPECT_FALSE(h.error);
  ASSERT_TRUE(h.session);
  // A null value still counts as a delivered session: the optional is filled and holds JSON null.
  EXPECT_TRUE(h.session->is_null());
}

TEST(Handover, NothingOwedDoesNotRead) {
  Supervisor s;
  s.send("{\"t\":\"token\",\"v\":\"x\"}\n");
  Handover h = read_control_frame(*s.pipe, false, false, 10s);
  EXPECT_FALSE(h.error);
  // A token line is already waiting in the pipe, so an empty token here shows that it was not
  // taken.
  EXPECT_FALSE(h.token);
}

TEST(Options, ValuesFlagsAndNumbers) {
  Args a({"--bundle", "b", "--bundle", "c", "--self-test", "--llm-endpoint"});
  // The first of two equal options wins, and an option at the end of the list has no value.
  EXPECT_EQ(a.value("--bundle"), "b");
  EXPECT_TRUE(a.flag("--self-test"));
  EXPECT_FALSE(a.value("--llm-endpoint"));
  EXPECT_FALSE(a.flag("--bundle=b"));

  EXPECT_EQ(parse_epoch_ms("-5").value(), -5);
  // Both ends of the signed 64-bit range are accepted, and one past the upper end is refused
  // rather than wrapped.
  EXPECT_EQ(parse_epoch_ms("+9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(parse_epoch_ms("-9223372036854775808").value(), INT64_MIN);
  EXPECT_FALSE(parse_epoch_ms("9223372036854775808"));
  EXPECT_FALSE(parse_epoch_ms("12a"));
  EXPECT_FALSE(parse_epoch_ms(""));
  EXPECT_FALSE(parse_epoch_ms("-"));

  EXPECT_EQ(parse_handle_number("+7"), 7u);
  EXPECT_FALSE(parse_handle_number("-7"));
  // This is 2^64, one more than an unsigned 64-bit number can hold.
  EXPECT_FALSE(parse_handle_number("18446744073709551616"));

  // A key is 64 hex digits in either case, that is 32 bytes; 62 or 66 digits fail, and so does a
  // single g.
  EXPECT_TRUE(parse_pubkey_hex(std::string(32, 'A') + std::string(32, 'f')));
  EXPECT_FALSE(parse_pubkey_hex(std::string(62, 'a')));
  EXPECT_FALSE(parse_pubkey_hex(std::string(66, 'a')));
  EXPECT_FALSE(parse_pubkey_hex(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace quelvo::node_host
