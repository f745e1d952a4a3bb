#pragma once
// The storage holder inside the application: the boot step that opens it on
// "store" in the local data folder, the facts worker (every 60 s), the
// presence worker (beacon 60 s after start and every 900 s, replica events
// pushed 1 s after an op), the loopback relay whose port and token go to the
// bundle session, and the cancel flag that the purge and the exit raise.

#include <quelvo/base/clock.h>
#include <quelvo/base/json.h>
#include <quelvo/base/result.h>
#include <quelvo/store_holder/config.h>
#include <quelvo/base/http.h>
#include <quelvo/store_holder/holder.h>
#include <quelvo/store_holder/op.h>
#include <quelvo/store_holder/relay.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/device_facts.h"
#include "core/link_cost.h"
#include "lib/slot.h"

namespace quelvo::app {
class App;
}

namespace quelvo::app::core {

inline constexpr std::string_view kStoreHolderTarget = "quelvo_app_ui_lib::core::store_holder";
inline constexpr std::chrono::seconds kFactsPeriod{60};
inline constexpr std::chrono::seconds kFirstBeacon{60};
inline constexpr std::chrono::seconds kBeaconPeriod{900};
inline constexpr std::chrono::seconds kPushDelay{1};

// The holder's lines, unchanged, under the holder's target.
class HolderLog final : public store_holder::HolderLogSink {
 public:
  std::string_view name() const override { return "HolderLog"; }
  void info(std::string_view text) override;
  void warn(std::string_view text) override;
};

// Unbounded, of empty messages; a send never blocks.
class WakeChannel {
 public:
  enum class Got { message, timeout, closed };

  void send();
  // Waits on `clock` for a message (taking it), until `deadline`, or until closed.
  Got wait_until(Clock& clock, Clock::MonoTime deadline);
  // Takes every pending message without waiting; answers how many.
  std::size_t drain();
  void close();
  bool closed() const;
  std::size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::size_t pending_ = 0;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
  Signal signal_;
};

struct StoreHolderState {
  std::filesystem::path folder;
  std::shared_ptr<store_holder::Holder> holder;
  std::shared_ptr<store_holder::HolderEndpoint> endpoint;
  std::unique_ptr<store_holder::LoopbackRelay> relay;  // dropping it stops the relay
  std::shared_ptr<WakeChannel> wake;
  ~StoreHolderState();  // closes the wake channel
};

// One pass's readings.
struct FactsReadings {
  LinkMeteredOverride preference = LinkMeteredOverride::automatic;
  PowerState power;
  LinkCost cost;
  std::string network_type = "unknown";
};

// The facts a pass measures: the preference over the link's cost, power,
// the network type, the 10 GiB ceiling, background work supported.
store_holder::DeviceFacts facts_from(const FactsReadings& readings, std::optional<std::uint64_t> free_bytes);

// Whether a pass logs its facts line: the first pass, or a change of
// anything but the free bytes.
bool facts_line_due(const std::optional<store_holder::DeviceFacts>& previous, const store_holder::DeviceFacts& now);
std::string facts_line(const store_holder::DeviceFacts& facts);

using FreeBytesFn = std::function<Result<std::uint64_t, int>(const std::filesystem::path&)>;
// The free bytes of `folder`, or of its nearest existing ancestor; a failed
// query logs its warning; absent without a word when no ancestor exists.
std::optional<std::uint64_t> free_bytes_near(const std::filesystem::path& folder, const FreeBytesFn& free_bytes);

// What the holder's start needs of the application; tests fill their own.
struct HolderEnvironment {
  std::function<Result<std::filesystem::path, std::string>()> local_data_dir;
  std::string gateway_base;
  std::function<LinkMeteredOverride()> link_metered_override;
  std::function<PowerState()> power_status;
  std::function<LinkCost()> link_cost;
  std::function<std::string()> network_type;
  FreeBytesFn free_bytes;
  std::function<std::optional<store_holder::SessionTokens>()> session_tokens;
  std::function<void(json::Value)> set_session_extras;
  std::function<Result<std::unique_ptr<store_holder::LoopbackRelay>, std::string>(
      std::shared_ptr<store_holder::StoreRelayTarget>, std::string token)>
      listen;
  Clock* clock = &system_clock();
};

// Start's ten steps; a second call with the state filled does nothing.
void store_holder_start(const HolderEnvironment& env, Slot<store_holder::StoreRelayTarget>& relay_target,
                        Slot<StoreHolderState>& state);
// The boot step, over the application's own environment.
void store_holder_start(App& app);
HolderEnvironment holder_environment(App& app);

// Cancels the op in flight for the purge; the store folder, or none without a holder.
std::optional<std::filesystem::path> store_holder_account_purge(Slot<StoreHolderState>& state);
std::optional<std::filesystem::path> store_holder_account_purge(App& app);

// The exit's holder step: the cancel flag and its line, or nothing without a holder.
void store_holder_exit(Slot<StoreHolderState>& state);

// The pushes the presence worker makes: events accepted after an op, and
// whether a beacon was accepted.
std::size_t flush_after_op(store_holder::Holder& holder, const http::Client& client, store_holder::IntervalGate& gate);
bool presence_beacon(store_holder::Holder& holder, const http::Client& client, store_holder::IntervalGate& gate);

}  // namespace quelvo::app::core
