#include "quelvo/store_holder/device_facts.h"

#include <gio/gio.h>
#include <sys/statvfs.h>

#include <cerrno>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quelvo::store_holder {
namespace fsys = std::filesystem;

namespace {

std::optional<std::string> read_word(const fsys::path& p) {
  std::ifstream in(p);
  std::string s;
  if (!(in >> s)) return std::nullopt;
  return s;
}

std::string medium_of(const fsys::path& sys_net, const std::string& iface) {
  const fsys::path dir = sys_net / iface;
  if (read_word(dir / "operstate").value_or("") != "up") return "";  // not carrying traffic
  std::error_code ec;
  if (fsys::exists(dir / "wireless", ec) || fsys::exists(dir / "phy80211", ec)) return "wifi";
  std::ifstream uevent(dir / "uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wwan") return "cellular";
  }
  return read_word(dir / "type").value_or("") == "1" ? "ethernet" : "unknown";
}

struct Route {
  std::string iface;
  std::uint64_t metric;
};

std::vector<Route> default_routes(const fsys::path& proc_net) {
  std::vector<Route> out;
  std::ifstream v4(proc_net / "route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream w(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(w >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    if (dest != "00000000" || mask != "00000000" || (f & 1) == 0 || iface == "lo") continue;
    out.push_back(Route{iface, std::strtoull(metric.c_str(), nullptr, 10)});
  }
  std::ifstream v6(proc_net / "ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream w(line);
    std::string dest, plen, src, splen, next, metric, refcnt, use, flags, iface;
    if (!(w >> dest >> plen >> src >> splen >> next >> metric >> refcnt >> use >> flags >> iface)) continue;
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    // RTF_UP set, RTF_REJECT (0x200) not: the kernel's unreachable defaults sit on lo anyway.
    if (plen != "00" || (f & 1) == 0 || (f & 0x200) != 0 || iface == "lo") continue;
    out.push_back(Route{iface, std::strtoull(metric.c_str(), nullptr, 16)});
  }
  return out;
}

}  // namespace

std::string network_type(const fsys::path& proc_net_root, const fsys::path& sys_net_root) {
  std::optional<std::uint64_t> best;
  std::string type;
  bool disagree = false;
  for (const Route& r : default_routes(proc_net_root)) {
    std::string medium = medium_of(sys_net_root, r.iface);
    if (medium.empty()) continue;
    if (!best || r.metric < *best) {
      best = r.metric;
      type = medium;
      disagree = false;
    } else if (r.metric == *best && medium != type) {
      disagree = true;
    }
  }
  return !best || disagree ? "unknown" : type;
}

Result<std::uint64_t, int> free_bytes_of(const fsys::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return fail(errno);
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

PowerState read_power_supply(const fsys::path& root) {
  PowerState out;
  bool has_battery = false, has_line = false, line_online = false, discharging = false;
  std::error_code ec;
  fsys::directory_iterator it(root, ec);
  if (ec) return out;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fsys::path dir = it->path();
    auto type = read_word(dir / "type").value_or("");
    if (type == "Battery") {
      // Mice and headsets report batteries too; only the system's count.
      if (read_word(dir / "scope").value_or("System") == "Device") continue;
      has_battery = true;
      discharging = discharging || read_word(dir / "status").value_or("") == "Discharging";
      auto level = read_word(dir / "capacity_level").value_or("");
      if (level == "Critical") out.battery_low = true;
      if (auto cap = read_word(dir / "capacity")) {
        try {
          if (std::stoi(*cap) <= 20) out.battery_low = true;
        } catch (...) {
        }
      }
    } else if (type == "Mains" || type.starts_with("USB")) {
      has_line = true;
      line_online = line_online || read_word(dir / "online").value_or("0") == "1";
    }
  }
  out.on_battery = has_battery && (has_line ? !line_online : discharging);
  return out;
}

std::pair<LinkMetered, LinkMeteredSource> network_manager_metered() {
  const std::pair unknown{LinkMetered::unknown, LinkMeteredSource::unknown};
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return unknown;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.NetworkManager", "Metered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return unknown;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  g_variant_unref(reply);
  std::pair result = unknown;
  if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    // NMMetered: 1 yes, 2 no, 3 guess yes, 4 guess no, 0 unknown.
    switch (g_variant_get_uint32(inner)) {
      case 1:
      case 3: result = {LinkMetered::yes, LinkMeteredSource::measured}; break;
      case 2:
      case 4: result = {LinkMetered::no, LinkMeteredSource::measured}; break;
      default: break;
    }
  }
  if (inner != nullptr) g_variant_unref(inner);
  return result;
}

DeviceFacts gather_device_facts(const fsys::path& store_root, const FactsSources& sources) {
  DeviceFacts f;
  if (auto free = free_bytes_of(store_root)) f.free_bytes = *free;
  f.max_storage_bytes = kDeviceStorageCeiling;
  PowerState power = read_power_supply(sources.power_supply_root);
  f.on_battery = power.on_battery;
  f.battery_low = power.battery_low;
  f.background_execution_supported = true;
  f.network_type = network_type(sources.proc_net_root, sources.sys_net_root);
  if (sources.ask_network_manager) {
    auto [metered, source] = network_manager_metered();
    f.link_metered = metered;
    f.link_metered_source = source;
  }
  return f;
}

}  // namespace quelvo::store_holder
