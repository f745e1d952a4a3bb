/*
 * Checks how a NetworkManager metered value becomes a MeteredReading, first as a plain table from
 * number to answer, then over D-Bus. The bus tests share a fixture that starts a mock system bus
 * and opens a client connection of its own to it. Through that connection a test plants a Metered
 * property on the mock, and network_manager_metered() must then report what was planted. The order
 * matters: the mock service is started first, the property added next, and only then changed.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <quelvo/testing/mock_system_bus.h>

#include "quelvo/platform/netinfo/netinfo.h"

namespace quelvo::platform::netinfo {
namespace {

// 3 and 4 must read just like 1 and 2. Both 0 and 5 end as unknown with measured false, and a
// number outside 0 to 4 is still no failure.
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
    auto b = quelvo::testing::MockSystemBus::start();
    ASSERT_TRUE(b) << b.error();
    system_ = std::move(*b);
    GError* error = nullptr;
    // The message-bus flag makes GDBus say Hello once it has authenticated. Without that the
    // connection gets no unique name, and the bus would not route its calls.
    bus_ = g_dbus_connection_new_for_address_sync(
        system_->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(bus_, nullptr) << error->message;
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, so the connection may still be null. It is
    // released before the bus it talks to goes away.
    if (bus_ != nullptr) g_object_unref(bus_);
    system_.reset();
  }

  void start_network_manager() {
    auto up = system_->start_template("networkmanager", "org.freedesktop.NetworkManager");
    ASSERT_TRUE(up) << up.error();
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

  // A fresh, floating variant is taken over by the (ssv) tuple, so the caller must not unref it.
  // Its type becomes the planted property's type, which lets a test put a string where a number is
  // expected.
  void add_metered(GVariant* value) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Mock",
        "AddProperty", g_variant_new("(ssv)", "org.freedesktop.NetworkManager", "Metered", value), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(r, nullptr) << error->message;
    g_variant_unref(r);
  }

  // Needs add_metered() to have run first. A failed ASSERT returns from this helper alone, so
  // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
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

  std::unique_ptr<quelvo::testing::MockSystemBus> system_;
  GDBusConnection* bus_ = nullptr;
};

// No service is started on the bus here. An absent NetworkManager is an ordinary answer without a
// failure, unlike one that is there but lacks the property.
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
    // The value changes under a running service, so an answer kept from an earlier round would
    // show: going from 1 to 2 must turn yes into no.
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
  // The text names D-Bus signatures: u for the uint32 wanted, s for the string planted above.
  EXPECT_EQ(r.failure->text, "expected u, got s");
}

}  // namespace
}  // namespace quelvo::platform::netinfo
