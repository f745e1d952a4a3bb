/*
 * Asks the desktop's file manager over the session bus to show a file or open a folder. Both entry
 * points turn the path into a file URI and make one blocking call, which waits at most 5000
 * milliseconds. Revealing a file passes a failure on to the caller, while opening a folder then
 * tries the default launcher with the same address.
 */
#include <gio/gio.h>

#include "quelvo/shell/plugins.h"

namespace quelvo::shell {

namespace {

// FileManager1's method with one file:// address; the error text on failure.
Result<void, std::string> file_manager_call(const char* method, const std::filesystem::path& path) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string text = err ? err->message : "no session bus";
    g_clear_error(&err);
    return fail(std::move(text));
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(bus);
    return fail("not an absolute path: " + path.string());
  }
  const gchar* uris[] = {uri, nullptr};
  // The format takes a null-terminated string array and one plain string. The call consumes the
  // floating variant, so only the URI and the bus are released afterwards.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", method,
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    std::string text = err ? err->message : "the file manager did not answer";
    g_clear_error(&err);
    return fail(std::move(text));
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace

Result<void, std::string> reveal_in_file_manager(const std::filesystem::path& file) {
  return file_manager_call("ShowItems", file);
}

Result<void, std::string> open_folder_in_file_manager(const std::filesystem::path& dir) {
  if (file_manager_call("ShowFolders", dir)) return {};
  gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, nullptr);
  if (!uri) return fail("not an absolute path: " + dir.string());
  std::string address(uri);
  g_free(uri);
  return default_launcher()(address);
}

}  // namespace quelvo::shell
