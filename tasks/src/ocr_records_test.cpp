/*
 * Checks how an OCR request is read from loose JSON, when a stored recognition still answers a
 * request, and how a recognition is written, read back and cut for submission. The two readers
 * differ in temper: request fields that make no sense fall back or are clamped, while a stored
 * recognition with one bad field is refused as a whole. The cases work on strings and in-memory
 * values, so they share no state and can run in any order.
 */
#include "quelvo/tasks/ocr_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelvo::tasks {
namespace {

using ::testing::ElementsAre;

// Both results are dereferenced unchecked, so the text must be valid JSON and an object; the "[]"
// refusal below calls ocr_request_parse directly for that reason.
OcrRequest parse(std::string_view text) { return *ocr_request_parse(*json::parse(text)); }

TEST(OcrRequestParse, Langs) {
  // Entries are trimmed and compared without regard to case, the first spelling winning: "pl"
  // falls to " PL " and "en-us" to "en-US". "en_US" survives because its separator differs.
  // Malformed entries and the number 3 are skipped without failing the list.
  EXPECT_THAT(parse(R"({"langs":[" PL ","pl","en-US","en_US","en-us","x","1ab","fr!",3]})").langs,
              ElementsAre("PL", "en-US", "en_US"));
  // Ten entries hold nine distinct tags, and the list stops at eight, so "ii" is lost.
  EXPECT_THAT(parse(R"({"langs":["aa","bb","aa","cc","dd","ee","ff","gg","hh","ii"]})").langs,
              ElementsAre("aa", "bb", "cc", "dd", "ee", "ff", "gg", "hh"));
  EXPECT_THAT(parse(R"({"langs":[]})").langs, ElementsAre("pl", "en"));
  // A field of the wrong type falls back by itself: langs becomes the default while the valid
  // timeout beside it is kept.
  EXPECT_THAT(parse(R"({"langs":"pl","timeout_ms":2000})").langs, ElementsAre("pl", "en"));
  EXPECT_EQ(parse(R"({"langs":"pl","timeout_ms":2000})").timeout.count(), 2000);
}

TEST(OcrRequestParse, TimeoutAndCorrection) {
  struct Case {
    std::string json;
    long ms;
  };
  // Numbers are held to 1000..30000 and lose their fraction, so 1500.7 gives 1500. A quoted number
  // is not converted and gives the default 10000. 1e30 is past any 64-bit integer and must still
  // come out as the upper bound.
  const Case cases[] = {{R"("5000")", 10000}, {"0", 1000},       {"999.9", 1000}, {"1500.7", 1500}, {"-5", 1000},
                        {"30000", 30000},     {"30000.5", 30000}, {"45000", 30000}, {"1e30", 30000}};
  for (const Case& c : cases)
    EXPECT_EQ(parse(R"({"timeout_ms":)" + c.json + "}").timeout.count(), c.ms) << c.json;
  EXPECT_TRUE(parse(R"({"correction":true})").correction);
  EXPECT_FALSE(parse(R"({"correction":1})").correction);
  EXPECT_FALSE(parse(R"({"correction":"true"})").correction);
  EXPECT_FALSE(ocr_request_parse(*json::parse("[]")));
  EXPECT_EQ(ocr_request_from_task(*json::parse(R"({"ocr":null})")), ocr_request_default());
  EXPECT_EQ(ocr_request_from_task(*json::parse(R"({"ocr":[1]})")), ocr_request_default());
  EXPECT_EQ(ocr_request_from_task(*json::parse(R"({"ocr":{"langs":["de"]}})")).langs, std::vector<std::string>{"de"});
}

TEST(TextMatches, AskedMustBeTheSame) {
  RecognizedText t = recognized_text_new("e", {}, 0, {}, 0, 0, "linux");
  OcrRequest r = ocr_request_default();
  // A text with no asked record passes for the default request. Once asked is set, the order of
  // languages, their letter case and the correction flag must all be equal.
  EXPECT_TRUE(text_matches_request(r, t));
  t.asked = AskedFor{{"pl", "en"}, false};
  EXPECT_TRUE(text_matches_request(r, t));
  EXPECT_FALSE(text_matches_request(OcrRequest{{"en", "pl"}}, t));
  EXPECT_FALSE(text_matches_request(OcrRequest{{"PL", "en"}}, t));
  r.correction = true;
  EXPECT_FALSE(text_matches_request(r, t));
}

TEST(LangPrimary, Cuts) {
  EXPECT_EQ(lang_primary("en-US"), "en");
  EXPECT_EQ(lang_primary("en_US"), "en");
  EXPECT_EQ(lang_primary("PL"), "pl");
  EXPECT_EQ(lang_primary("-x"), "");
}

TEST(RecognizedTextJson, RoundTripsAndWritesNullLines) {
  // One line lacks a confidence and the other has one, so the exact string below shows that the
  // key is left out rather than written as null.
  RecognizedText t = recognized_text_new("eng", {{"a", {0, 0.25, 1, 0.5}, std::nullopt}, {"b", {0, 0, 1, 1}, 0.5}}, 7,
                                         {"en"}, 1080, 1920, "linux 6.1.0");
  EXPECT_EQ(t.text, "a\nb");
  t.corrected = false;
  t.asked = AskedFor{{"en"}, true};
  std::string text = write_recognized_text(t);
  EXPECT_EQ(text,
            R"({"engine":"eng","text":"a\nb","lines":[{"text":"a","box":[0.0,0.25,1.0,0.5]},{"text":"b","box":[0.0,0.0,1.0,1.0],"conf":0.5}],)"
            R"("ms":7,"langs":["en"],"width":1080,"height":1920,"os":"linux 6.1.0","corrected":false,)"
            R"("asked":{"langs":["en"],"correction":true}})");
  // The added newline shows that trailing whitespace does not spoil reading.
  auto back = parse_recognized_text(text + "\n");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, t);

  RecognizedText none = recognized_text_new("e", {}, 0, {}, 0, 0, "o");
  EXPECT_EQ(none.text, "");
  EXPECT_TRUE(none.lines && none.lines->empty());
  // A missing "lines" key is read as no value, which is distinct from the empty list above, and is
  // written back as null.
  auto no_lines = parse_recognized_text(R"({"engine":"e","text":"","ms":0,"langs":[],"width":1,"height":2,"os":"o"})");
  ASSERT_TRUE(no_lines);
  EXPECT_FALSE(no_lines->lines);
  EXPECT_NE(write_recognized_text(*no_lines).find(R"("lines":null)"), std::string::npos);
  // The record may also come as an array, with the fields in the order they are written.
  auto array_form = parse_recognized_text(R"(["e","",null,0,[],1,2,"o"])");
  ASSERT_TRUE(array_form) << array_form.error().text();
}

TEST(RecognizedTextJson, Refusals) {
  // Each entry breaks one rule: a fractional width, a negative time, a repeated key, a width one
  // past 32 bits, a missing height, and boxes of three and five numbers.
  const char* bad[] = {
      R"({"engine":"e","text":"","ms":0,"langs":[],"width":1080.0,"height":2,"os":"o"})",
      R"({"engine":"e","text":"","ms":-1,"langs":[],"width":1,"height":2,"os":"o"})",
      R"({"engine":"e","engine":"f","text":"","ms":0,"langs":[],"width":1,"height":2,"os":"o"})",
      R"({"engine":"e","text":"","ms":0,"langs":[],"width":4294967296,"height":2,"os":"o"})",
      R"({"engine":"e","text":"","ms":0,"langs":[],"width":1,"os":"o"})",
      R"({"engine":"e","text":"","lines":[{"text":"a","box":[0,0,1]}],"ms":0,"langs":[],"width":1,"height":2,"os":"o"})",
      R"({"engine":"e","text":"","lines":[{"text":"a","box":[0,0,1,1,0]}],"ms":0,"langs":[],"width":1,"height":2,"os":"o"})",
  };
  for (const char* b : bad) EXPECT_FALSE(parse_recognized_text(b)) << b;
}

TEST(SubmittedTextFromStored, CutsAtTwentyThousandCharacters) {
  RecognizedText t = recognized_text_new("e", {}, 3, {"en"}, 1, 1, "o");
  t.text = std::string(20'000, 'a');
  EXPECT_FALSE(submitted_text_from_stored("d", t).truncated);
  std::string multi;
  // "ł" takes two bytes in UTF-8, so 20,001 of them are 40,002 bytes and the cut to 20,000
  // characters leaves 40,000.
  for (int i = 0; i < 20'001; ++i) multi += "ł";
  t.text = multi;
  SubmittedText s = submitted_text_from_stored("d", t);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.text.size(), 40'000u);
  EXPECT_EQ(s.sha256, "d");
}

}  // namespace
}  // namespace quelvo::tasks
