#pragma once
// The links a person pastes into a draft and its short answer code. Links
// are stored and compared in the URL Standard's serialisation.

#include <string>
#include <string_view>
#include <vector>

#include "quelvo/tasks/drafts.h"

namespace quelvo::tasks {

inline constexpr std::size_t kDraftMaxLinks = 50;

// The normal form of an https link with a host, 9 to 2048 printable ASCII
// bytes; LINK_INVALID otherwise.
TasksResult<std::string> link_validate(std::string_view text);

// Every link checked (and duplicates refused) before anything is written; an
// empty list deletes links.json. Answers the stored normal forms.
TasksResult<std::vector<std::string>> draft_links_write(const Drafts& d, std::string_view assignment_id,
                                                        const std::vector<std::string>& links);
// The stored links that still look like links, at most 50, each once.
TasksResult<std::vector<std::string>> draft_links_read(const Drafts& d, std::string_view assignment_id);

// Trimmed; 1 to 32 of A-Z a-z 0-9 - _; only white space deletes the answer.
TasksResult<std::string> draft_answer_write(const Drafts& d, std::string_view assignment_id, std::string_view text);
// The stored answer, or "" when none or no longer valid.
TasksResult<std::string> draft_answer_read(const Drafts& d, std::string_view assignment_id);

}  // namespace quelvo::tasks
