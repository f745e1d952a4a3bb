#pragma once
// The notification-area icon and its menu, over a StatusNotifierItem
// (libayatana-appindicator3) with a GTK menu. Without a tray host on the
// session bus the icon is simply not shown; the menu still exists.

#include <quelvo/base/result.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quelvo::shell {

class Shell;

struct TrayItem {
  std::string id;
  std::string label;
  bool enabled = true;
  friend bool operator==(const TrayItem&, const TrayItem&) = default;
};

// Top to bottom; an entry with children is a submenu whose title is its label.
struct TrayEntry {
  TrayItem item;
  std::vector<TrayItem> children;
};

// Whether a StatusNotifierWatcher owns its name on the session bus.
bool status_notifier_host_present();

class Tray {
 public:
  using ItemHandler = std::function<void(const std::string& id)>;

  // Main thread. `icon` is an image file (none: the application's icon name).
  // `on_item` runs on the main loop with the activated item's id.
  static Result<std::unique_ptr<Tray>, std::string> create(Shell& shell, const std::string& app_id,
                                                           const std::optional<std::filesystem::path>& icon,
                                                           std::vector<TrayEntry> menu, ItemHandler on_item);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Any thread; the menu changes on the main loop.
  void set_enabled(const std::string& id, bool enabled);
  void set_label(const std::string& id, const std::string& label);

  // The menu as last set (any thread), for the tests and the state sync.
  std::vector<TrayEntry> menu() const;
  std::optional<TrayItem> item(const std::string& id) const;
  // Runs the item's handler as a click does, on the main loop.
  void activate(const std::string& id);

  struct Impl;

 private:
  explicit Tray(std::shared_ptr<Impl> impl);
  // Shared with the changes posted to the main loop, which may run after the tray went.
  std::shared_ptr<Impl> impl_;
};

}  // namespace quelvo::shell
