#pragma once
// The task commands' results (camelCase keys) and the object in which a task
// command's error reaches the web interface (snake_case keys, sorted).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelvo/base/json.h"

namespace quelvo::records {

struct DraftFile {
  std::string sha256;
  std::uint64_t size = 0;
  std::string mime;
};

struct SharedFile {
  std::string id;
  std::string name;
  std::string mime;
  std::uint64_t bytes = 0;
};

struct SharedLink {
  std::string url;
  std::optional<std::string> preview_text;
};

struct FileText {
  std::string sha256;
  std::string text;
};

struct AttachFailure {
  std::uint64_t index = 0;
  std::string code;                    // "FILE_UNREADABLE", ...
  std::optional<std::string> message;  // left out when absent
};

struct ShareAttachResult {
  bool cancelled = false;
  std::vector<DraftFile> added;
  std::vector<AttachFailure> failed;
};

struct ReadChunk {
  std::string data_b64;
  std::uint64_t total = 0;
};

// "status" is always "submitted".
struct SubmitResult {
  std::optional<std::uint64_t> links_accepted;  // left out when absent
  std::optional<json::Value> links_rejected;    // left out when absent
};

// From the jobs server's answer: `links_accepted` only when it is an integer
// of 0 or more, `links_rejected` only when it is a non-empty array (copied as
// a dynamic value).
SubmitResult make_submit_result(const json::Value& answer);

struct PushRegisterResult {
  bool registered = false;
};

// Each key left out when absent (false for the flags); "{}" when none is there.
struct NativePushToken {
  std::optional<std::string> token;
  std::optional<std::string> environment;
  bool unavailable = false;
  bool denied = false;
};

struct PushOpen {
  bool open = false;
};

struct TasksStatus {
  bool configured = false;
  bool harness = false;
  bool raw_ipc = true;
  bool native_picker = false;
  std::optional<std::string> push_platform;
  std::optional<std::string> ocr_engine;
};

// What a task command's failure carries.
struct TaskCommandError {
  std::string code;
  std::optional<std::string> message;
  std::optional<std::uint16_t> status;  // the HTTP status
  std::optional<std::uint64_t> file_position;
  std::optional<json::Value> links_rejected;
};

// The error value of a task command: a dynamic object, so written with its
// keys in the order code, file_position, links_rejected, message, status;
// absent fields are left out, never null.
json::Value task_error_value(const TaskCommandError& e);

std::string write_draft_file(const DraftFile& f);
std::string write_draft_files(const std::vector<DraftFile>& list);
std::string write_shared_files(const std::vector<SharedFile>& list);
std::string write_shared_links(const std::vector<SharedLink>& list);
std::string write_file_texts(const std::vector<FileText>& list);
std::string write_share_attach_result(const ShareAttachResult& r);
std::string write_read_chunk(const ReadChunk& c);
std::string write_submit_result(const SubmitResult& r);
std::string write_push_register_result(const PushRegisterResult& r);
std::string write_native_push_token(const NativePushToken& t);
std::string write_push_open(const PushOpen& p);
std::string write_tasks_status(const TasksStatus& s);
// An optional text result: a JSON string, or null.
std::string write_optional_text(const std::optional<std::string>& text);

}  // namespace quelvo::records
