/*
 * Lets one process hold a D-Bus name as the running instance, while a later one hands over its
 * arguments and working folder and learns that it came second. claim connects, exports an object
 * with the Handover method and then requests the name; the bus's reply decides between the two
 * roles. The object is exported before the name is requested, so that whoever finds the name taken
 * also finds the method there. Incoming calls arrive through the GLib main context of the thread
 * that called claim, so the callback runs only while that context is being iterated.
 */
#include "quelvo/shell/single_instance.h"

#include <gio/gio.h>

namespace quelvo::shell {

namespace {

constexpr const char* kPath = "/com/quelvo/app/SingleInstance";
constexpr const char* kInterface = "com.quelvo.app.SingleInstance";
constexpr const char* kXml =
    "<node><interface name='com.quelvo.app.SingleInstance'>"
    "<method name='Handover'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

// Copies the message before the error is freed. Clearing also sets the pointer to null, which GLib
// requires before the same variable goes into another call.
std::string take_error(GError*& err, const char* fallback) {
  std::string text = err ? err->message : fallback;
  g_clear_error(&err);
  return text;
}

}  // namespace

struct SingleInstance::Impl {
  GDBusConnection* bus = nullptr;
  guint registration = 0;
  std::string name;
  bool owned = false;
  Callback callback;
};

SingleInstance::SingleInstance(Role role, std::unique_ptr<Impl> impl) : role_(role), impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  // The name goes first, while the object is still exported. The connection goes last, because
  // both earlier steps use it.
  release();
  if (impl_->registration) g_dbus_connection_unregister_object(impl_->bus, impl_->registration);
  if (impl_->bus) g_object_unref(impl_->bus);
}

void SingleInstance::release() {
  if (!impl_->owned) return;
  // Cleared before the call, so a second release, such as the destructor's after an explicit one,
  // returns at once. A failed ReleaseName is dropped, and the wait for it ends after two seconds.
  impl_->owned = false;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", impl_->name.c_str()),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (r) g_variant_unref(r);
  g_clear_error(&err);
  g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
}

Result<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(const std::string& bus_name, Callback callback,
                                                                          const std::vector<std::string>& args,
                                                                          const std::string& cwd,
                                                                          const std::string& bus_address) {
  auto impl = std::make_unique<Impl>();
  impl->name = bus_name;
  impl->callback = std::move(callback);
  GError* err = nullptr;
  if (bus_address.empty()) {
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  } else {
    // A connection opened by address is not greeted as a bus by default. The message bus flag
    // makes GLib send the Hello call, without which the bus would not accept the name request
    // below.
    impl->bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
  }
  if (!impl->bus) return fail("single instance: no session bus: " + take_error(err, "unknown"));

  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(method, "Handover") != 0) {
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
          return;
        }
        GVariantIter* iter = nullptr;
        const gchar* dir = nullptr;
        // The iterator is newly allocated and must be freed, while "&s" only borrows its text from
        // params. The strings are therefore copied before the reply, which gives up the invocation
        // that keeps params alive.
        g_variant_get(params, "(as&s)", &iter, &dir);
        std::vector<std::string> list;
        const gchar* a = nullptr;
        while (g_variant_iter_next(iter, "&s", &a)) list.emplace_back(a);
        g_variant_iter_free(iter);
        std::string folder = dir ? dir : "";
        // Replies before running the callback, so that slow work there does not use up the ten
        // seconds the other process waits.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (self->callback) self->callback(list, folder);
      },
      nullptr, nullptr, {}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, &err);
  if (!info) return fail("single instance: " + take_error(err, "bad interface"));
  // The raw Impl pointer stays good when the unique_ptr later moves into the SingleInstance, since
  // the object itself stays at its heap address.
  impl->registration =
      g_dbus_connection_register_object(impl->bus, kPath, info->interfaces[0], &vtable, impl.get(), nullptr, &err);
  g_dbus_node_info_unref(info);
  if (!impl->registration) return fail("single instance: " + take_error(err, "object not registered"));

  // DO_NOT_QUEUE: 1 primary owner, 3 already owned.
  GVariant* reply = g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", bus_name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!reply) return fail("single instance: " + take_error(err, "RequestName failed"));
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  // Reply 4 means that this connection already owns the name, which counts as being first. The
  // request's flag rules out being queued, so past this point another connection is the owner.
  if (code == 1 || code == 4) {
    impl->owned = true;
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::first, std::move(impl)));
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& a : args) g_variant_builder_add(&b, "s", a.c_str());
  // "(ass)" reads as a list of strings followed by one string, matching args and cwd in kXml.
  // Building the tuple also uses up the builder, so it needs no clearing.
  GVariant* done = g_dbus_connection_call_sync(impl->bus, bus_name.c_str(), kPath, kInterface, "Handover",
                                               g_variant_new("(ass)", &b, cwd.c_str()), nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!done) return fail("single instance: the running instance did not take the hand-over: " + take_error(err, "no answer"));
  g_variant_unref(done);
  return std::unique_ptr<SingleInstance>(new SingleInstance(Role::handed_over, std::move(impl)));
}

}  // namespace quelvo::shell
