/*
 * Reads the text in draft files on one background worker and stores it with the draft. A push
 * records a job and its state under a lock and starts the worker if none is running; the worker
 * takes jobs in order and gives each file an engine thread of its own, which it waits for until
 * the request's timeout. Outcomes go into a map that callers query or wait on. A registry
 * remembers what each task asked for, and the functions at the end join registry, queue and stored
 * texts for the moments when a file is added, a draft is submitted or texts are fetched.
 */
#include "quelvo/tasks/ocr_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "quelvo/base/log.h"
#include "quelvo/base/threads.h"
#include "quelvo/tasks/client.h"
#include "quelvo/tasks/stored_texts.h"
#include "quelvo/tasks/text.h"

namespace quelvo::tasks {
namespace {

constexpr std::string_view kLog = "quelvo_app_ui_lib::commands::tasks::ocr";
// Above this many states, push drops the settled ones before adding its own.
constexpr std::size_t kStatesBeforePrune = 1024;

bool pending(OcrFileState s) { return s == OcrFileState::queued || s == OcrFileState::reading; }

// The one answer of an engine thread; a reply nobody waits for any more is dropped.
struct Channel {
  // Worker and engine thread share ownership of the channel, so an engine that answers after the
  // timeout still writes to live memory.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<EngineReading, RecognizeFailure>> answer;
  // Set once no answer can follow. Closed with an empty answer means the engine threw or its
  // thread did not start, which keeps those cases apart from a timeout.
  bool closed = false;
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

// Held through a shared_ptr that the worker thread copies, so it outlives the queue object if need
// be. The mutex guards jobs, states and worker_started; the thread counter is atomic and needs no
// lock.
struct OcrQueue::State {
  mutable std::mutex mutex;
  std::deque<OcrJob> jobs;
  std::map<OcrFileKey, OcrFileState> states;
  bool worker_started = false;
  std::condition_variable finished;
  // Has an owner of its own because an engine thread keeps just this counter and its channel, not
  // the whole state.
  std::shared_ptr<std::atomic<std::size_t>> live_engine_threads = std::make_shared<std::atomic<std::size_t>>(0);
};

namespace {

// Takes one file from stored bytes to stored text and returns the state it ends in. It runs on the
// worker without the queue's mutex, so pushes and waits go on during a slow reading.
// failed_for_now leaves room for one more try; given_up does not get queued again by
// ocr_queue_missing.
OcrFileState read_one(OcrQueue::State& q, const Recognizer& recognizer, const OcrJob& job) {
  const Drafts& drafts = *job.drafts;
  const std::string& id = job.key.assignment;
  const std::string& sha = job.key.sha256;
  // A stored text that fits the request ends the job before an attempt is noted or an engine
  // thread is started.
  if (auto stored = draft_text_read(drafts, id, sha); stored && *stored && text_matches_request(job.request, **stored))
    return OcrFileState::done;
  auto bytes = draft_file_read(drafts, id, sha);
  if (!bytes || !draft_file_path(drafts, id, sha)) return OcrFileState::given_up;
  const std::string name = recognizer->name();
  // The worker reads one file at a time, so engine threads pile up when readings overrun their
  // timeout. The check stands before the attempt note, so a file turned away here uses up none of
  // its attempts.
  if (q.live_engine_threads->load() >= 2) {
    log::warn(kLog, "tasks: ocr {}: the engine is still busy with files it overran — this one goes without text for now",
              name);
    return OcrFileState::failed_for_now;
  }
  // The attempt is noted before the engine starts, so a reading that takes the whole process down
  // still counts.
  auto count = draft_text_attempt_note(drafts, id, sha);
  if (!count) {
    log::warn(kLog, "tasks: ocr {}: the attempt could not be noted: {} — the file goes without text for now", name,
              count.error().message.value_or(""));
    return OcrFileState::failed_for_now;
  }
  // The count includes the attempt just noted. With two noted earlier it is 3 here, the log says
  // 2, and the engine is not started.
  if (*count >= 3) {
    log::warn(kLog, "tasks: ocr {}: tried {} time(s) before and never finished — the file goes without text", name,
              *count - 1);
    return OcrFileState::given_up;
  }

  const auto started = std::chrono::steady_clock::now();
  auto channel = std::make_shared<Channel>();
  auto live = q.live_engine_threads;
  // Raised before the thread exists. If the thread counted itself down first, the unsigned counter
  // would wrap below zero.
  ++*live;
  // Everything is captured by value or by shared ownership, since the thread may run on long after
  // read_one has returned. It must not refer to the job or to locals here.
  auto engine = threads::start_detached(
      "tasks-ocr-engine", [recognizer, channel, live, data = std::move(*bytes), langs = job.request.langs] {
        std::optional<Result<EngineReading, RecognizeFailure>> r;
        // Catching here means the channel gets closed even when the engine throws; otherwise the
        // worker would sit out the full timeout.
        try {
          r = recognizer->recognize(data, langs);
        } catch (...) {
          // An engine that throws stopped without an answer.
        }
        {
          // Answer and flag change under one lock, so a waiter that sees closed also sees the
          // answer.
          std::lock_guard lock(channel->mutex);
          channel->answer = std::move(r);
          channel->closed = true;
        }
        channel->cv.notify_all();
        // Also runs for an engine that ends long after its timeout, which makes room for another
        // file.
        --*live;
      });
  // No thread will count down or close the channel, so both are done here. The wait below then
  // returns at once and the job ends as failed_for_now.
  if (!engine) {
    --*live;
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
  }

  std::unique_lock lock(channel->mutex);
  // The predicate covers an answer that came before the wait began as well as spurious wakeups;
  // false means the timeout passed with the channel still open.
  bool in_time = channel->cv.wait_for(lock, job.request.timeout, [&] { return channel->closed; });
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  // The engine thread is not stopped. It keeps its share of the channel and stays in the live
  // count until it returns.
  if (!in_time) {
    log::warn(kLog, "tasks: ocr {}: no answer within {} ms — the file goes without text", name,
              job.request.timeout.count());
    return OcrFileState::given_up;
  }
  if (!channel->answer) {
    log::warn(kLog, "tasks: ocr {}: the engine stopped without an answer — the file goes without text for now", name);
    return OcrFileState::failed_for_now;
  }
  auto answer = std::move(*channel->answer);
  // The answer has been moved out, so the lock need not be held while the text is stored.
  lock.unlock();
  if (!answer) {
    log::warn(kLog, "tasks: ocr {}: {} after {} ms — the file goes without text", name, failure_reason(answer.error()),
              ms);
    // A failed engine may work next time, so it gets the retry; other failures, such as an
    // unopenable file, are final.
    return answer.error() == RecognizeFailure::engine_failed ? OcrFileState::failed_for_now : OcrFileState::given_up;
  }
  // Reduces tags to their primary part and keeps the first of each: en-US, en_GB, pl becomes en,
  // pl.
  std::vector<std::string> langs;
  for (const std::string& l : answer->langs) {
    std::string p = lang_primary(l);
    if (!p.empty() && std::find(langs.begin(), langs.end(), p) == langs.end()) langs.push_back(std::move(p));
  }
  // Counted now because the next statement moves the lines away.
  const std::size_t line_count = answer->lines.size();
  // os() is called on the worker, outside the engine thread's catch, so an exception from it ends
  // up in worker().
  RecognizedText text = recognized_text_new(name, std::move(answer->lines), ms, langs, answer->width, answer->height,
                                            recognizer->os());
  text.corrected = answer->corrected;
  // Kept with the text so that text_matches_request can later tell whether a changed request needs
  // a new reading.
  text.asked = asked_for_from_request(job.request);
  auto stored = draft_text_store(drafts, id, sha, text);
  if (!stored) {
    log::warn(kLog, "tasks: ocr {}: {} ms — could not be kept: {}", name, ms, stored.error().message.value_or(""));
    return OcrFileState::failed_for_now;
  }
  // Storing succeeded as a call but kept nothing, because the file was removed during the reading.
  if (!*stored) {
    log::info(kLog, "tasks: ocr {}: {} ms — the file left the draft meanwhile, nothing kept", name, ms);
    return OcrFileState::given_up;
  }
  // Three cases: nothing is logged when the engine did not say whether it corrected the text.
  std::string_view corrected = !text.corrected ? "" : *text.corrected ? ", corrected" : ", uncorrected";
  log::info(kLog, "tasks: ocr {}: {} ms, {} characters in {} line(s), {}x{} px, langs {}{} — kept", name, ms,
            char_count(text.text), line_count, text.width, text.height, joined(langs), corrected);
  return OcrFileState::done;
}

// Runs until the queue is empty and then ends; a later push starts a new worker.
void worker(const std::shared_ptr<OcrQueue::State>& q, const Recognizer& recognizer) {
  for (;;) {
    OcrJob job;
    {
      std::lock_guard lock(q->mutex);
      // The empty check and the cleared flag share one lock with push. A job pushed at this moment
      // is therefore either seen here or finds the flag down and starts a worker, so none is
      // stranded.
      if (q->jobs.empty()) {
        q->worker_started = false;
        return;
      }
      job = std::move(q->jobs.front());
      q->jobs.pop_front();
      // Changed under the lock that removes the job, so a waiter does not see the key as settled
      // in between.
      q->states[job.key] = OcrFileState::reading;
    }
    // What the engine throws fails this file, and the queue goes on.
    OcrFileState outcome = OcrFileState::failed_for_now;
    try {
      outcome = read_one(*q, recognizer, job);
    } catch (const std::exception& e) {
      log::warn(kLog, "tasks: ocr: reading a file failed: {} — the file goes without text for now", e.what());
    } catch (...) {
      log::warn(kLog, "tasks: ocr: reading a file failed — the file goes without text for now");
    }
    // A second failure becomes final here, which keeps ocr_queue_missing from queueing the file
    // for ever.
    if (outcome == OcrFileState::failed_for_now && job.is_retry) outcome = OcrFileState::given_up;
    {
      std::lock_guard lock(q->mutex);
      q->states[job.key] = outcome;
    }
    // Wakes all waiters, as each may wait for different keys; the new state is already written
    // when they recount.
    q->finished.notify_all();
  }
}

}  // namespace

// Lowercases the assignment id, so spellings that differ in case give the same key. The hash is
// taken as it comes.
OcrJob ocr_job_new(std::string account, std::shared_ptr<const Drafts> drafts, std::string_view assignment_id,
                   std::string sha256, OcrRequest request, bool is_retry) {
  return OcrJob{{std::move(account), ascii_lower(assignment_id), std::move(sha256)}, std::move(drafts),
                std::move(request), is_retry};
}

OcrQueue::OcrQueue() : state_(std::make_shared<State>()) {}

OcrQueue& OcrQueue::global() {
  static OcrQueue* queue = new OcrQueue();  // never dropped: detached threads may still report
  return *queue;
}

// A key that is still queued or being read drops the new job, its request included. A settled key
// is queued afresh.
void OcrQueue::push(const Recognizer& recognizer, OcrJob job) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->states.find(job.key); it != state_->states.end() && pending(it->second)) return;
  // Pending states must stay, or waiters would take those files for settled. A pruned key looks as
  // if it had not been pushed, so state() returns nullopt for it.
  if (state_->states.size() > kStatesBeforePrune)
    std::erase_if(state_->states, [](const auto& kv) { return !pending(kv.second); });
  state_->states[job.key] = OcrFileState::queued;
  state_->jobs.push_back(std::move(job));
  if (state_->worker_started) return;
  state_->worker_started = true;
  // The mutex is still held, so the new worker blocks on its first lock until push returns. If no
  // thread starts, the flag must fall back, or later pushes would count on a worker that does not
  // exist, and the job is given up so that waiters do not hang.
  if (!threads::start_detached("tasks-ocr", [q = state_, recognizer] { worker(q, recognizer); })) {
    state_->worker_started = false;
    for (const OcrJob& j : state_->jobs) state_->states[j.key] = OcrFileState::given_up;
    state_->jobs.clear();
    log::warn(kLog, "tasks: ocr: no thread to read on — files go without text");
  }
}

// Returns how many of the keys are still pending, 0 when all have settled. Unknown keys count as
// settled, and a deadline already past gives the current count without sleeping.
std::size_t OcrQueue::wait(const std::vector<OcrFileKey>& keys, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  auto count = [&] {
    return static_cast<std::size_t>(std::count_if(keys.begin(), keys.end(), [&](const OcrFileKey& k) {
      auto it = state_->states.find(k);
      return it != state_->states.end() && pending(it->second);
    }));
  };
  std::size_t n = count();
  while (n > 0 && std::chrono::steady_clock::now() < deadline) {
    // Releases the mutex while asleep, which lets the worker record outcomes. A wakeup may concern
    // other files, hence the recount.
    state_->finished.wait_until(lock, deadline);
    n = count();
  }
  return n;
}

std::optional<OcrFileState> OcrQueue::state(const OcrFileKey& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->states.find(key);
  if (it == state_->states.end()) return std::nullopt;
  return it->second;
}

std::size_t OcrQueue::live_engine_threads() const { return state_->live_engine_threads->load(); }

OcrRequestRegistry& OcrRequestRegistry::global() {
  // Not destroyed, so threads still running at exit can go on using it.
  static OcrRequestRegistry* registry = new OcrRequestRegistry();
  return *registry;
}

// Tasks without a valid UUID are ignored. Registering a task again replaces its request and renews
// its time, which protects it from remove_stale.
void OcrRequestRegistry::register_task(std::string_view account, const json::Value& task) {
  if (!task.is_object()) return;
  const json::Value* id = task.find("assignment_id");
  if (!id || !id->is_string() || !is_uuid(id->as_string())) return;
  auto key = std::pair{std::string(account), ascii_lower(id->as_string())};
  Entry e{ocr_request_from_task(task), std::chrono::steady_clock::now()};
  std::lock_guard lock(mutex_);
  for (auto& [k, v] : entries_)
    if (k == key) {
      v = std::move(e);
      return;
    }
  entries_.emplace_back(std::move(key), std::move(e));
}

// Falls back to the default request for an assignment that was not registered, so callers need no
// check.
OcrRequest OcrRequestRegistry::request_for(std::string_view account, std::string_view assignment_id) const {
  auto key = std::pair{std::string(account), ascii_lower(assignment_id)};
  std::lock_guard lock(mutex_);
  for (const auto& [k, v] : entries_)
    if (k == key) return v.request;
  return ocr_request_default();
}

// Drops an entry when all three hold: same account, registered before the given time, and not
// among the active ids. A task registered after that time stays even if the list of active ids
// does not have it yet.
void OcrRequestRegistry::remove_stale(std::string_view account, const std::vector<std::string>& active_ids,
                                      std::chrono::steady_clock::time_point before) {
  std::vector<std::string> active;
  for (const auto& a : active_ids) active.push_back(ascii_lower(a));
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& kv) {
    return kv.first.first == account && kv.second.at < before &&
           std::find(active.begin(), active.end(), kv.first.second) == active.end();
  });
}

std::vector<std::string> OcrRequestRegistry::assignments(std::string_view account) const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const auto& [k, v] : entries_)
    if (k.first == account) out.push_back(k.second);
  return out;
}

// Queues the draft's files that lack a fitting text and returns the keys of all its files,
// including those with nothing left to do. The result is empty when the files cannot be listed.
std::vector<OcrFileKey> ocr_queue_missing(OcrQueue& queue, const Recognizer& recognizer, std::string_view account,
                                          const std::shared_ptr<const Drafts>& drafts, std::string_view assignment_id,
                                          const OcrRequest& request) {
  auto files = draft_files_list(*drafts, assignment_id);
  std::vector<OcrFileKey> keys;
  if (!files) return keys;
  for (const DraftFile& f : *files) {
    OcrJob job = ocr_job_new(std::string(account), drafts, assignment_id, f.sha256, request, false);
    // Copied before the job is moved into push.
    keys.push_back(job.key);
    if (auto t = draft_text_read(*drafts, assignment_id, f.sha256); t && *t && text_matches_request(request, **t))
      continue;
    auto s = queue.state(job.key);
    // A file marked done gets here when its stored text no longer fits the request, so it is read
    // again. Files that are pending or given up are left alone.
    if (!s || *s == OcrFileState::done) {
      queue.push(recognizer, std::move(job));
    } else if (*s == OcrFileState::failed_for_now) {
      // Marks the last try: the worker turns another failure into given_up.
      job.is_retry = true;
      queue.push(recognizer, std::move(job));
    }
  }
  return keys;
}

void ocr_wait_before_submit(OcrQueue& queue, const Recognizer& recognizer, std::string_view account,
                            const std::shared_ptr<const Drafts>& drafts, std::string_view assignment_id,
                            const OcrRequest& request) {
  auto keys = ocr_queue_missing(queue, recognizer, account, drafts, assignment_id, request);
  std::size_t pending_count = 0;
  for (const auto& k : keys)
    if (auto s = queue.state(k); s && pending(*s)) ++pending_count;
  const auto noted = std::chrono::steady_clock::now();
  // One timeout covers all files together, not each: with three files and a timeout of 10 s, the
  // wait ends after 10 s at the latest. What is unfinished then goes on in the background.
  std::size_t remaining = pending_count > 0 ? queue.wait(keys, noted + request.timeout) : 0;
  // Collected after the wait so that the log counts texts that arrived during it.
  auto texts = draft_texts_collect(*drafts, assignment_id);
  std::string waited;
  if (pending_count > 0)
    waited = fmt::format(", waited {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - noted)
                                               .count());
  std::string still = remaining > 0 ? fmt::format(", {} still being read go without", remaining) : "";
  log::info(kLog, "tasks: ocr before submit: text for {} of {} file(s){}{}", texts ? texts->size() : 0, keys.size(),
            waited, still);
}

// Queues the new file and returns without waiting. Nothing happens when there is no engine.
void ocr_after_add(const OcrContext& cx, std::string_view account, const std::shared_ptr<const Drafts>& drafts,
               std::string_view assignment_id, std::string_view sha256) {
  Recognizer r = cx.engine ? cx.engine() : nullptr;
  if (!r) return;
  cx.queue->push(r, ocr_job_new(std::string(account), drafts, assignment_id, std::string(sha256),
                                cx.registry->request_for(account, assignment_id), false));
}

void ocr_before_submit(const OcrContext& cx, std::string_view account, const std::shared_ptr<const Drafts>& drafts,
                       std::string_view assignment_id) {
  OcrRequest request = cx.registry->request_for(account, assignment_id);
  Recognizer r = cx.engine ? cx.engine() : nullptr;
  if (r) ocr_wait_before_submit(*cx.queue, r, account, drafts, assignment_id, request);
}

// Returns pairs of file hash and text. A wait of zero still queues missing files but returns just
// what is stored by now; without an engine, earlier texts are still returned.
std::vector<std::pair<std::string, std::string>> ocr_file_texts(const OcrContext& cx, std::string_view account,
                                                                const std::shared_ptr<const Drafts>& drafts,
                                                                std::string_view assignment_id,
                                                                std::chrono::milliseconds wait) {
  if (Recognizer r = cx.engine ? cx.engine() : nullptr) {
    auto keys = ocr_queue_missing(*cx.queue, r, account, drafts, assignment_id,
                                  cx.registry->request_for(account, assignment_id));
    if (wait.count() > 0) cx.queue->wait(keys, std::chrono::steady_clock::now() + wait);
  }
  std::vector<std::pair<std::string, std::string>> out;
  auto texts = draft_texts_collect(*drafts, assignment_id);
  if (!texts) return out;
  for (auto& t : *texts) out.emplace_back(std::move(t.sha256), std::move(t.text.text));
  return out;
}

}  // namespace quelvo::tasks
