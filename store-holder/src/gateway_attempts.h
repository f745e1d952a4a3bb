#pragma once
// The failed-attempt budget both transfer directions share: each failure
// counts, the waits between them double up to a ceiling, progress renews it.

#include <optional>

#include "quelvo/store_holder/gateway.h"

namespace quelvo::store_holder::detail {

class Attempts {
 public:
  explicit Attempts(const TransferSettings& settings) : settings_(settings), wait_(settings.initial_backoff) {}

  // Counts a failed attempt: the error to end with once the budget is spent;
  // otherwise waits the current back-off and answers nothing.
  std::optional<TransferError> failed(TransferError error) {
    if (count()) return error;
    wait();
    return std::nullopt;
  }
  // Counts a failed attempt without waiting; true once the budget is spent.
  bool count() { return ++count_ >= settings_.max_attempts; }
  void wait() {
    if (settings_.sleep) settings_.sleep(wait_);
    wait_ = wait_ > settings_.max_backoff / 2 ? settings_.max_backoff : wait_ * 2;
  }
  void progress() {
    count_ = 0;
    wait_ = settings_.initial_backoff;
  }

 private:
  const TransferSettings& settings_;
  std::uint32_t count_ = 0;
  std::chrono::nanoseconds wait_;
};

}  // namespace quelvo::store_holder::detail
