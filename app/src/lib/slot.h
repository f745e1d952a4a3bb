#pragma once
// A piece of the application's managed state: empty until its boot step
// fills it, filled once, read as absent before then.

#include <memory>
#include <mutex>

namespace quelvo::app {

template <class T>
class Slot {
 public:
  // The held value, or nullptr while the slot is empty.
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  bool filled() const { return get() != nullptr; }
  // Fills an empty slot; answers false (and drops `value`) when it was filled.
  bool fill(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;  // guarded by mu_
};

}  // namespace quelvo::app
