#pragma once
// An in-memory credential store for unit tests: entries in a map, every call
// recorded, and failures or altered reads injectable per operation.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/platform/keystore/keystore.h"

namespace quelvo::platform::keystore {

class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Op { read, write, erase };

  // Called before each operation; a failure it answers is the operation's
  // result and nothing is changed.
  using FailureHook = std::function<std::optional<StoreFailure>(Op op, std::string_view name)>;
  // Called after a successful read with what the map held; its answer is
  // what the read returns (to fake a store that loses or changes a write).
  using ReadHook = std::function<std::optional<std::string>(std::string_view name, std::optional<std::string> held)>;

  std::string_view backend_name() const override { return "memory store"; }
  Result<std::optional<std::string>, StoreFailure> read(std::string_view name) override;
  Result<void, StoreFailure> write(std::string_view name, std::string_view value) override;
  Result<void, StoreFailure> erase(std::string_view name) override;

  void set_failure_hook(FailureHook hook);
  void set_read_hook(ReadHook hook);

  // Direct access, bypassing hooks and the call log.
  void put(std::string name, std::string value);
  std::optional<std::string> peek(std::string_view name) const;
  std::size_t size() const;

  // "read <name>", "write <name>", "erase <name>" in call order.
  std::vector<std::string> calls() const;
  void clear_calls();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;  // guarded by mu_
  std::vector<std::string> calls_;                            // guarded by mu_
  FailureHook failure_hook_;                                  // guarded by mu_
  ReadHook read_hook_;                                        // guarded by mu_
};

}  // namespace quelvo::platform::keystore
