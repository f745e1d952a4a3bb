/*
 * Tests the request reader with scripted input instead of a socket. Reads turns a list of strings
 * into the read callback, so a test decides where the stream is cut, how it ends and how many
 * reads are allowed. The parsing tests call the parser directly, and the others check both the
 * result and what is left in the buffer or how often it was filled. Tables of cases pair an input
 * with the expected outcome or fault.
 */
#include "quelvo/base/http_request.h"

#include <gtest/gtest.h>

#include <deque>

namespace quelvo::http {
namespace {

// Hands out the given parts one per read, then the end of the stream (or a
// read failure when `fails_at_end`); counts the reads.
struct Reads {
  std::deque<std::string> left;
  bool fails_at_end = false;
  int reads = 0;

  // The callback keeps a pointer to this object, so the object must stay in place and outlive it.
  ReadMore reader() {
    return [this](std::string& buf) -> Result<std::size_t, std::string> {
      ++reads;
      if (left.empty()) {
        if (fails_at_end) return fail(std::string("read timed out"));
        // Zero bytes is how the readers under test recognise the end of the stream.
        return std::size_t{0};
      }
      std::string part = std::move(left.front());
      left.pop_front();
      buf += part;
      return part.size();
    };
  }
};

TEST(ParseRequestHead, RequestLineAndHeaders) {
  auto head = parse_request_head(
      "POST /op?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Empty:\r\nauthorization:  Bearer abc \t\r\n\r\n");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/op?x=1");
  EXPECT_EQ(head->version, "HTTP/1.1");
  // Names keep their case and order. The blanks around "Bearer abc", a tab among them, are gone,
  // and a header without a value stays in the list with an empty one.
  const Headers want{{"Host", "127.0.0.1"}, {"X-Empty", ""}, {"authorization", "Bearer abc"}};
  EXPECT_EQ(head->headers, want);
  // Lookup ignores case: the header was sent as "authorization".
  EXPECT_EQ(head->header("Authorization"), "Bearer abc");
}

// Each refused row breaks one rule. The folded line " b" fails for want of a colon, while
// "Content-Length : 2" has one and fails because its name ends in a blank.
TEST(ParseRequestHead, LineFormsTakenAndRefused) {
  struct Case {
    std::string_view name;
    std::string_view head;
    bool ok;
  } cases[] = {
      {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", true},
      {"no version", "GET /declaration\r\n\r\n", true},
      {"tabs and runs of spaces apart", "GET \t /  HTTP/1.1\r\n\r\n", true},
      {"method only", "GET\r\n\r\n", false},
      {"four words", "GET /a b HTTP/1.1\r\n\r\n", false},
      {"empty request line", "\r\n\r\n", false},
      {"header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", false},
      {"blank before the colon", "GET / HTTP/1.1\r\nContent-Length : 2\r\n\r\n", false},
      {"folded header line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false},
      {"empty header name", "GET / HTTP/1.1\r\n: a\r\n\r\n", false},
      {"no empty line", "GET / HTTP/1.1\r\nHost: a\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request_head(c.head).has_value(), c.ok) << c.name;
}

TEST(ReadRequestHead, TakesTheHeadAndLeavesWhatFollows) {
  // The cuts fall inside the version and between a CR and its LF. After the second part "Host:
  // x\r" is still an unended line, so the third look resumes at offset 17, just past the request
  // line.
  Reads in{{"GET /a HT", "TP/1.1\r\nHost: x\r", "\n\r\nbody-bytes"}};
  std::string buf;
  auto head = read_request_head(buf, in.reader(), 1024);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->target, "/a");
  EXPECT_EQ(head->header("host"), "x");
  EXPECT_EQ(buf, "body-bytes");
  // The empty line is complete after the third part, so no further read may follow; a real stream
  // could block there.
  EXPECT_EQ(in.reads, 3);
}

TEST(ReadRequestHead, Faults) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";  // 27 bytes
  // The two size rows reach different checks. With a limit of 26 the 27-byte head arrives whole
  // and is measured at its end. The 64 bytes without a line end are stopped by the buffer size,
  // and a further read would have given read_failed instead.
  struct Case {
    std::string_view name;
    std::deque<std::string> parts;
    bool fails_at_end;
    std::size_t max_head;
    RequestFault fault;
  } cases[] = {
      {"ends inside the head", {"GET / HTTP/1.1\r\n"}, false, 1024, RequestFault::ended},
      {"ends before a byte", {}, false, 1024, RequestFault::ended},
      {"read fails", {"GET / HT"}, true, 1024, RequestFault::read_failed},
      {"one byte over the limit", {head}, false, head.size() - 1, RequestFault::head_too_large},
      {"no end within the limit", {std::string(64, 'x')}, true, 32, RequestFault::head_too_large},
      {"malformed", {"GET\r\n\r\n"}, false, 1024, RequestFault::malformed},
  };
  for (auto& c : cases) {
    Reads in{c.parts, c.fails_at_end};
    std::string buf;
    auto got = read_request_head(buf, in.reader(), c.max_head);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().fault, c.fault) << c.name;
  }
  // The limit is inclusive: 27 bytes pass with a limit of 27.
  Reads exact{{head}};
  std::string buf;
  EXPECT_TRUE(read_request_head(buf, exact.reader(), head.size())) << "a head of exactly the limit";
}

TEST(HeaderNumber, DigitsWithBlanksAndOneLeadingPlus) {
  EXPECT_EQ(header_number(" +100 "), 100u);
  EXPECT_EQ(header_number("\t0"), 0u);
  // The largest 64-bit value is taken; the same number plus one is in the refused list below.
  EXPECT_EQ(header_number("18446744073709551615"), UINT64_MAX);
  for (std::string_view bad : {"", " ", "+", "-1", "++1", "1 2", "0x10", "18446744073709551616", "1e3"}) {
    EXPECT_EQ(header_number(bad), std::nullopt) << bad;
  }
}

RequestHead with_lengths(std::initializer_list<std::string_view> values) {
  RequestHead h{.method = "POST", .target = "/", .version = "HTTP/1.1"};
  // The lower-case name makes these tests cover the case-blind name match as well.
  for (auto v : values) h.headers.push_back({"content-length", std::string(v)});
  return h;
}

TEST(ContentLength, AbsentAgreeingAndConflictingCopies) {
  EXPECT_EQ(content_length(with_lengths({})).value(), std::nullopt);
  EXPECT_EQ(content_length(with_lengths({"5"})).value(), 5u);
  EXPECT_EQ(content_length(with_lengths({"5", "+5"})).value(), 5u);
  // The second row has a good first copy, so it shows that later copies are still parsed. A minus
  // sign is refused as not a number.
  for (auto bad : {with_lengths({"5", "6"}), with_lengths({"2", "ab"}), with_lengths({"-1"})}) {
    auto n = content_length(bad);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().fault, RequestFault::bad_length);
  }
}

TEST(ReadRequestBody, TakesTheAnnouncedBytes) {
  // Three bytes are buffered already and the first read makes nine, short of the 11 announced. The
  // second makes 20, so nine are left over.
  Reads in{{"lo wor", "ld and more"}};
  std::string buf = "hel";
  auto body = read_request_body(buf, in.reader(), with_lengths({"11"}), 64);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "hello world");
  EXPECT_EQ(buf, " and more");
}

TEST(ReadRequestBody, NoLengthReadsNothing) {
  Reads in{{"x"}};
  std::string buf;
  auto body = read_request_body(buf, in.reader(), with_lengths({}), 64);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::nullopt);
  // Without a length the reader must not wait for bytes that may never come.
  EXPECT_EQ(in.reads, 0);
}

TEST(ReadRequestBody, Faults) {
  struct Case {
    std::string_view name;
    RequestHead head;
    std::deque<std::string> parts;
    bool fails_at_end;
    RequestFault fault;
    // Two reads means one that brings "abc" and one that meets the end or the failure. Zero shows
    // that the length was judged before the stream was touched.
    int reads;
  } cases[] = {
      {"over the limit, nothing read", with_lengths({"65"}), {"x"}, false, RequestFault::body_too_large, 0},
      {"bad length, nothing read", with_lengths({"x"}), {"x"}, false, RequestFault::bad_length, 0},
      {"ends early", with_lengths({"10"}), {"abc"}, false, RequestFault::ended, 2},
      {"read fails", with_lengths({"10"}), {"abc"}, true, RequestFault::read_failed, 2},
  };
  for (auto& c : cases) {
    Reads in{c.parts, c.fails_at_end};
    std::string buf;
    // The cap of 64 is what puts the announced 65 one byte over.
    auto body = read_request_body(buf, in.reader(), c.head, 64);
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error().fault, c.fault) << c.name;
    EXPECT_EQ(in.reads, c.reads) << c.name;
  }
}

}  // namespace
}  // namespace quelvo::http
