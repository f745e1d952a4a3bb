#pragma once
// Background reading of draft screenshots: one queue per process with a
// state per file, one worker thread ("tasks-ocr") started when work arrives,
// and a fresh "tasks-ocr-engine" thread per reading so the worker can stop
// waiting after the assignment's time limit even when an engine hangs.

#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelvo/base/json.h"
#include "quelvo/tasks/drafts.h"
#include "quelvo/tasks/ocr_records.h"
#include "quelvo/tasks/recognizer.h"

namespace quelvo::tasks {

struct OcrFileKey {
  std::string account;
  std::string assignment;  // lower case
  std::string sha256;
  friend auto operator<=>(const OcrFileKey&, const OcrFileKey&) = default;
};

enum class OcrFileState { queued, reading, done, failed_for_now, given_up };

struct OcrJob {
  OcrFileKey key;
  std::shared_ptr<const Drafts> drafts;
  OcrRequest request;
  bool is_retry = false;
};

OcrJob ocr_job_new(std::string account, std::shared_ptr<const Drafts> drafts, std::string_view assignment_id,
                   std::string sha256, OcrRequest request, bool is_retry);

class OcrQueue {
 public:
  OcrQueue();
  // The process's queue, made on first use and never dropped.
  static OcrQueue& global();

  // Drops the job when its file is already queued or being read.
  void push(const Recognizer& recognizer, OcrJob job);
  // Waits until none of `keys` is pending or the deadline passes; answers how many still are.
  std::size_t wait(const std::vector<OcrFileKey>& keys, std::chrono::steady_clock::time_point deadline);
  std::optional<OcrFileState> state(const OcrFileKey& key) const;
  // Engine threads started and not yet ended.
  std::size_t live_engine_threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Each assignment's recognition request, per account, filled from task lists.
class OcrRequestRegistry {
 public:
  static OcrRequestRegistry& global();
  // Registers the task's "ocr" request under its "assignment_id" (a UUID).
  void register_task(std::string_view account, const json::Value& task);
  // The registered request, or the default one.
  OcrRequest request_for(std::string_view account, std::string_view assignment_id) const;
  // Drops the account's entries that are not active and were registered before `before`.
  void remove_stale(std::string_view account, const std::vector<std::string>& active_ids,
                    std::chrono::steady_clock::time_point before);
  // The assignments the registry holds for the account.
  std::vector<std::string> assignments(std::string_view account) const;

 private:
  struct Entry {
    OcrRequest request;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex mutex_;
  std::vector<std::pair<std::pair<std::string, std::string>, Entry>> entries_;
};

// Queues every file of the draft whose stored text does not answer the
// request (unless given up or already on its way); answers the draft's keys.
std::vector<OcrFileKey> ocr_queue_missing(OcrQueue& queue, const Recognizer& recognizer, std::string_view account,
                                          const std::shared_ptr<const Drafts>& drafts, std::string_view assignment_id,
                                          const OcrRequest& request);
// Queues what is missing and waits at most the request's time-out for it.
void ocr_wait_before_submit(OcrQueue& queue, const Recognizer& recognizer, std::string_view account,
                            const std::shared_ptr<const Drafts>& drafts, std::string_view assignment_id,
                            const OcrRequest& request);

// The entry points of the task commands. `engine` is the process's chosen
// recognizer (none on a machine without one: then nothing is queued).
struct OcrContext {
  OcrQueue* queue = &OcrQueue::global();
  OcrRequestRegistry* registry = &OcrRequestRegistry::global();
  std::function<Recognizer()> engine;
};
void ocr_after_add(const OcrContext& cx, std::string_view account, const std::shared_ptr<const Drafts>& drafts,
                   std::string_view assignment_id, std::string_view sha256);
void ocr_before_submit(const OcrContext& cx, std::string_view account, const std::shared_ptr<const Drafts>& drafts,
                       std::string_view assignment_id);
// (sha256, text) of the draft's stored texts, after queueing what is missing
// and waiting at most `wait` for it.
std::vector<std::pair<std::string, std::string>> ocr_file_texts(const OcrContext& cx, std::string_view account,
                                                                const std::shared_ptr<const Drafts>& drafts,
                                                                std::string_view assignment_id,
                                                                std::chrono::milliseconds wait);

}  // namespace quelvo::tasks
