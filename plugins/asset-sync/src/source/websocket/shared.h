#pragma once
// What the deploy channel's worker and its source share. The worker holds
// its own reference, so a worker left behind by stop outlives the source
// without touching freed memory.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "quelvo/asset_sync/asset_sync.h"

namespace quelvo::asset_sync::ws_detail {

inline constexpr std::string_view kTarget = "asset_sync::source::websocket";

// An unbounded first-in-first-out queue. Items stay takeable after the
// sending side is gone; only an empty queue without a sender reads as gone.
template <class T>
class Queue {
 public:
  struct Empty {};
  struct Gone {};
  using Taken = std::variant<T, Empty, Gone>;

  // False when the receiving side is gone (the item is dropped).
  bool push(T item) {
    {
      std::lock_guard lock(mu_);
      if (receiver_gone_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }
  Taken try_take() {
    std::lock_guard lock(mu_);
    return take_locked();
  }
  Taken take_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return !items_.empty() || sender_gone_; });
    return take_locked();
  }
  void close_sender() {
    {
      std::lock_guard lock(mu_);
      sender_gone_ = true;
    }
    cv_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
  }
  bool sender_gone() const {
    std::lock_guard lock(mu_);
    return sender_gone_;
  }

 private:
  Taken take_locked() {
    if (!items_.empty()) {
      T item = std::move(items_.front());
      items_.pop_front();
      return item;
    }
    if (sender_gone_) return Gone{};
    return Empty{};
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// One deploy on its way to the installer: the bundle, the nonce it was
// deployed with and the folder that holds it.
struct QueuedBundle {
  StagedBundle staged;
  std::string nonce;
  std::filesystem::path folder;
};

struct InFlight {
  std::string nonce;
  std::filesystem::path folder;
};

// The exit signal: closed once the worker thread is done.
struct ExitSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [this] { return closed; });
  }
};

// Outcomes taken for the backend and not yet sent, also on the disk in
// <staging>/.outcomes.json: each is kept there before it is queued and
// dropped once sent, so a kill in between loses none; the next start sends
// what is left. A failed write leaves the outcome in memory only, as before.
class Outbox {
 public:
  // Reads what an earlier run left; an unreadable file is logged and set aside.
  std::vector<WsCommand> open(std::filesystem::path file);
  void keep(const WsCommand& outcome);
  void sent(const WsCommand& outcome);

 private:
  void save_locked();
  std::mutex mu_;
  std::filesystem::path file_;      // guarded by mu_
  std::vector<WsCommand> items_;   // guarded by mu_
};

inline constexpr std::string_view kOutboxFile = ".outcomes.json";

struct Shared {
  std::filesystem::path staging_dir;
  WsTimings timings;
  Outbox outbox;

  Queue<QueuedBundle> bundles;  // "ws source": the intake sends, poll_pending takes
  Queue<WsCommand> commands;    // the install side and stop send, the worker takes

  // "in_flight": the newest deploy of each id not yet answered, the deploys
  // handed to the installer and not yet answered, and the next folder
  // number. Also taken by the intake to tell which folders are still used.
  std::mutex in_flight_mu;
  std::map<std::string, InFlight, std::less<>> in_flight;
  std::map<std::string, InFlight, std::less<>> handed_out;
  std::multiset<std::filesystem::path> queued_folders;
  std::uint64_t next_deploy = 1;

  std::mutex state_mu;  // "ws state"
  WsState state;

  std::mutex attempts_mu;
  std::uint32_t reconnect_attempts = 0;

  std::mutex worker_mu;
  std::optional<std::thread> worker;

  std::mutex exit_mu;
  std::shared_ptr<ExitSignal> worker_exit;
};

// Stores `next` and calls the hook when it differs from the stored state.
void set_ws_state(Shared& shared, const std::function<void(const WsState&)>& hook, const WsState& next);
void store_reconnect_attempts(Shared& shared, std::uint32_t value);

}  // namespace quelvo::asset_sync::ws_detail
