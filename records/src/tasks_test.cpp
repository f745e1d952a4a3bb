/*
 * Compares task records with the exact JSON they should produce. Most tests fill a record and
 * write it; the submit test starts from a server answer and goes through make_submit_result first,
 * and the error test looks at the built value as well as its text. Together they fix where an
 * absent field becomes null and where its key disappears.
 */
#include "quelvo/records/tasks.h"

#include <gtest/gtest.h>

#include "quelvo/records/dynamic.h"

namespace quelvo::records {
namespace {

// Covers both treatments of an absent value: previewText and pushPlatform become null, while the
// first failed attachment has no message key at all. Newlines and quotes must come out escaped.
TEST(TaskRecords, GoldenStrings) {
  EXPECT_EQ(write_draft_file({"ab12", 10, "image/png"}), R"({"sha256":"ab12","size":10,"mime":"image/png"})");
  EXPECT_EQ(write_draft_files({}), "[]");
  EXPECT_EQ(write_shared_files({{"s1", "a.png", "image/png", 5}}),
            R"([{"id":"s1","name":"a.png","mime":"image/png","bytes":5}])");
  EXPECT_EQ(write_shared_links({{"https://x.example/p", std::nullopt}, {"https://y.example", "Look"}}),
            R"([{"url":"https://x.example/p","previewText":null},{"url":"https://y.example","previewText":"Look"}])");
  EXPECT_EQ(write_file_texts({{"ab", "line 1\nline 2"}}), R"([{"sha256":"ab","text":"line 1\nline 2"}])");
  EXPECT_EQ(write_share_attach_result({false, {{"ab", 1, "text/plain"}}, {{2, "FILE_TOO_LARGE", std::nullopt}, {3, "FILE_UNREADABLE", "gone"}}}),
            R"({"cancelled":false,"added":[{"sha256":"ab","size":1,"mime":"text/plain"}],)"
            R"("failed":[{"index":2,"code":"FILE_TOO_LARGE"},{"index":3,"code":"FILE_UNREADABLE","message":"gone"}]})");
  EXPECT_EQ(write_read_chunk({"AAEC", 3}), R"({"dataB64":"AAEC","total":3})");
  EXPECT_EQ(write_push_register_result({true}), R"({"registered":true})");
  EXPECT_EQ(write_push_open({}), R"({"open":false})");
  EXPECT_EQ(write_tasks_status({true, false, true, false, std::nullopt, "tesseract"}),
            R"({"configured":true,"harness":false,"rawIpc":true,"nativePicker":false,"pushPlatform":null,"ocrEngine":"tesseract"})");
  EXPECT_EQ(write_optional_text(std::nullopt), "null");
  EXPECT_EQ(write_optional_text("a\"b"), R"("a\"b")");
}

// Flags that are false leave no trace, so the default token is an empty object. A token and a
// denial may appear together; the writer does not make them exclude each other.
TEST(NativePushToken, WritesOnlyWhatIsThere) {
  EXPECT_EQ(write_native_push_token({}), "{}");
  EXPECT_EQ(write_native_push_token({std::nullopt, std::nullopt, true, false}), R"({"unavailable":true})");
  EXPECT_EQ(write_native_push_token({"t", "production", false, true}),
            R"({"token":"t","environment":"production","denied":true})");
}

// Each row goes from answer text through make_submit_result to the written text. An unusable part
// is dropped silently and the status is still "submitted".
TEST(SubmitResult, TakesOnlyUsableLinkCounts) {
  struct Case {
    const char* answer;
    const char* written;
  };
  // The first count row pairs a good count with an empty rejected list, and only the count
  // survives. In the row with a real rejection, url comes before reason in the answer but after it
  // in the output, because the copied value has its keys sorted. An object in place of the list is
  // ignored.
  const Case cases[] = {
      {"{}", R"({"status":"submitted"})"},
      {R"({"links_accepted":2,"links_rejected":[]})", R"({"status":"submitted","linksAccepted":2})"},
      {R"({"links_accepted":-1})", R"({"status":"submitted"})"},
      {R"({"links_accepted":1.5})", R"({"status":"submitted"})"},
      {R"({"links_accepted":"3"})", R"({"status":"submitted"})"},
      {R"({"links_rejected":[{"url":"u","reason":"dup"}]})",
       R"({"status":"submitted","linksRejected":[{"reason":"dup","url":"u"}]})"},
      {R"({"links_rejected":{"a":1}})", R"({"status":"submitted"})"},
      {"[1]", R"({"status":"submitted"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_submit_result(make_submit_result(*json::parse(c.answer))), c.written) << c.answer;
  }
}

// Fields are added step by step to the same error, so each new key must take its sorted place
// among those already there: file_position goes between code and message.
TEST(TaskCommandError, KeysAscendAndAbsentFieldsAreLeftOut) {
  TaskCommandError e;
  e.code = "NOT_CONFIGURED";
  EXPECT_EQ(write_dynamic(task_error_value(e)), R"({"code":"NOT_CONFIGURED"})");
  e.message = "bad gateway";
  e.status = 502;
  EXPECT_EQ(write_dynamic(task_error_value(e)), R"({"code":"NOT_CONFIGURED","message":"bad gateway","status":502})");
  e.file_position = 1024;
  EXPECT_EQ(write_dynamic(task_error_value(e)),
            R"({"code":"NOT_CONFIGURED","file_position":1024,"message":"bad gateway","status":502})");
  // A file position of 0 must be kept, as it is present and merely zero. The nested object is
  // given as z, a and comes out as a, z, so sorting reaches inside the rejected links.
  TaskCommandError full{"LINKS", "m", 422, 0, *json::parse(R"([{"z":1,"a":2}])")};
  json::Value v = task_error_value(full);
  // Reads the keys from the value itself, which shows that they are already in order before the
  // writer runs.
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "file_position", "links_rejected", "message", "status"}));
  EXPECT_EQ(write_dynamic(v),
            R"({"code":"LINKS","file_position":0,"links_rejected":[{"a":2,"z":1}],"message":"m","status":422})");
}

}  // namespace
}  // namespace quelvo::records
