#pragma once
// What the holder is configured with, what it knows of the device, and where
// its log lines go.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/clock.h"

namespace quelvo::store_holder {

enum class LinkMetered { yes, no, unknown };
enum class LinkMeteredSource { measured, user, unknown };
// "true", "false", "unknown" and "measured", "user", "unknown".
std::string_view link_metered_text(LinkMetered m);
std::string_view link_metered_source_text(LinkMeteredSource s);

struct DeviceFacts {
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> max_storage_bytes;
  std::string network_type = "unknown";
  bool on_battery = false;
  bool battery_low = false;
  bool background_execution_supported = false;
  LinkMetered link_metered = LinkMetered::unknown;
  LinkMeteredSource link_metered_source = LinkMeteredSource::unknown;
  friend bool operator==(const DeviceFacts&, const DeviceFacts&) = default;
};

// The holder's log lines; the application supplies its own sink.
class HolderLogSink {
 public:
  virtual ~HolderLogSink() = default;
  virtual std::string_view name() const = 0;
  virtual void note(std::string_view text, bool warn) {
    if (warn) {
      this->warn(text);
    } else {
      info(text);
    }
  }
  virtual void info(std::string_view text) = 0;
  virtual void warn(std::string_view text) = 0;
};

// Drops every line.
class Silent final : public HolderLogSink {
 public:
  std::string_view name() const override { return "Silent"; }
  void info(std::string_view) override {}
  void warn(std::string_view) override {}
};

struct SessionTokens {
  std::string bearer;
  std::string worker_id;
};

struct Config {
  DeviceFacts facts;
  std::filesystem::path root;
  std::optional<std::string> gateway_base;
  std::optional<std::vector<std::string>> allowed_gateways;
  std::chrono::seconds initial_backoff{2};
  std::chrono::seconds max_backoff{60};
  std::uint32_t max_attempts = 8;
  std::chrono::seconds connect_timeout{20};
  std::chrono::seconds read_timeout{60};
  std::shared_ptr<HolderLogSink> log = std::make_shared<Silent>();
  std::function<std::optional<SessionTokens>()> session_tokens;  // empty: none
  // Wall time for event stamps, monotonic time for deadlines; not owned.
  Clock* clock = &system_clock();
};

Config store_holder_config_new(const std::filesystem::path& root);

}  // namespace quelvo::store_holder
