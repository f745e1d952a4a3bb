#include "quelvo/platform/keystore/secret_service.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>

namespace quelvo::platform::keystore {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.quelvo.app.Credential";
    // Match on the attributes alone, so an item another client wrote for the
    // same service and account is found too.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const noexcept { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const noexcept { g_list_free_full(l, g_object_unref); }
};

// Locked collections, dismissed prompts and policy refusals are refusals;
// everything else (no bus, no service, I/O) is the platform failing.
StoreFailure classify(GError* raw) {
  ErrorPtr error(raw);
  if (!error) return {StoreFailure::Kind::platform, "unknown error"};
  if (g_dbus_error_is_remote_error(error.get())) g_dbus_error_strip_remote_error(error.get());
  std::string message = error->message ? error->message : "unknown error";
  const bool refused = (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
                       (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) ||
                       (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_PERMISSION_DENIED) ||
                       (error->domain == G_DBUS_ERROR &&
                        (error->code == G_DBUS_ERROR_ACCESS_DENIED || error->code == G_DBUS_ERROR_AUTH_FAILED));
  return {refused ? StoreFailure::Kind::access_denied : StoreFailure::Kind::platform, std::move(message)};
}

// The process-wide service proxy with an open session (libsecret keeps one
// per process and hands out references).
Result<std::unique_ptr<SecretService, GObjectUnref>, StoreFailure> service_proxy() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return fail(classify(error));
  return std::unique_ptr<SecretService, GObjectUnref>(service);
}

std::unique_ptr<GHashTable, HashTableUnref> attributes(const std::string& service, std::string_view name) {
  const std::string account(name);
  return std::unique_ptr<GHashTable, HashTableUnref>(secret_attributes_build(
      credential_schema(), "service", service.c_str(), "account", account.c_str(), static_cast<char*>(nullptr)));
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string service) : service_(std::move(service)) {}

std::string_view SecretServiceStore::backend_name() const { return kSecretServiceName; }

Result<std::optional<std::string>, StoreFailure> SecretServiceStore::read(std::string_view name) {
  auto service = QUELVO_TRY(service_proxy());
  auto attrs = attributes(service_, name);
  GError* error = nullptr;
  // Locked items are listed too: the password lookup shortcut answers "not
  // found" when an unlock prompt is dismissed, which must never pass for absent.
  std::unique_ptr<GList, ItemListFree> items(
      secret_service_search_sync(service.get(), credential_schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &error));
  if (error) return fail(classify(error));
  const guint count = g_list_length(items.get());
  if (count == 0) return std::optional<std::string>();
  if (count > 1) {
    return fail(StoreFailure{StoreFailure::Kind::client, fmt::format("{} matching entries were found", count)});
  }
  auto* item = static_cast<SecretItem*>(items->data);
  if (secret_item_get_locked(item)) {
    GList* unlocked = nullptr;
    GList one{item, nullptr, nullptr};
    secret_service_unlock_sync(service.get(), &one, nullptr, &unlocked, &error);
    const bool opened = unlocked != nullptr;
    g_list_free_full(unlocked, g_object_unref);
    if (error) return fail(classify(error));
    if (!opened) return fail(StoreFailure{StoreFailure::Kind::access_denied, "the item is locked and was not unlocked"});
  }
  if (!secret_item_load_secret_sync(item, nullptr, &error)) return fail(classify(error));
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
  if (!value) return fail(StoreFailure{StoreFailure::Kind::access_denied, "the store returned no secret for the item"});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::string(bytes, length));
}

Result<void, StoreFailure> SecretServiceStore::write(std::string_view name, std::string_view value) {
  auto service = QUELVO_TRY(service_proxy());
  auto attrs = attributes(service_, name);
  const std::string label = fmt::format("{}.{}", name, service_);
  // By length, not as a C string, so the value is stored exactly as given.
  std::unique_ptr<SecretValue, ValueUnref> secret(secret_value_new(value.data(), static_cast<gssize>(value.size()),
                                                                   "text/plain"));
  GError* error = nullptr;
  if (!secret_service_store_sync(service.get(), credential_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), secret.get(), nullptr, &error)) {
    return fail(classify(error));
  }
  return {};
}

Result<void, StoreFailure> SecretServiceStore::erase(std::string_view name) {
  auto service = QUELVO_TRY(service_proxy());
  auto attrs = attributes(service_, name);
  GError* error = nullptr;
  // FALSE without an error means nothing matched: that is success here.
  secret_service_clear_sync(service.get(), credential_schema(), attrs.get(), nullptr, &error);
  if (error) return fail(classify(error));
  return {};
}

}  // namespace quelvo::platform::keystore
