/*
 * Checks the option parser, request framing and exchanges of the store channel, with pipes and a
 * thread playing the launcher. The installed channel is process-wide and cannot be removed, so the
 * first test, which expects none, has to run before the last one, which installs it. Error texts
 * and frames are compared whole, so a change of wording or key order fails here.
 */
#include "quelvo/node_host/store_channel.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quelvo::node_host {
namespace {

using ::testing::HasSubstr;

TEST(StoreChannel, HandleAndOptionTextsAreRefusedEachWithItsReason) {
  struct Case {
    const char* option;
    const char* error;
  };
  // The last two cases sit on either side of the 64-bit limit: 2^64 - 1 parses and fails the
  // descriptor range, 2^64 does not parse at all.
  for (const Case& c : {
           Case{"3,4,5", "3,4,5 is not <opRead>,<opWrite>,<declRead>,<declWrite>"},
           Case{"3,,5,6", "op write handle : cannot parse integer from empty string"},
           Case{"3,4,x,6", "declaration read handle x: invalid digit found in string"},
           Case{"0,4,5,6", "op read handle 0 is not a real handle"},
           Case{"3,4,5,18446744073709551615", "declaration write handle 18446744073709551615 is not a real handle"},
           Case{"3,4,5,18446744073709551616", "declaration write handle 18446744073709551616: number too large to fit in target type"},
       }) {
    auto r = configure_store_channel(c.option);
    ASSERT_FALSE(r) << c.option;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(*parse_pipe_handle("op read", " +7 "), 7);
  EXPECT_FALSE(store_channel_installed());
  // Without a channel: too large first, then no channel.
  EXPECT_EQ(store_channel_op(std::string(kStoreOpMaxBytes + 1, 'a')),
            R"({"status":413,"body":"{\"error\":\"body_too_large\",\"ok\":false}"})");
  EXPECT_EQ(store_channel_declaration(), R"({"status":503,"body":"{\"error\":\"no_store_channel\",\"ok\":false}"})");
}

TEST(StoreChannel, RequestLinesCarryTheOpAsOneEscapedString) {
  std::string body = "{\"q\":\"a\\\\b\"}\nnext";
  EXPECT_EQ(store_request_line(&body), R"({"t":"op","v":"{\"q\":\"a\\\\b\"}\nnext"})");
  EXPECT_EQ(store_request_line(nullptr), R"({"t":"declaration"})");
}

// Reads one line from `fd` (the host's request).
std::string read_request(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// One process-wide channel: this test installs it and walks a fake launcher
// through the answers and failures of both halves.
TEST(StoreChannel, ExchangesPairInOrderAndABrokenHalfStaysBroken) {
  int op_req[2], op_ans[2], decl_req[2], decl_ans[2];
  ASSERT_EQ(::pipe(op_req), 0);
  ASSERT_EQ(::pipe(op_ans), 0);
  ASSERT_EQ(::pipe(decl_req), 0);
  ASSERT_EQ(::pipe(decl_ans), 0);
  // The host reads from the answer pipes and writes to the request pipes, in the order op read, op
  // write, declaration read, declaration write.
  std::string option = std::to_string(op_ans[0]) + "," + std::to_string(op_req[1]) + "," +
                       std::to_string(decl_ans[0]) + "," + std::to_string(decl_req[1]);
  ASSERT_TRUE(configure_store_channel(option));
  EXPECT_TRUE(store_channel_installed());
  // A second channel is refused and its own handles are closed.
  int spare[2], spare2[2];
  ASSERT_EQ(::pipe(spare), 0);
  ASSERT_EQ(::pipe(spare2), 0);
  std::string second = std::to_string(spare[0]) + "," + std::to_string(spare[1]) + "," + std::to_string(spare2[0]) +
                       "," + std::to_string(spare2[1]);
  EXPECT_EQ(configure_store_channel(second).error(), "a store channel was already configured");

  // The launcher needs its own thread, since each channel call blocks until its answer arrives.
  std::thread launcher([&] {
    EXPECT_EQ(read_request(op_req[0]), R"({"t":"op","v":"one"})");
    // The extra key and the carriage return are both dropped from the frame the caller gets.
    std::string reply = "{\"status\":200,\"body\":\"x\",\"extra\":1}\r\n";
    EXPECT_EQ(::write(op_ans[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    // The frame {"t":"op","v":""} is 17 characters, and 65536 letters need no escaping.
    EXPECT_EQ(read_request(op_req[0]).size(), 65536u + 17u);
    reply = "{\"status\":503,\"body\":\"holder \\\"down\\\"\"}\n";
    EXPECT_EQ(::write(op_ans[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    read_request(op_req[0]);
    // A line that does not parse breaks the op half, even though its pipes are still open.
    reply = "not json\n";
    EXPECT_EQ(::write(op_ans[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(read_request(decl_req[0]), R"({"t":"declaration"})");
    // The members come in the other order here; the caller still gets status first.
    reply = "{\"body\":\"decl\",\"status\":200}\n";
    EXPECT_EQ(::write(decl_ans[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(read_request(decl_req[0]), R"({"t":"declaration"})");
    ::close(decl_ans[1]);  // the launcher goes away on this half
  });
  EXPECT_EQ(store_channel_op("one"), R"({"status":200,"body":"x"})");
  EXPECT_EQ(store_channel_op(std::string(kStoreOpMaxBytes, 'a')), R"({"status":503,"body":"holder \"down\""})");
  EXPECT_EQ(store_channel_op("three"), R"({"status":502,"body":"{\"error\":\"relay_malformed\",\"ok\":false}"})");
  // This one is answered without a write, so the launcher thread never sees it and goes on to the
  // declaration pipe.
  EXPECT_EQ(store_channel_op("four"), R"({"status":502,"body":"{\"error\":\"relay_unreachable\",\"ok\":false}"})");
  EXPECT_EQ(store_channel_declaration(), R"({"status":200,"body":"decl"})");
  EXPECT_EQ(store_channel_declaration(), R"({"status":502,"body":"{\"error\":\"relay_unreachable\",\"ok\":false}"})");
  launcher.join();
}

}  // namespace
}  // namespace quelvo::node_host
