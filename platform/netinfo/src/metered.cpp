#include <gio/gio.h>

#include "quelvo/platform/netinfo/netinfo.h"

namespace quelvo::platform::netinfo {

MeteredReading metered_from_network_manager_value(std::uint32_t value) {
  switch (value) {
    case 1:
    case 3: return MeteredReading{Metered::yes, true, std::nullopt};
    case 2:
    case 4: return MeteredReading{Metered::no, true, std::nullopt};
    default: return MeteredReading{};
  }
}

namespace {

// Nobody owning the name: no NetworkManager, an unknown link, said nowhere.
// (No bus at all never gets as far as the call.)
bool means_absent(const GError* error) {
  return error->domain == G_DBUS_ERROR &&
         (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

MeteredReading network_manager_metered() {
  GError* error = nullptr;
  // A connection of our own each time: the shared singleton would keep a bus
  // that has gone, and a test's private bus would never be seen.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return {};
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) {
    g_clear_error(&error);
    return {};
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.NetworkManager", "Metered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    MeteredReading out;
    if (!means_absent(error)) {
      g_dbus_error_strip_remote_error(error);
      out.failure = MeteredFailure{MeteredFailure::Kind::call, error->message};
    }
    g_clear_error(&error);
    return out;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  g_variant_unref(reply);
  MeteredReading out;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    out = metered_from_network_manager_value(g_variant_get_uint32(inner));
  } else {
    out.failure = MeteredFailure{MeteredFailure::Kind::type,
                                 std::string("expected u, got ") + g_variant_get_type_string(inner)};
  }
  g_variant_unref(inner);
  return out;
}

}  // namespace quelvo::platform::netinfo
