#pragma once
// The storage holder: one store folder, its state behind the state lock, and
// Holder::op, the single entry through which every storage op arrives.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/json.h"
#include "quelvo/store_holder/config.h"
#include "quelvo/store_holder/store.h"

namespace quelvo::store_holder {

class Holder;

// An op body: takes the holder, the op_id and the op object, answers the
// answer object. Runs under the op lock; takes the state lock itself.
using OpFunction = std::function<json::Value(Holder&, const std::string& op_id, const json::Value& op)>;

class Holder {
 public:
  // Runs the start-up pass on config.root.
  static Result<std::unique_ptr<Holder>, IoError> open(Config config);

  // Routes `kind` to `fn`; done while the holder is not yet shared. Kinds
  // without a route answer `unsupported_op`.
  void set_route(std::string kind, OpFunction fn);

  // Never fails: every outcome, refusals included, is an answer text.
  std::string op(std::string_view body);

  // Runs `f(StoreState&)` under the state lock.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(state_mu_);
    return std::forward<F>(f)(state_);
  }

  DeviceFacts device_facts_snapshot() const;
  void set_device_facts(DeviceFacts facts);
  // Raised once, never lowered: every later cancel test is true (the exit).
  void cancel_transfers() { cancel_.store(true); }
  // The account purge: the op in flight, and any that starts before
  // reopen(), ends cancelled; the holder itself goes on for the next account.
  void cancel_for_purge() { purge_cancel_.store(true); }
  // Waits for the op in flight to end; later ops wait for reopen(), so none
  // runs while the folder is being removed.
  void close();
  // The start-up pass afresh on the root, then ops run again, no longer
  // cancelled by the purge. Called after close() or not, it lets waiting ops
  // go either way; on failure they end cancelled.
  Result<void, IoError> reopen();
  // True when cancelled, a storage-disabling policy waits, or `deadline` passed.
  bool op_cancelled(std::optional<Clock::MonoTime> deadline) const;

  const Config& config() const { return config_; }
  HolderLogSink& log() const { return *config_.log; }
  const Clock& clock() const { return *config_.clock; }

  std::atomic<std::uint32_t> active_downloads{0};
  std::atomic<std::uint32_t> active_uploads{0};

 private:
  Holder(Config config, StoreState state);
  std::string run(const std::string& op_id, const std::string& kind, const json::Value& op);

  Config config_;
  std::map<std::string, OpFunction, std::less<>> routes_;  // fixed once shared
  std::mutex op_mu_;                                        // one op at a time, whole run
  std::condition_variable reopened_;                        // with op_mu_
  bool closed_ = false;                                     // guarded by op_mu_
  std::mutex state_mu_;                                     // guards state_; never across a transfer
  StoreState state_;
  mutable std::mutex facts_mu_;
  DeviceFacts facts_;  // guarded by facts_mu_
  std::atomic<bool> cancel_{false};
  std::atomic<bool> purge_cancel_{false};
  std::atomic<std::uint32_t> pending_disable_{0};
};

inline void store_holder_cancel_transfers(Holder& h) { h.cancel_transfers(); }

}  // namespace quelvo::store_holder
