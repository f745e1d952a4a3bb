#pragma once
// A private D-Bus daemon standing in for the system bus: while it lives,
// DBUS_SYSTEM_BUS_ADDRESS names it (the earlier value comes back after), and
// python3-dbusmock's templates (logind, upower, networkmanager,
// power_profiles_daemon...) run on it as the system services.

#include <quelvo/base/result.h>
#include <quelvo/platform/process/process.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quelvo::testing {

class MockSystemBus {
 public:
  // Fails when dbus-daemon is missing or never listens.
  static Result<std::unique_ptr<MockSystemBus>, std::string> start();
  // Whether python3 can import dbusmock.
  static bool dbusmock_available();
  ~MockSystemBus();
  MockSystemBus(const MockSystemBus&) = delete;
  MockSystemBus& operator=(const MockSystemBus&) = delete;

  const std::string& address() const { return address_; }

  // Starts dbusmock's `name` template (with its JSON parameters when given)
  // and waits until `bus_name` has an owner on the bus.
  Result<void, std::string> start_template(const std::string& name, const std::string& bus_name,
                                           const std::optional<std::string>& parameters = std::nullopt);
  // `gdbus call` on this bus: its output, or its error text.
  Result<std::string, std::string> call(const std::string& dest, const std::string& path, const std::string& method,
                                        const std::vector<std::string>& args = {}) const;
  bool has_owner(const std::string& bus_name) const;

 private:
  MockSystemBus() = default;
  std::filesystem::path dir_;
  std::string address_;
  std::optional<std::string> saved_;
  platform::process::Process daemon_;
  std::vector<platform::process::Process> mocks_;
};

}  // namespace quelvo::testing
