// The recognition records: requests from task JSON and stored texts, which
// write back to text that reads equal.
#include "quelvo/tasks/ocr_records.h"
#include "support.h"

using namespace quelvo;
using namespace quelvo::tasks;

// The same bytes go to the stored-text reader and, when they parse as JSON, to the request
// readers; calls cast to void are run only to see that they return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto t = parse_recognized_text(in);
  if (t) {
    auto back = parse_recognized_text(write_recognized_text(*t));
    QUELVO_FUZZ_CHECK(back && *back == *t);
    (void)submitted_text_from_stored("0000000000000000000000000000000000000000000000000000000000000000", *t);
  }
  if (auto v = json::parse(in)) {
    if (auto r = ocr_request_parse(*v)) {
      // Both ends are allowed: a request that parses has a timeout from 1 to 30 seconds inclusive.
      QUELVO_FUZZ_CHECK(r->timeout >= std::chrono::seconds(1) && r->timeout <= std::chrono::seconds(30));
      (void)asked_for_from_request(*r);
    }
    // This reader returns a plain request with no failure case, so it also runs on values that
    // ocr_request_parse refused.
    OcrRequest from_task = ocr_request_from_task(*v);
    (void)asked_for_from_request(from_task);
    if (t) (void)text_matches_request(from_task, *t);
    (void)read_text_line(*v, json::Context::value());
    (void)read_asked_for(*v, json::Context::value());
  }
  (void)lang_primary(in);
  return 0;
}
