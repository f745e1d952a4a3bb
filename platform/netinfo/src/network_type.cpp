/*
 * Tells what kind of link carries the machine's default route. network_type() collects the usable
 * IPv4 and IPv6 default routes from the kernel's tables, asks sysfs for the medium of each route's
 * interface, and lets choose_network_type() pick by lowest metric. Only an unreadable IPv4 table
 * is reported as an error.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quelvo/base/atomic_file.h"
#include "quelvo/platform/netinfo/netinfo.h"

namespace quelvo::platform::netinfo {
namespace fsys = std::filesystem;

namespace {

using ::quelvo::fs::read_word;

// The whole file, or its errno.
std::optional<std::string> slurp(const fsys::path& p, int& error) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close(), which may overwrite errno.
      error = errno;
      ::close(fd);
      return std::nullopt;
    }
    // Only zero means the end; a short read just goes round again.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// An empty answer takes the route out of the choice, while "unknown" still competes and can win.
// The Wi-Fi and cellular marks are looked at before the type number, because a wireless interface
// can also have type 1.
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

}  // namespace

// A tie between different media gives "unknown", and a cheaper route clears an earlier tie: wifi
// at 5, ethernet at 5, then cellular at 4 gives cellular. Routes with the same medium may share
// the lowest metric.
std::string choose_network_type(const std::vector<DefaultRoute>& routes) {
  std::optional<std::uint64_t> best;
  std::string type;
  bool disagree = false;
  for (const DefaultRoute& r : routes) {
    if (r.medium.empty()) continue;
    if (!best || r.metric < *best) {
      best = r.metric;
      type = r.medium;
      disagree = false;
    } else if (r.metric == *best && r.medium != type) {
      disagree = true;
    }
  }
  return !best || disagree ? "unknown" : type;
}

NetworkTypeReading network_type(const NetSources& sources) {
  NetworkTypeReading out;
  std::vector<DefaultRoute> routes;
  int error = 0;
  auto v4 = slurp(sources.proc_net_root / "route", error);
  if (!v4) {
    out.route_error = error;
    return out;
  }
  std::istringstream v4s(*v4);
  std::string line;
  std::getline(v4s, line);  // header
  while (std::getline(v4s, line)) {
    std::istringstream w(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    // Columns after the mask are not needed; a line with fewer than eight fields is skipped.
    if (!(w >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    // RTF_UP set, RTF_REJECT (0x200) not.
    if (dest != "00000000" || mask != "00000000" || (f & 1) == 0 || (f & 0x200) != 0 || iface == "lo") continue;
    routes.push_back(DefaultRoute{iface, std::strtoull(metric.c_str(), nullptr, 10), ""});
  }
  // A missing IPv6 table simply yields no lines, so the IPv4 routes still decide.
  std::ifstream v6(sources.proc_net_root / "ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream w(line);
    std::string dest, plen, src, splen, next, metric, refcnt, use, flags, iface;
    if (!(w >> dest >> plen >> src >> splen >> next >> metric >> refcnt >> use >> flags >> iface)) continue;
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    // The kernel's unreachable defaults are reject routes on lo.
    if (plen != "00" || (f & 1) == 0 || (f & 0x200) != 0 || iface == "lo") continue;
    // The metric is hexadecimal here but decimal in the IPv4 table: "00000064" is 100, and both
    // must be on one scale to be compared.
    routes.push_back(DefaultRoute{iface, std::strtoull(metric.c_str(), nullptr, 16), ""});
  }
  for (DefaultRoute& r : routes) r.medium = medium_of(sources.sys_net_root, r.iface);
  out.type = choose_network_type(routes);
  return out;
}

}  // namespace quelvo::platform::netinfo
