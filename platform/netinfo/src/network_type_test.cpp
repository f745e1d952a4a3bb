/*
 * Runs network_type() over small made-up proc and sys folders, and choose_network_type() over
 * route lists written by hand. Each table case builds a fresh Tree, writes route lines with v4()
 * and v6(), adds the same six interfaces, and compares the medium found. A last test reads the
 * real kernel tables, and only when its environment variable is set.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "quelvo/platform/netinfo/netinfo.h"

namespace quelvo::platform::netinfo {
namespace {
namespace fsys = std::filesystem;

// Owns one temporary folder for the life of a test and removes it with everything inside. A copy
// would remove the same folder twice, so pass it by reference.
struct Tree {
  fsys::path root;
  Tree() {
    // mkdtemp() writes the final name over the X's, so it needs a modifiable string that it can
    // edit in place.
    std::string t = (fsys::temp_directory_path() / "netinfo-XXXXXX").string();
    root = ::mkdtemp(t.data());
  }
  ~Tree() { fsys::remove_all(root); }
  void write(const fsys::path& rel, const std::string& text) const {
    fsys::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  // "wwan" is told through the uevent text, while "wireless" and "phy80211" become folders, since
  // that is where medium_of() looks for each. With no extra, the operstate and type files alone
  // decide.
  void iface(const char* name, const char* type, const char* oper, const std::string& extra = "") const {
    write(fsys::path("sys") / name / "type", std::string(type) + "\n");
    write(fsys::path("sys") / name / "operstate", std::string(oper) + "\n");
    write(fsys::path("sys") / name / "uevent", extra == "wwan" ? "DEVTYPE=wwan\n" : "INTERFACE=x\n");
    if (extra == "wireless" || extra == "phy80211") fsys::create_directories(root / "sys" / name / extra);
  }
  NetSources sources() const { return NetSources{root / "proc", root / "sys"}; }
};

// The reader drops the first line unseen, so a table without this header would lose its first
// route.
const std::string kV4Header = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
// The mask is fixed at zero, so the destination alone makes a route a default one or not. The
// metric is written in decimal and the flags in hexadecimal; "0003" has the up bit set and the
// reject bit clear.
std::string v4(const char* iface, const char* dest, int metric, const char* flags = "0003") {
  return std::string(iface) + "\t" + dest + "\t0101A8C0\t" + flags + "\t0\t0\t" + std::to_string(metric) +
         "\t00000000\t0\t0\t0\n";
}
// The metric is given as hexadecimal text, as the reader expects: "00000064" stands for 100. A
// prefix length of "00" makes it a default route.
std::string v6(const char* iface, const char* plen, const char* metric_hex, const char* flags = "00000003") {
  return std::string("00000000000000000000000000000000 ") + plen +
         " 00000000000000000000000000000000 00 fe800000000000000000000000000001 " + metric_hex +
         " 00000001 00000000 " + flags + " " + iface + "\n";
}

TEST(NetworkType, DefaultRouteTable) {
  struct Case {
    const char* why;
    std::string v4_routes;
    std::string v6_routes;
    const char* expected;
  } cases[] = {
      {"no default route", kV4Header + v4("eth0", "0001A8C0", 100), "", "unknown"},
      {"ethernet", kV4Header + v4("eth0", "00000000", 100), "", "ethernet"},
      {"cheapest wins", kV4Header + v4("eth0", "00000000", 600) + v4("wlan0", "00000000", 100), "", "wifi"},
      {"cheaper wired wins", kV4Header + v4("eth0", "00000000", 50) + v4("wlan0", "00000000", 100), "", "ethernet"},
      {"wifi and wired at equal metric", kV4Header + v4("eth0", "00000000", 100) + v4("wlan0", "00000000", 100), "",
       "unknown"},
      {"interface not up is ignored", kV4Header + v4("down0", "00000000", 1) + v4("wwan0", "00000000", 700), "",
       "cellular"},
      {"route not up is ignored", kV4Header + v4("wlan0", "00000000", 1, "0002") + v4("eth0", "00000000", 9), "",
       "ethernet"},
      {"reject route is ignored", kV4Header + v4("wlan0", "00000000", 1, "0201") + v4("eth0", "00000000", 9), "",
       "ethernet"},
      {"lo is ignored", kV4Header + v4("lo", "00000000", 1), "", "unknown"},
      {"phy80211 counts as wifi", kV4Header + v4("wlp1", "00000000", 1), "", "wifi"},
      {"other link type", kV4Header + v4("tun0", "00000000", 1), "", "unknown"},
      {"ipv6 default counts", kV4Header, v6("eth0", "00", "00000064"), "ethernet"},
      {"ipv6 cheaper than ipv4", kV4Header + v4("wlan0", "00000000", 600), v6("eth0", "00", "00000064"), "ethernet"},
      {"ipv6 non-default and reject ignored", kV4Header,
       v6("eth0", "40", "00000001") + v6("wlan0", "00", "00000001", "00200200"), "unknown"},
  };
  for (const auto& c : cases) {
    Tree t;
    t.write("proc/route", c.v4_routes);
    // Cases without IPv6 routes leave the file out altogether, which must not count as an error.
    if (!c.v6_routes.empty()) t.write("proc/ipv6_route", c.v6_routes);
    t.iface("eth0", "1", "up");
    t.iface("wlan0", "1", "up", "wireless");
    t.iface("wlp1", "1", "up", "phy80211");
    // This type number alone would give "unknown", as it does for tun0; the uevent line is what
    // makes it cellular.
    t.iface("wwan0", "65534", "up", "wwan");
    t.iface("down0", "1", "down");
    t.iface("tun0", "65534", "up");
    NetworkTypeReading r = network_type(t.sources());
    EXPECT_EQ(r.type, c.expected) << c.why;
    EXPECT_FALSE(r.route_error) << c.why;
  }
}

// The tree is empty, so opening proc/route fails with ENOENT.
TEST(NetworkType, UnreadableRouteTableTellsItsErrno) {
  Tree t;
  NetworkTypeReading r = network_type(t.sources());
  EXPECT_EQ(r.type, "unknown");
  ASSERT_TRUE(r.route_error);
  EXPECT_EQ(*r.route_error, ENOENT);
}

TEST(NetworkType, ChoiceOverRoutes) {
  using R = std::vector<DefaultRoute>;
  EXPECT_EQ(choose_network_type(R{}), "unknown");
  EXPECT_EQ(choose_network_type(R{{"a", 5, "wifi"}, {"b", 5, "wifi"}}), "wifi");
  // The route at metric 1 has no medium and is passed over, which leaves the tie at 5 between two
  // different media.
  EXPECT_EQ(choose_network_type(R{{"a", 5, "wifi"}, {"b", 5, "ethernet"}, {"c", 1, ""}}), "unknown");
  // The tie at 5 is met first and must be forgotten once the route at 4 turns up.
  EXPECT_EQ(choose_network_type(R{{"a", 5, "wifi"}, {"b", 5, "ethernet"}, {"c", 4, "cellular"}}), "cellular");
}

// The kernel's own tables, in a network namespace the test's wrapper set up
// (sysfs mounted afresh inside); QUELVO_NETNS_EXPECT holds the answer.
TEST(NetworkType, RealKernelInNamespace) {
  const char* expected = std::getenv("QUELVO_NETNS_EXPECT");
  if (expected == nullptr) GTEST_SKIP() << "runs inside the namespace wrapper only";
  // Called without sources, so it reads its default places instead of a made-up tree.
  NetworkTypeReading r = network_type();
  EXPECT_FALSE(r.route_error);
  EXPECT_EQ(r.type, expected);
}

}  // namespace
}  // namespace quelvo::platform::netinfo
