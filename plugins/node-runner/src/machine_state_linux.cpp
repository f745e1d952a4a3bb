// The machine state on Linux: full screen from the window manager's EWMH
// properties, power from platform/power. No desktop source knows the GPU's
// memory pressure, a browser runtime's takeover, the supervisor or the
// temperature: those stay false and "nominal".
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/platform/power/power.h>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <mutex>

namespace quelvo::node_runner {

namespace {

// The sampler's own connection to the display, opened on first use and
// again after the server went away.
struct Display {
  xcb_connection_t* conn = nullptr;
  xcb_ewmh_connection_t ewmh{};
  int screen = 0;
  bool ready = false;

  void close() {
    if (ready) xcb_ewmh_connection_wipe(&ewmh);
    if (conn) xcb_disconnect(conn);
    conn = nullptr;
    ready = false;
  }
  bool open() {
    if (ready && !xcb_connection_has_error(conn)) return true;
    close();
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    conn = xcb_connect(name, &screen);
    if (xcb_connection_has_error(conn)) {
      close();
      return false;
    }
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(conn, &ewmh);
    if (!xcb_ewmh_init_atoms_replies(&ewmh, cookies, nullptr)) {
      xcb_disconnect(conn);
      conn = nullptr;
      return false;
    }
    ready = true;
    return true;
  }
};

std::mutex g_display_mu;
Display g_display;  // guarded by g_display_mu

// The active window has _NET_WM_STATE_FULLSCREEN. Under Wayland this sees
// X11 programs through XWayland; a native Wayland window's state is hidden
// from other clients and reads as not full screen.
bool active_window_fullscreen() {
  std::lock_guard lock(g_display_mu);
  Display& d = g_display;
  if (!d.open()) return false;
  xcb_window_t active = XCB_NONE;
  if (!xcb_ewmh_get_active_window_reply(&d.ewmh, xcb_ewmh_get_active_window(&d.ewmh, d.screen), &active, nullptr) ||
      active == XCB_NONE)
    return false;
  xcb_ewmh_get_atoms_reply_t state;
  if (!xcb_ewmh_get_wm_state_reply(&d.ewmh, xcb_ewmh_get_wm_state(&d.ewmh, active), &state, nullptr)) return false;
  bool full = false;
  for (std::uint32_t i = 0; i < state.atoms_len; ++i)
    if (state.atoms[i] == d.ewmh._NET_WM_STATE_FULLSCREEN) full = true;
  xcb_ewmh_get_atoms_reply_wipe(&state);
  return full;
}

}  // namespace

bundle_spec::MachineState sample_machine_state() {
  bundle_spec::MachineState s;
  s.fullscreen = active_window_fullscreen();
  auto power = platform::power::read_power_status();
  s.on_battery = power.on_battery;
  s.battery_percent = power.battery_percent;
  s.low_power_mode = power.low_power_mode;
  return s;
}

}  // namespace quelvo::node_runner
