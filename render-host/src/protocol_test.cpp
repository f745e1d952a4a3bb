/*
 * Checks the protocol's texts without a web view: request lines go in and the fields or the fault
 * text are compared, result texts go in and the answer lines are compared. Tables hold the many
 * small cases, and each loop prints the case's name or input on a failure, so the row can be
 * found. The URL rule, the trimming and the deadline sum are tested on their own.
 */
#include "protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace quelvo::render_host {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RenderParseRequest, DefaultsApplyToMembersLeftOut) {
  auto r = render_parse_request(R"({"script":"1","url":"http://a/"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->url, "http://a/");
  EXPECT_EQ(r->script, "1");
  EXPECT_EQ(r->timeout_ms, 30000);
  EXPECT_EQ(r->warmup_ms, 0);
  EXPECT_FALSE(r->block_resources);
}

TEST(RenderParseRequest, ReadsEveryMemberAndIgnoresUnknownOnes) {
  // Both limits are ends of the signed 64-bit range and must arrive unchanged; deadline_after
  // deals with such values later. The null is no fault because it sits inside an unknown member.
  auto r = render_parse_request(
      R"({"block_resources":true,"extra":[1,{"x":null}],"script":"s","timeout_ms":-9223372036854775808,)"
      R"("url":"u","warmup_ms":9223372036854775807})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->block_resources);
  EXPECT_EQ(r->timeout_ms, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r->warmup_ms, std::numeric_limits<std::int64_t>::max());
}

TEST(RenderParseRequest, ArrayFormReadsLikeTheObjectForm) {
  // The third place is timeout_ms, and the two members missing at the end take their defaults.
  auto r = render_parse_request(R"(["http://a/","2",5])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->script, "2");
  EXPECT_EQ(r->timeout_ms, 5);
  EXPECT_EQ(r->warmup_ms, 0);
}

TEST(RenderParseRequest, MalformedLinesNameTheirFault) {
  struct Case {
    const char* name;
    const char* line;
    const char* fault;  // a piece of the reader's description
  };
  // A default applies only when the member is left out, so null is still a fault. The limit beyond
  // 64 bits is one more than the largest signed 64-bit integer.
  const Case cases[] = {
      {"missing script", R"({"url":"http://a/"})", "missing field `script`"},
      {"url of the wrong type", R"({"url":1,"script":"x"})", "invalid type"},
      {"member given twice", R"({"url":"a","url":"b","script":"x"})", "duplicate field `url`"},
      {"null for a defaulted member", R"({"url":"a","script":"x","timeout_ms":null})", "invalid type"},
      {"fraction for a limit", R"({"url":"a","script":"x","timeout_ms":1.5})", "invalid type"},
      {"limit beyond 64 bits", R"({"url":"a","script":"x","warmup_ms":9223372036854775808})", "invalid"},
      {"string for the flag", R"({"url":"a","script":"x","block_resources":"yes"})", "invalid type"},
      {"plain words", "hello there", ""},
      {"text after the value", R"({"url":"a","script":"x"} {})", ""},
  };
  for (const Case& c : cases) {
    auto r = render_parse_request(c.line);
    // This must stop the test, since r.error() below may be read only when parsing failed.
    ASSERT_FALSE(r) << c.name;
    std::string text = malformed_request_text(r.error());
    EXPECT_THAT(text, StartsWith("malformed request: ")) << c.name;
    EXPECT_THAT(text, HasSubstr(c.fault)) << c.name;
    EXPECT_THAT(text, HasSubstr("line 1 column ")) << c.name;
  }
}

TEST(RenderAnswers, ValueIsRewrittenWithSortedKeys) {
  struct Case {
    const char* json;
    const char* answer;
  };
  // 18446744073709551615 is the largest unsigned 64-bit integer and must come out digit for digit,
  // which a double could not hold. 1.0 keeps its fraction, so it does not turn into an integer.
  const Case cases[] = {
      {R"({"b":1,"a":[true,null]})", R"({"ok":true,"value":{"a":[true,null],"b":1}})"},
      {R"({"a":1,"a":2})", R"({"ok":true,"value":{"a":2}})"},
      {R"({"z":{"y":1,"x":2}})", R"({"ok":true,"value":{"z":{"x":2,"y":1}}})"},
      {" \"caf\\u00e9 \\\"q\\\"\" ", R"({"ok":true,"value":"café \"q\""})"},
      {"18446744073709551615", R"({"ok":true,"value":18446744073709551615})"},
      {"1.0", R"({"ok":true,"value":1.0})"},
      {"null", R"({"ok":true,"value":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_answer_value(c.json), c.answer) << c.json;
}

TEST(RenderAnswers, ResultsThatAreNotJsonAreRefused) {
  // 127 levels is the deepest nesting accepted, so the two texts stand on either side of the
  // limit.
  std::string deep127 = std::string(127, '[') + std::string(127, ']');
  std::string deep128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_THAT(render_answer_value(deep127), StartsWith(R"({"ok":true,"value":[[)"));
  for (const std::string& bad : {deep128, std::string("{\"a\":}"), std::string("1 2"), std::string("")}) {
    EXPECT_THAT(render_answer_value(bad), StartsWith(R"({"error":"extraction result was not JSON: )")) << bad;
  }
}

TEST(RenderAnswers, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    const char* json;
    const char* answer;
  };
  // In "two highs" only the second has a low half after it, so the first alone is replaced. In
  // "escaped backslash before u" the two backslashes are one escape and ud800 is plain text, which
  // must stay.
  const Case cases[] = {
      {"lone high", R"("a\ud800b")", R"({"ok":true,"value":"a�b"})"},
      {"lone low", R"(["\uDC00"])", R"({"ok":true,"value":["�"]})"},
      {"high at the end", R"("\ud83d")", R"({"ok":true,"value":"�"})"},
      {"two highs", R"("\ud83d\ud83d\ude00")", R"({"ok":true,"value":"�😀"})"},
      {"low before high", R"("\ude00\ud83d")", R"({"ok":true,"value":"��"})"},
      {"a pair stays", R"("\ud83d\ude00")", R"({"ok":true,"value":"😀"})"},
      {"in a key", R"({"\udfff":1})", R"({"ok":true,"value":{"�":1}})"},
      {"escaped backslash before u", R"("\\ud800")", R"({"ok":true,"value":"\\ud800"})"},
      {"escaped quote before it", R"(["\"", "\ud800"])", R"({"ok":true,"value":["\"","�"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_answer_value(c.json), c.answer) << c.name;
  // Same length, so a later fault is still placed where it is.
  EXPECT_THAT(render_answer_value(R"(["\ud800",])"), HasSubstr("line 1 column 11"));
}

TEST(RenderAnswers, ErrorAndReadyLines) {
  EXPECT_EQ(render_answer_error("a \"b\"\n\\"), R"({"error":"a \"b\"\n\\","ok":false})");
  EXPECT_EQ(render_answer_ready(), R"({"ready":true})");
  // The timeout is printed as given, although deadline_after treats -5 like zero.
  EXPECT_EQ(timed_out_text("Navigation", -5), "Navigation timed out after -5ms");
  EXPECT_EQ(timed_out_text("Extraction", 30000), "Extraction timed out after 30000ms");
}

TEST(RenderUrlAllowed, OnlyWebPagesAndTheBlankPage) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // Letter case does not matter but position does: a leading space, or http: further along as in
  // the blob: row, is refused.
  const Case cases[] = {
      {"http://127.0.0.1/", true},  {"HTTPS://example.com/x", true}, {"about:blank", true},
      {"About:Blank", true},        {"about:blank#x", false},        {"about:srcdoc", false},
      {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"data:text/html,x", false},
      {" http://a/", false},        {"blob:http://a/1", false},      {"", false},
      {"httpx://a/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(render_url_allowed(c.url), c.allowed) << c.url;
}

TEST(TrimUnicodeSpace, RemovesWhiteSpaceOfEveryKindFromBothEnds) {
  EXPECT_EQ(trim_unicode_space(" \t{}\r"), "{}");
  // The space between the braces stays, as only the ends are trimmed. The others take two or three
  // bytes each in UTF-8, so whole characters must go.
  EXPECT_EQ(trim_unicode_space("\u3000\u00a0{\u2003}\u2028\u0085"), "{\u2003}");
  EXPECT_EQ(trim_unicode_space(" \u200b "), "\u200b");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_space("\u2029 \v"), "");
  EXPECT_EQ(trim_unicode_space("é"), "é");
}

TEST(DeadlineAfter, NothingForZeroOrLessAndSaturatesAtTheEnd) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  EXPECT_EQ(deadline_after(now, 0), now);
  EXPECT_EQ(deadline_after(now, -1), now);
  EXPECT_EQ(deadline_after(now, std::numeric_limits<std::int64_t>::min()), now);
  EXPECT_EQ(deadline_after(now, 250), now + std::chrono::milliseconds(250));
  // Adding this many milliseconds would overflow the clock's nanosecond count, so the result must
  // be the end of its range.
  EXPECT_EQ(deadline_after(now, std::numeric_limits<std::int64_t>::max()), Clock::time_point::max());
  EXPECT_GT(deadline_after(now, 30000), now);
}

}  // namespace
}  // namespace quelvo::render_host
