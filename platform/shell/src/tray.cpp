/*
 * Shows a tray icon whose menu of items, nested at most one level deep, reports clicks by item id
 * to a single handler. The state sits in a shared Impl that click closures and posted tasks
 * reference weakly, so work arriving after the Tray is gone does nothing. Setters change the
 * stored entries at once under mu_ and post the matching widget change to the shell, so readers
 * see the new value before the screen does. Building the menu touches GTK directly, so create
 * belongs on the main thread.
 */
#include "quelvo/shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>

#include "quelvo/shell/shell.h"

namespace quelvo::shell {

struct Tray::Impl {
  Shell* shell = nullptr;
  ItemHandler on_item;  // guarded by mu_
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> widgets;  // main thread only
  mutable std::mutex mu_;
  std::vector<TrayEntry> entries;  // guarded by mu_

  // Call with mu_ held and drop the pointer before unlocking, since it points into entries. An
  // entry is tested before its children, and the first match wins.
  TrayItem* find(const std::string& id) {
    for (auto& e : entries) {
      if (e.item.id == id) return &e.item;
      for (auto& c : e.children)
        if (c.id == id) return &c;
    }
    return nullptr;
  }
};

namespace {

struct Activation {
  std::weak_ptr<Tray::Impl> impl;
  std::string id;
};

GtkWidget* make_item(const std::shared_ptr<Tray::Impl>& impl, const TrayItem& item) {
  GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
  gtk_widget_set_sensitive(w, item.enabled);
  // The closure's destroy notify below deletes this, so it lives as long as the signal connection.
  auto* act = new Activation{impl, item.id};
  g_signal_connect_data(
      w, "activate",
      G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* a = static_cast<Activation*>(data);
        auto owner = a->impl.lock();
        if (!owner) return;
        Tray::ItemHandler handler;
        {
          std::lock_guard lock(owner->mu_);
          // Copied out so the handler runs without mu_; it may then call set_label or menu(),
          // which would otherwise deadlock on this non-recursive mutex.
          handler = owner->on_item;
        }
        if (handler) handler(a->id);
      }),
      act, [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
  // Ids need to be unique across both levels, because a later item with the same id takes over
  // this slot.
  impl->widgets[item.id] = w;
  return w;
}

}  // namespace

// Asks the session bus whether the watcher name has an owner. No bus, a failed call or no answer
// within 2 seconds all count as absent.
bool status_notifier_host_present() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  bool present = false;
  if (reply) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned;
    g_variant_unref(reply);
  }
  g_clear_error(&err);
  g_object_unref(bus);
  return present;
}

Tray::Tray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() {
  // Clicks after this reach nobody; the widgets stay with the toolkit.
  std::lock_guard lock(impl_->mu_);
  // A posted task may briefly keep the Impl alive past this point, so the weak pointers alone
  // would not silence it.
  impl_->on_item = nullptr;
}

Result<std::unique_ptr<Tray>, std::string> Tray::create(Shell& shell, const std::string& app_id,
                                                        const std::optional<std::filesystem::path>& icon,
                                                        std::vector<TrayEntry> menu, ItemHandler on_item) {
  auto impl = std::make_shared<Impl>();
  impl->shell = &shell;
  impl->on_item = std::move(on_item);
  impl->entries = std::move(menu);
  Impl* raw = impl.get();
  const auto& shared = impl;
  GtkWidget* m = gtk_menu_new();
  if (!m) return fail(std::string("the tray menu could not be created"));
  for (const auto& e : raw->entries) {
    GtkWidget* w = make_item(shared, e.item);
    if (!e.children.empty()) {
      GtkWidget* sub = gtk_menu_new();
      for (const auto& c : e.children) gtk_menu_shell_append(GTK_MENU_SHELL(sub), make_item(shared, c));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
  }
  gtk_widget_show_all(m);
  // A new menu has a floating reference; sinking it gives the Impl a reference of its own.
  raw->menu = GTK_WIDGET(g_object_ref_sink(m));
  // Without an icon path the app id serves as the icon name.
  const std::string icon_name = icon ? icon->string() : app_id;
  raw->indicator = app_indicator_new(app_id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!raw->indicator) return fail(std::string("the tray icon could not be created"));
  app_indicator_set_status(raw->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(raw->indicator, GTK_MENU(raw->menu));
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

// An unknown id changes nothing, neither in the entries nor on screen.
void Tray::set_enabled(const std::string& id, bool enabled) {
  {
    std::lock_guard lock(impl_->mu_);
    if (auto* it = impl_->find(id)) it->enabled = enabled;
  }
  std::weak_ptr<Impl> weak = impl_;
  impl_->shell->post([weak, id, enabled] {
    auto impl = weak.lock();
    if (!impl) return;
    if (auto w = impl->widgets.find(id); w != impl->widgets.end()) gtk_widget_set_sensitive(w->second, enabled);
  });
}

void Tray::set_label(const std::string& id, const std::string& label) {
  {
    std::lock_guard lock(impl_->mu_);
    if (auto* it = impl_->find(id)) it->label = label;
  }
  std::weak_ptr<Impl> weak = impl_;
  impl_->shell->post([weak, id, label] {
    auto impl = weak.lock();
    if (!impl) return;
    if (auto w = impl->widgets.find(id); w != impl->widgets.end())
      gtk_menu_item_set_label(GTK_MENU_ITEM(w->second), label.c_str());
  });
}

std::vector<TrayEntry> Tray::menu() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->entries;
}

std::optional<TrayItem> Tray::item(const std::string& id) const {
  std::lock_guard lock(impl_->mu_);
  if (auto* it = impl_->find(id)) return *it;
  return std::nullopt;
}

// Goes through the widget's "activate" signal, so the handler is reached the same way as by a
// click, later and from the posted task.
void Tray::activate(const std::string& id) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->shell->post([weak, id] {
    auto impl = weak.lock();
    if (!impl) return;
    if (auto w = impl->widgets.find(id); w != impl->widgets.end()) gtk_menu_item_activate(GTK_MENU_ITEM(w->second));
  });
}

}  // namespace quelvo::shell
