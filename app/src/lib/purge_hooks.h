#pragma once
// What a store that keeps a file open inside the application's folders does
// around an account purge: Linux removes open files, so a connection left on a
// removed database writes into a deleted file and its journal, made by path,
// could be replayed into the fresh database. Each store closes before the
// removal and opens again at the same path once the folders exist again.

#include <quelvo/base/result.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quelvo::app {

struct PurgeHook {
  std::string name;
  std::function<void()> before_removal;                         // no statement on the old file after it
  std::function<Result<void, std::string>()> after_recreation;  // a new connection, schema made again
};

// The hook of a store that closes and reopens itself at the same path
// (close(), and reopen() whose error has text() or display()); nothing once
// it is gone.
template <class Store>
PurgeHook reopening_hook(std::string name, std::weak_ptr<Store> store) {
  return PurgeHook{std::move(name),
                   [store] {
                     if (auto s = store.lock()) s->close();
                   },
                   [store]() -> Result<void, std::string> {
                     auto s = store.lock();
                     if (!s) return {};
                     auto ok = s->reopen();
                     if (ok) return {};
                     if constexpr (requires { ok.error().text(); })
                       return fail(std::string(ok.error().text()));
                     else
                       return fail(std::string(ok.error().display()));
                   }};
}

class PurgeHooks {
 public:
  void add(PurgeHook hook) {
    std::lock_guard lock(mu_);
    hooks_.push_back(std::move(hook));
  }
  std::vector<PurgeHook> list() const {
    std::lock_guard lock(mu_);
    return hooks_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<PurgeHook> hooks_;  // guarded by mu_
};

}  // namespace quelvo::app
