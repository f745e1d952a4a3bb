#pragma once
// What the machine knows about its network: the medium behind the cheapest
// default route, and whether NetworkManager counts the link as metered.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelvo::platform::netinfo {

struct NetSources {
  std::filesystem::path proc_net_root = "/proc/net";      // route, ipv6_route
  std::filesystem::path sys_net_root = "/sys/class/net";  // one folder per interface
};

struct DefaultRoute {
  std::string iface;
  std::uint64_t metric = 0;
  // "wifi", "cellular", "ethernet" or "unknown"; empty when the interface is
  // not up (such a route carries nothing and is passed over).
  std::string medium;
};

// The type of the cheapest default routes when their media agree, else
// "unknown" (also with no usable route).
std::string choose_network_type(const std::vector<DefaultRoute>& routes);

struct NetworkTypeReading {
  std::string type = "unknown";
  // The errno when /proc/net/route could not be read. A missing ipv6_route
  // (IPv6 off) is not a failure.
  std::optional<int> route_error;
};

// "wifi", "cellular", "ethernet" or "unknown".
NetworkTypeReading network_type(const NetSources& sources = {});

enum class Metered { yes, no, unknown };

struct MeteredFailure {
  enum class Kind { call, type } kind = Kind::call;
  std::string text;  // the D-Bus error, or what the property held instead
};

struct MeteredReading {
  Metered metered = Metered::unknown;
  bool measured = false;  // the system judged it (its guesses included)
  // Why the property could not be read. None also when there is no system
  // bus or no NetworkManager on it: that is an unknown link, not a fault.
  std::optional<MeteredFailure> failure;
};

// NMMetered: 1 yes and 3 guess-yes metered, 2 no and 4 guess-no unmetered,
// 0 and anything else unknown.
MeteredReading metered_from_network_manager_value(std::uint32_t value);

// NetworkManager's Metered property, on the system bus without auto-start,
// within 2 s.
MeteredReading network_manager_metered();

}  // namespace quelvo::platform::netinfo
