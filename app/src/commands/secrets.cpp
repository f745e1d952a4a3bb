/*
 * Runs reads, writes and deletes of named entries against a credential store and turns the outcome
 * into a Result with a text error. A page's call passes through its bound handler, which finds the
 * store, then the matching secrets_ function, which refuses reserved names before the store is
 * touched. The store call itself runs inside run_store_task, which also catches exceptions, and a
 * log line naming the entry follows only on success.
 */
#include "commands/secrets.h"

#include <fmt/format.h>

#include <exception>

#include "commands/dispatcher.h"
#include "core/device_identity.h"
#include "lib/app.h"
#include "quelvo/base/log.h"

namespace quelvo::app::commands {
namespace {

namespace ks = platform::keystore;

constexpr std::string_view kTarget = "quelvo_app_ui_lib::commands::secrets";

// The store call as a task: a failure inside it becomes an answer, never an
// exception past the command.
template <class F>
auto run_store_task(F&& f) -> Result<typename std::invoke_result_t<F>::value_type, std::string> {
  // The failure's text is built inside the try as well, so an exception thrown while wording it is
  // also turned into an answer.
  try {
    auto r = f();
    if (!r) return fail(ks::secure_store_message(r.error()));
    // A void result has no value to move out; if constexpr drops the branch that would not compile
    // for the type at hand.
    if constexpr (std::is_void_v<typename std::invoke_result_t<F>::value_type>) {
      return {};
    } else {
      return std::move(*r);
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("secure-store task panicked: {}", e.what()));
  } catch (...) {
    return fail(std::string("secure-store task panicked: unknown failure"));
  }
}

Result<void, std::string> refuse_reserved(std::string_view key, std::string_view label) {
  // Compares the whole name, so "device.id" is refused while "device.id.copy" passes.
  if (key == core::kSeedEntry || key == core::kDeviceIdEntry) {
    return fail(fmt::format("secure-store: keystore operation refused: {}: '{}' is reserved for the device identity",
                            label, key));
  }
  return {};
}

}  // namespace

// Makes no check for reserved names: secrets_set does that before calling here, and native callers
// must keep off those entries themselves.
Result<void, std::string> store_secret(ks::CredentialStore& store, std::string_view name, std::string_view value) {
  QUELVO_TRY_VOID(run_store_task([&] { return ks::keystore_set(store, name, value); }));
  log::info(kTarget, "secrets: stored '{}' in {}", name, store.backend_name());
  return {};
}

Result<void, std::string> secrets_set(ks::CredentialStore& store, std::string_view key, std::string_view value) {
  QUELVO_TRY_VOID(refuse_reserved(key, "set"));
  return store_secret(store, key, value);
}

Result<std::optional<std::string>, std::string> secrets_get(ks::CredentialStore& store, std::string_view key) {
  QUELVO_TRY_VOID(refuse_reserved(key, "get"));
  auto value = QUELVO_TRY(run_store_task([&] { return ks::keystore_get(store, key); }));
  // An absent entry is a successful read with an empty optional, logged as present=false.
  log::debug(kTarget, "secrets: read '{}' from {} (present={})", key, store.backend_name(), value.has_value());
  return value;
}

Result<void, std::string> secrets_delete(ks::CredentialStore& store, std::string_view key) {
  QUELVO_TRY_VOID(refuse_reserved(key, "delete"));
  QUELVO_TRY_VOID(run_store_task([&] { return ks::keystore_delete(store, key); }));
  // Also logged when the entry was already gone, since that delete succeeds too.
  log::info(kTarget, "secrets: deleted '{}'", key);
  return {};
}

}  // namespace quelvo::app::commands

namespace quelvo::app::commands {

namespace {

// The store is placed at assembly, before any page can call.
Result<platform::keystore::CredentialStore*, std::string> managed_store(const CommandContext& c) {
  auto store = c.app ? c.app->credential_store.get() : nullptr;
  if (!store) return fail(std::string("secure-store task panicked: the credential store is not set up"));
  // The local handle ends with this function, so the pointer is good only while the app keeps its
  // store in place.
  return store.get();
}

}  // namespace

void bind_secrets(Dispatcher& d) {
  (void)d.bind("secrets_set", [](const CommandContext& c, const Args& a) -> shell::Answer {
    auto store = managed_store(c);
    if (!store) return shell::answer_error_text(store.error());
    // The first star opens the Result, the second follows the pointer inside it.
    auto r = secrets_set(**store, a.text("key"), a.text("value"));
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
  (void)d.bind("secrets_get", [](const CommandContext& c, const Args& a) -> shell::Answer {
    auto store = managed_store(c);
    if (!store) return shell::answer_error_text(store.error());
    auto r = secrets_get(**store, a.text("key"));
    if (!r) return shell::answer_error_text(r.error());
    return answer_opt_text(*r);
  });
  (void)d.bind("secrets_delete", [](const CommandContext& c, const Args& a) -> shell::Answer {
    auto store = managed_store(c);
    if (!store) return shell::answer_error_text(store.error());
    auto r = secrets_delete(**store, a.text("key"));
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
}

}  // namespace quelvo::app::commands
