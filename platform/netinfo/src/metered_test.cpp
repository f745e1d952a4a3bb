#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <quelvo/platform/process/spawn.h>

#include "quelvo/platform/netinfo/netinfo.h"

namespace quelvo::platform::netinfo {
namespace {
namespace fsys = std::filesystem;
namespace proc = platform::process;

TEST(Metered, NetworkManagerValues) {
  struct Case {
    std::uint32_t value;
    Metered metered;
    bool measured;
  } cases[] = {{0, Metered::unknown, false}, {1, Metered::yes, true}, {2, Metered::no, true},
               {3, Metered::yes, true},      {4, Metered::no, true},   {5, Metered::unknown, false}};
  for (const auto& c : cases) {
    MeteredReading r = metered_from_network_manager_value(c.value);
    EXPECT_EQ(r.metered, c.metered) << c.value;
    EXPECT_EQ(r.measured, c.measured) << c.value;
    EXPECT_FALSE(r.failure);
  }
}

// A private system bus with python-dbusmock's NetworkManager on it.
class MockSystemBus : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "nm-bus-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    address_ = "unix:path=" + (dir_ / "bus").string();
    fsys::path conf = dir_ / "bus.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    std::fprintf(f,
                 "<busconfig><type>system</type><listen>%s</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                 address_.c_str());
    std::fclose(f);
    proc::SpawnRequest req;
    req.exe = "/usr/bin/dbus-daemon";
    req.argv = {"dbus-daemon", "--nofork", "--config-file=" + conf.string()};
    req.env = proc::current_environment();
    auto daemon = proc::spawn(req);
    ASSERT_TRUE(daemon) << daemon.error().call;
    daemon_ = std::move(*daemon);
    saved_ = std::getenv("DBUS_SYSTEM_BUS_ADDRESS") ? std::optional<std::string>(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
                                                      : std::nullopt;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    for (int i = 0; i < 500 && !fsys::exists(dir_ / "bus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fsys::exists(dir_ / "bus"));
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(bus_, nullptr) << error->message;
  }
  void TearDown() override {
    if (bus_ != nullptr) g_object_unref(bus_);
    mock_ = {};
    daemon_ = {};
    if (saved_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    fsys::remove_all(dir_);
  }

  void start_network_manager() {
    std::vector<std::string> env = proc::current_environment();
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address_);
    proc::SpawnRequest req;
    req.exe = "/usr/bin/python3";
    req.argv = {"python3", "-m", "dbusmock", "--template", "networkmanager"};
    req.env = env;
    auto mock = proc::spawn(req);
    ASSERT_TRUE(mock) << mock.error().call;
    mock_ = std::move(*mock);
    for (int i = 0; i < 1000 && !has_owner("org.freedesktop.NetworkManager"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(has_owner("org.freedesktop.NetworkManager"));
  }

  bool has_owner(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
  }

  void add_metered(GVariant* value) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Mock",
        "AddProperty", g_variant_new("(ssv)", "org.freedesktop.NetworkManager", "Metered", value), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(r, nullptr) << error->message;
    g_variant_unref(r);
  }

  void set_metered(std::uint32_t value) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties",
        "Set",
        g_variant_new("(ssv)", "org.freedesktop.NetworkManager", "Metered", g_variant_new_uint32(value)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(r, nullptr) << error->message;
    g_variant_unref(r);
  }

  fsys::path dir_;
  std::string address_;
  std::optional<std::string> saved_;
  proc::Process daemon_, mock_;
  GDBusConnection* bus_ = nullptr;
};

TEST_F(MockSystemBus, NoNetworkManagerIsSilentlyUnknown) {
  MeteredReading r = network_manager_metered();
  EXPECT_EQ(r.metered, Metered::unknown);
  EXPECT_FALSE(r.measured);
  EXPECT_FALSE(r.failure);
}

TEST_F(MockSystemBus, MeteredValuesFromNetworkManager) {
  ASSERT_NO_FATAL_FAILURE(start_network_manager());
  // The template has no Metered: reading it fails, and says why.
  MeteredReading missing = network_manager_metered();
  EXPECT_EQ(missing.metered, Metered::unknown);
  ASSERT_TRUE(missing.failure);
  EXPECT_EQ(missing.failure->kind, MeteredFailure::Kind::call);
  EXPECT_FALSE(missing.failure->text.empty());

  ASSERT_NO_FATAL_FAILURE(add_metered(g_variant_new_uint32(0)));
  struct Case {
    std::uint32_t value;
    Metered metered;
    bool measured;
  } cases[] = {{0, Metered::unknown, false}, {1, Metered::yes, true}, {2, Metered::no, true},
               {3, Metered::yes, true},      {4, Metered::no, true}};
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(set_metered(c.value));
    MeteredReading r = network_manager_metered();
    EXPECT_EQ(r.metered, c.metered) << c.value;
    EXPECT_EQ(r.measured, c.measured) << c.value;
    EXPECT_FALSE(r.failure) << c.value;
  }
}

TEST_F(MockSystemBus, MeteredOfTheWrongTypeTellsWhy) {
  ASSERT_NO_FATAL_FAILURE(start_network_manager());
  ASSERT_NO_FATAL_FAILURE(add_metered(g_variant_new_string("yes")));
  MeteredReading r = network_manager_metered();
  EXPECT_EQ(r.metered, Metered::unknown);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, MeteredFailure::Kind::type);
  EXPECT_EQ(r.failure->text, "expected u, got s");
}

}  // namespace
}  // namespace quelvo::platform::netinfo
