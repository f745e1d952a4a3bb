/*
 * Runs a handler around each suspend while holding a logind delay lock that makes the machine wait
 * for it. start() launches a thread that connects, takes the lock, subscribes to PrepareForSleep
 * and then reports back through a promise, so the caller gets either a working observer or the
 * error. From then on the thread serves its own main loop, where signals lead to the handler and
 * to dropping or retaking the lock. The destructor quits that loop, and the thread itself undoes
 * the subscription, lock and connection on its way out.
 */
#include "quelvo/platform/sleep/logind.h"

#include <quelvo/base/log.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <future>
#include <mutex>
#include <thread>

namespace quelvo::platform::sleep {

namespace {

constexpr const char* kBusName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// Takes ownership of the error and frees it; null is accepted and gives a generic text.
std::string take_error(GError* e) {
  std::string text = e ? e->message : "unknown D-Bus failure";
  if (e) g_error_free(e);
  return text;
}

}  // namespace

struct SleepObserver::State {
  InhibitorInfo info;
  std::function<void(bool)> handler;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  int lock_fd = -1;  // the delay lock; only the observer's thread touches it
  std::thread thread;

  Result<void, std::string> connect() {
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
    if (!address) return fail(take_error(e));
    // A connection of our own: its messages are dispatched on our context.
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(address);
    if (!bus) return fail(take_error(e));
    // Losing the bus must not end the whole process.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return {};
  }

  // Blocks for up to 10 seconds. On failure lock_fd keeps its former value.
  Result<void, std::string> inhibit() {
    GError* e = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, kBusName, kPath, kManager, "Inhibit",
        g_variant_new("(ssss)", "sleep", info.who.c_str(), info.why.c_str(), "delay"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &fds, nullptr, &e);
    if (!reply) return fail(take_error(e));
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // The "h" in the reply is an index into the accompanying descriptor list, not a descriptor
    // itself.
    int fd = fds ? g_unix_fd_list_get(fds, index, &e) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return fail(take_error(e));
    lock_fd = fd;  // g_unix_fd_list_get dups close-on-exec
    return {};
  }

  // Closing the descriptor is what ends the inhibition. Resetting it to -1 makes a second call
  // harmless.
  void release_lock() {
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
  }

  // PrepareForSleep(true) becomes handler(false) followed by the release; PrepareForSleep(false)
  // becomes handler(true) followed by a new lock. The handler must come before the release, or the
  // machine could suspend while it is still working.
  void on_prepare_for_sleep(bool start) {
    // An exception let through would unwind into GLib's C code and skip the release below, holding
    // up the suspend until logind's own limit.
    try {
      handler(!start);
    } catch (const std::exception& ex) {
      log::error(kLogTarget, "sleep observer: the handler failed: {}", ex.what());
    } catch (...) {
      log::error(kLogTarget, "sleep observer: the handler failed");
    }
    if (start) {
      // lock_fd < 0 in the other branch keeps a resume from taking a second lock and losing track
      // of one still held.
      release_lock();  // the suspend may go on
    } else if (lock_fd < 0) {
      if (auto ok = inhibit(); !ok) log::warn(kLogTarget, "sleep observer: no new delay lock after the resume: {}", ok.error());
    }
  }

  static void signal_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer self) {
    // Extracting with "(b)" is valid only for a tuple of exactly that type.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean start = FALSE;
    g_variant_get(params, "(b)", &start);
    static_cast<State*>(self)->on_prepare_for_sleep(start);
  }
};

SleepObserver::SleepObserver(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<SleepObserver>, std::string> SleepObserver::start(InhibitorInfo info,
                                                                         std::function<void(bool)> handler) {
  auto s = std::make_shared<State>();
  s->info = std::move(info);
  s->handler = std::move(handler);
  s->context = g_main_context_new();
  s->loop = g_main_loop_new(s->context, FALSE);
  std::promise<Result<void, std::string>> ready;
  auto ready_future = ready.get_future();
  try {
    // The thread's copy of s keeps the State alive for the raw pointer given to the subscription.
    // The promise can be captured by reference because start() waits for its value.
    s->thread = std::thread([s, &ready] {
      ::pthread_setname_np(::pthread_self(), "sleep-observer");
      // Must precede the subscription, since GDBus delivers signals to the context that was the
      // thread's default when subscribing.
      g_main_context_push_thread_default(s->context);
      Result<void, std::string> up = s->connect();
      if (up) up = s->inhibit();
      if (up)
        s->subscription = g_dbus_connection_signal_subscribe(s->bus, kBusName, kManager, "PrepareForSleep", kPath,
                                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::signal_cb,
                                                             s.get(), nullptr);
      const bool ok = up.has_value();
      ready.set_value(std::move(up));
      if (ok) g_main_loop_run(s->loop);
      // Reached after a failed start too, so each step checks what was actually set up.
      if (s->subscription) g_dbus_connection_signal_unsubscribe(s->bus, s->subscription);
      s->release_lock();
      if (s->bus) {
        g_dbus_connection_close_sync(s->bus, nullptr, nullptr);
        g_object_unref(s->bus);
        s->bus = nullptr;
      }
      g_main_context_pop_thread_default(s->context);
    });
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  auto up = ready_future.get();
  if (!up) {
    // The thread still uses the context while cleaning up, so it has to end before the loop and
    // context are released.
    s->thread.join();
    g_main_loop_unref(s->loop);
    g_main_context_unref(s->context);
    return fail(up.error());
  }
  return std::unique_ptr<SleepObserver>(new SleepObserver(std::move(s)));
}

SleepObserver::~SleepObserver() {
  g_main_loop_quit(state_->loop);
  // Dropped from inside its own handler: the thread ends by itself.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself. Its own reference to the State carries it through the remaining
    // cleanup.
    state_->thread.detach();
    return;
  }
  if (state_->thread.joinable()) state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

}  // namespace quelvo::platform::sleep
