/*
 * Keeps entries in a map under one mutex, which every method takes for its whole body. Reads,
 * writes and erases log the call first, then ask the failure hook, and touch the map only if it
 * answers no failure. Hooks run with the mutex held, so a hook must not call back into the same
 * store.
 */
#include "quelvo/platform/keystore/memory_store.h"

namespace quelvo::platform::keystore {

Result<std::optional<std::string>, StoreFailure> MemoryCredentialStore::read(std::string_view name) {
  std::lock_guard lock(mu_);
  // Logged before the hook runs, so calls that are made to fail are recorded too.
  calls_.push_back("read " + std::string(name));
  if (failure_hook_) {
    if (auto f = failure_hook_(Op::read, name)) return fail(std::move(*f));
  }
  std::optional<std::string> held;
  if (auto it = entries_.find(name); it != entries_.end()) held = it->second;
  // The hook is also asked when nothing was found, so it can invent a value or hide one. Its
  // answer is returned but not stored.
  if (read_hook_) return read_hook_(name, std::move(held));
  return held;
}

Result<void, StoreFailure> MemoryCredentialStore::write(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  calls_.push_back("write " + std::string(name));
  if (failure_hook_) {
    if (auto f = failure_hook_(Op::write, name)) return fail(std::move(*f));
  }
  // Replaces the value of an existing name, so a name has at most one entry.
  entries_.insert_or_assign(std::string(name), std::string(value));
  return {};
}

Result<void, StoreFailure> MemoryCredentialStore::erase(std::string_view name) {
  std::lock_guard lock(mu_);
  calls_.push_back("erase " + std::string(name));
  if (failure_hook_) {
    if (auto f = failure_hook_(Op::erase, name)) return fail(std::move(*f));
  }
  // A missing name is still a success, as the delete operation's tests expect.
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  return {};
}

void MemoryCredentialStore::set_failure_hook(FailureHook hook) {
  std::lock_guard lock(mu_);
  // An empty function turns the hook off again.
  failure_hook_ = std::move(hook);
}

void MemoryCredentialStore::set_read_hook(ReadHook hook) {
  std::lock_guard lock(mu_);
  read_hook_ = std::move(hook);
}

void MemoryCredentialStore::put(std::string name, std::string value) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::move(name), std::move(value));
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view name) const {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(name); it != entries_.end()) return it->second;
  return std::nullopt;
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<std::string> MemoryCredentialStore::calls() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can go through it after the lock is released.
  return calls_;
}

void MemoryCredentialStore::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace quelvo::platform::keystore
