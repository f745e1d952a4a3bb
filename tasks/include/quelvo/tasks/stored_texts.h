#pragma once
// Recognised texts kept beside their draft images (<sha256>.text.json) and
// the count of recognition attempts begun on each (<sha256>.tries), so an
// image that never finishes reading is not tried for ever.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/tasks/drafts.h"
#include "quelvo/tasks/ocr_records.h"

namespace quelvo::tasks {

struct StoredText {
  std::string sha256;
  RecognizedText text;
};

// None when the image has no text or its file does not parse.
TasksResult<std::optional<RecognizedText>> draft_text_read(const Drafts& d, std::string_view assignment_id,
                                                           std::string_view sha256);
// False (and nothing written) when the image left the draft meanwhile.
TasksResult<bool> draft_text_store(const Drafts& d, std::string_view assignment_id, std::string_view sha256,
                                   const RecognizedText& text);
// The raised count (saturating); 0 when the image is not in the draft.
TasksResult<std::uint32_t> draft_text_attempt_note(const Drafts& d, std::string_view assignment_id,
                                                   std::string_view sha256);
// The texts of the draft's images, in draft order.
TasksResult<std::vector<StoredText>> draft_texts_collect(const Drafts& d, std::string_view assignment_id);

}  // namespace quelvo::tasks
