#pragma once
// The blocking work behind the task commands, one body per call, run on the
// runtime's blocking pool: submission, the draft's files, links, answer and
// texts, the platform choice, and the refusals of share and picker.

#include <quelvo/records/tasks.h>
#include <quelvo/tasks/drafts.h>
#include <quelvo/tasks/submission.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/tasks/access.h"

namespace quelvo::app::commands {

inline constexpr std::uint64_t kFileTextsMaxWaitMs = 10'000;
inline constexpr std::size_t kFileTextChars = 4000;

TasksResult<records::SubmitResult> tasks_submit_body(TasksEnv& env, const tasks::SubmitRequest& request);
TasksResult<json::Value> tasks_set_platforms_body(TasksEnv& env, const std::vector<std::string>& platforms);

TasksResult<> tasks_draft_clear_body(TasksEnv& env, const std::string& assignment_id);
TasksResult<std::vector<std::string>> tasks_draft_links_body(TasksEnv& env, const std::string& assignment_id);
TasksResult<std::vector<std::string>> tasks_draft_set_links_body(TasksEnv& env, const std::string& assignment_id,
                                                                 const std::vector<std::string>& links);
TasksResult<std::string> tasks_draft_answer_body(TasksEnv& env, const std::string& assignment_id);
TasksResult<std::string> tasks_draft_set_answer_body(TasksEnv& env, const std::string& assignment_id,
                                                     const std::string& answer);
TasksResult<std::vector<records::FileText>> tasks_draft_file_texts_body(TasksEnv& env,
                                                                        const std::string& assignment_id,
                                                                        std::optional<std::uint64_t> wait_ms);
TasksResult<std::vector<tasks::DraftFile>> tasks_draft_list_body(TasksEnv& env, const std::string& assignment_id);
TasksResult<std::string> tasks_draft_read_body(TasksEnv& env, const std::string& assignment_id,
                                               const std::string& sha256);
// The whole file for the raw channel, not yet held against its digest: the
// command's answer checks it while it is sent.
TasksResult<std::vector<std::uint8_t>> tasks_draft_read_raw_body(TasksEnv& env, const std::string& assignment_id,
                                                                 const std::string& sha256);
TasksResult<records::ReadChunk> tasks_draft_read_chunk_body(TasksEnv& env, const std::string& assignment_id,
                                                            const std::string& sha256, std::uint64_t offset,
                                                            std::uint64_t length);
// The same range as raw bytes, for the raw channel.
TasksResult<tasks::DraftChunk> tasks_draft_read_chunk_raw_body(TasksEnv& env, const std::string& assignment_id,
                                                              const std::string& sha256, std::uint64_t offset,
                                                              std::uint64_t length);
TasksResult<> tasks_draft_remove_body(TasksEnv& env, const std::string& assignment_id, const std::string& sha256);
TasksResult<> tasks_draft_set_order_body(TasksEnv& env, const std::string& assignment_id,
                                         const std::vector<std::string>& order);
// The caller has found the session: recognition is queued only after a successful add.
TasksResult<tasks::DraftFile> tasks_draft_add_body(TasksEnv& env, const std::string& assignment_id,
                                                   std::string_view bytes, const Session& session,
                                                   const std::optional<std::vector<std::string>>& file_types);
// The same for a file the shell kept out of memory.
TasksResult<tasks::DraftFile> tasks_draft_add_body(TasksEnv& env, const std::string& assignment_id,
                                                   tasks::DraftSource source, const Session& session,
                                                   const std::optional<std::vector<std::string>>& file_types);
TasksResult<records::ShareAttachResult> tasks_share_attach_body();
TasksResult<records::ShareAttachResult> tasks_draft_pick_body();

// The first `count` Unicode scalar values of a UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t count);

}  // namespace quelvo::app::commands
