// The full-screen reading against a real window manager: a private Xvfb
// with Debian's openbox, a test window put in and out of full screen with
// wmctrl, and a second window taking the focus.
#include <gtest/gtest.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/platform/process/spawn.h>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace pp = quelvo::platform::process;
using namespace std::chrono_literals;

// Tries the three folders in the order given and answers the first one where the program may be
// executed; PATH is not consulted. With openbox installed in the usual place the answer is
// /usr/bin/openbox, and nullopt means none of the three has it.
std::optional<std::string> find_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// Waits for `cond`, up to a bound far above what it takes on a loaded machine.
bool eventually(const std::function<bool()>& cond) {
  // 300 rounds with a 50 ms sleep after each failed check make about 15 seconds, plus whatever
  // time `cond` itself takes.
  for (int i = 0; i < 300; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more check after the last sleep, so a condition that came true during it still counts.
  return cond();
}

// Answers the program's exit code, or -1 when it could not be started, could not be waited for, or
// ended other than by exiting. argv must not be empty, since its first element is the executable.
// The environment is read anew on each call, which is how the DISPLAY set by start_session reaches
// wmctrl.
int run(const std::vector<std::string>& argv) {
  pp::SpawnRequest r;
  r.exe = argv[0];
  r.argv = argv;
  r.env = pp::current_environment();
  auto p = pp::spawn(r);
  if (!p) return -1;
  auto st = p->wait();
  return st && st->kind == pp::ExitStatus::Kind::exited ? st->value : -1;
}

struct Session {
  pp::Process xvfb, wm;
  std::string display;
};

// Starts the server, learns its display number, points DISPLAY at it and only then starts the
// window manager. On a failure the answer is nullopt, and `why` carries the text the test gives as
// its reason to skip.
std::optional<Session> start_session(std::string& why) {
  auto xvfb = find_program("Xvfb"), openbox = find_program("openbox"), wmctrl = find_program("wmctrl");
  if (!xvfb || !openbox || !wmctrl) {
    why = "Xvfb, openbox and wmctrl are needed";
    return std::nullopt;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pp::SpawnRequest x;
  x.exe = *xvfb;
  x.argv = {*xvfb, "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"};
  x.env = pp::current_environment();
  // The pipe's write end becomes descriptor 3 in the server, the number handed to -displayfd
  // above.
  x.fds = {{3, fds[1]}};
  auto server = pp::spawn(x);
  ::close(fds[1]);
  if (!server) {
    ::close(fds[0]);
    why = "Xvfb did not start";
    return std::nullopt;
  }
  std::string number;
  // The server writes its number and a newline: "7\n" gives "7", and the display is then ":7".
  // This process has already closed its own write end, so a server that dies first ends the loop
  // with end-of-file and an empty number instead of blocking the read.
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) {
    why = "Xvfb named no display";
    return std::nullopt;
  }
  Session s{std::move(*server), {}, ":" + number};
  ::setenv("DISPLAY", s.display.c_str(), 1);
  pp::SpawnRequest w;
  w.exe = *openbox;
  w.argv = {*openbox, "--sm-disable"};
  // Must come after DISPLAY is set, or openbox would look for whatever display the test was
  // started under.
  w.env = pp::current_environment();
  auto manager = pp::spawn(w);
  if (!manager) {
    why = "openbox did not start";
    return std::nullopt;
  }
  s.wm = std::move(*manager);
  // openbox is up once wmctrl can name it.
  if (!eventually([&] { return run({*wmctrl, "-m"}) == 0; })) {
    why = "openbox never answered wmctrl";
    return std::nullopt;
  }
  return s;
}

xcb_window_t open_window(xcb_connection_t* conn) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  xcb_window_t w = xcb_generate_id(conn);
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 200, 150, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  xcb_map_window(conn, w);
  // xcb only queues requests. The flush sends the creation and the mapping to the server before
  // wmctrl, a separate client, is asked to find the window.
  xcb_flush(conn);
  return w;
}

// _NET_ACTIVE_WINDOW as the window manager last set it.
xcb_window_t active_window(xcb_connection_t* conn) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const char* name = "_NET_ACTIVE_WINDOW";
  // The 1 asks for the atom only if it exists already. If no one has created it the reply holds
  // atom 0, the property request then fails, and the function answers XCB_NONE.
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (!atom) return XCB_NONE;
  xcb_get_property_reply_t* prop = xcb_get_property_reply(
      conn, xcb_get_property(conn, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
  free(atom);
  if (!prop) return XCB_NONE;
  xcb_window_t w = XCB_NONE;
  // A property that is not set has length 0 and leaves `w` at XCB_NONE; four bytes are one window
  // id.
  if (xcb_get_property_value_length(prop) == sizeof(xcb_window_t))
    w = *static_cast<xcb_window_t*>(xcb_get_property_value(prop));
  free(prop);
  return w;
}

// wmctrl's -i option takes a window by number. 0x200001 becomes "0x00200001": ten characters and
// the terminator, which fit the 16 bytes.
std::string hex(xcb_window_t w) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", w);
  return buf;
}

TEST(FullScreenUnderAWindowManager, TheActiveWindowsStateIsRead) {
  std::string why;
  auto session = start_session(why);
  if (!session) GTEST_SKIP() << why;
  const std::string wmctrl = *find_program("wmctrl");
  xcb_connection_t* conn = xcb_connect(session->display.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(conn));
  auto full = [] { return quelvo::node_runner::sample_machine_state().fullscreen; };

  // Requests made before the window manager took the window are lost: each
  // wait repeats its request until the state it asks for is there.
  auto state = [&](xcb_window_t w, const char* change) { return run({wmctrl, "-i", "-r", hex(w), "-b", change}) == 0; };
  const xcb_window_t first = open_window(conn);
  // A zero exit from wmctrl says only that the request was sent. The property on the root window
  // shows that the window manager acted on it.
  ASSERT_TRUE(eventually([&] { return run({wmctrl, "-i", "-a", hex(first)}) == 0 && active_window(conn) == first; }));
  EXPECT_FALSE(full()) << "a plain window is not full screen";

  EXPECT_TRUE(eventually([&] { return state(first, "add,fullscreen") && full(); })) << "the active window went full screen";
  EXPECT_TRUE(eventually([&] { return state(first, "remove,fullscreen") && !full(); })) << "it left full screen";

  // Full screen again, then another window takes the focus.
  ASSERT_TRUE(eventually([&] { return state(first, "add,fullscreen") && full(); }));
  // The first window is left in full screen on purpose: the last reading must turn false through
  // the change of focus alone.
  const xcb_window_t second = open_window(conn);
  ASSERT_TRUE(eventually([&] { return run({wmctrl, "-i", "-a", hex(second)}) == 0 && active_window(conn) == second; }));
  EXPECT_FALSE(full()) << "a full-screen window without the focus does not count";
  xcb_disconnect(conn);
}

}  // namespace
