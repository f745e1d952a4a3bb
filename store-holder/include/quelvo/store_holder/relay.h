#pragma once
// How bundles reach the holder: every relay (the bundle host launcher's pipe
// relay and the loopback HTTP relay here) calls one StoreRelayTarget, which
// hands ops to the holder and wakes the presence worker after ops that change
// what the holder holds. The loopback relay is a tiny HTTP/1.1 server on
// 127.0.0.1, one connection at a time, guarded by a per-run bearer token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quelvo/base/result.h"

namespace quelvo::store_holder {

class Holder;

inline constexpr std::size_t kRelayMaxBody = 65536;
inline constexpr std::size_t kRelayHeadBudget = 8192;

struct RelayAnswer {
  std::uint16_t status = 200;
  std::string body{};  // JSON text
  friend bool operator==(const RelayAnswer&, const RelayAnswer&) = default;
};

// {"error":"<code>","ok":false}
std::string relay_error_body(std::string_view code);

// The holder as both relays see it.
class HolderEndpoint {
 public:
  using OpFn = std::function<std::string(std::string_view body)>;
  using DeclarationFn = std::function<std::string()>;
  // Sends one message to the presence worker; must never block.
  using WakeFn = std::function<void()>;

  HolderEndpoint(OpFn op, DeclarationFn declaration, WakeFn wake);
  // Ops go to Holder::op, the declaration is the holder's compact declaration.
  static std::shared_ptr<HolderEndpoint> for_holder(std::shared_ptr<Holder> holder, WakeFn wake);

  // The holder's answer text; wakes the presence worker after a store,
  // delete, verify, retrieve or apply_policy, whatever the outcome.
  std::string op(std::string_view body);
  std::string declaration();

 private:
  OpFn op_;
  DeclarationFn declaration_;
  WakeFn wake_;
};

// Whether an op body (bare, or wrapped as {"op":{...}}) is of a kind that
// wakes the presence worker.
bool op_wakes_presence(std::string_view body);

// What relays call. Safe to call from several threads at once; each call runs
// on the caller's thread for as long as the op takes. `op` answers 200 for any
// body of at most 65536 bytes that is valid UTF-8 (the op's own outcome is in
// the body), 413 or 400 otherwise; `declaration` always answers 200.
class StoreRelayTarget {
 public:
  explicit StoreRelayTarget(std::shared_ptr<HolderEndpoint> endpoint);
  RelayAnswer op(std::string_view body) const;
  RelayAnswer declaration() const;

 private:
  std::shared_ptr<HolderEndpoint> endpoint_;
};

// 32 bytes from the system's generator as 64 lower-case hex digits.
Status<std::string> loopback_token();

struct LoopbackLimits {
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  // The whole request (head and body) must arrive within this, so a client
  // that trickles bytes cannot hold the one connection for long.
  std::chrono::milliseconds request_deadline{30'000};
};

// The listening relay and its thread "quelvo-store-loopback". The application
// keeps it for the whole run; dropping it stops the thread (tests do).
class LoopbackRelay {
 public:
  ~LoopbackRelay();
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;

  struct State;

 private:
  friend Result<std::unique_ptr<LoopbackRelay>, std::string> store_loopback_listen(
      std::shared_ptr<StoreRelayTarget>, std::string, LoopbackLimits);
  explicit LoopbackRelay(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Binds 127.0.0.1 on a port the system picks and starts the listener thread;
// fails with the bind's or the thread start's error.
Result<std::unique_ptr<LoopbackRelay>, std::string> store_loopback_listen(std::shared_ptr<StoreRelayTarget> target,
                                                                          std::string token,
                                                                          LoopbackLimits limits = {});

}  // namespace quelvo::store_holder
