// The tests' X client, started inside the fence: what it can do on its own
// display ($DISPLAY) and on the one named on its command line.
//   quelvo_fence_x_probe REPORT_FD DISPLAY WINDOW_NAME
// For each of "own" and DISPLAY, on REPORT_FD: "open D ok|failed", and once
// open "window D found|absent" (a window named WINDOW_NAME), "image D ok|failed"
// (the root window's pixels) and "xtest D ok|failed" (a key press sent);
// first the display variables it was given ("env NAME=VALUE"), last "done".
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fence_probe_report.h"

extern char** environ;

namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

bool has_window(Display* d, Window w, const char* name) {
  char* got = nullptr;
  if (XFetchName(d, w, &got) && got) {
    bool same = std::strcmp(got, name) == 0;
    XFree(got);
    if (same) return true;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) found = has_window(d, children[i], name);
  if (children) XFree(children);
  return found;
}

void probe(const std::string& label, const char* name, const char* window) {
  Display* d = XOpenDisplay(name);
  say("open " + label + (d ? " ok" : " failed"));
  if (!d) return;
  Window root = DefaultRootWindow(d);
  say("window " + label + (has_window(d, root, window) ? " found" : " absent"));
  XImage* image = XGetImage(d, root, 0, 0, 8, 8, AllPlanes, ZPixmap);
  say("image " + label + (image ? " ok" : " failed"));
  if (image) XDestroyImage(image);
  int event = 0, error = 0, major = 0, minor = 0;
  bool sent = false;
  if (XTestQueryExtension(d, &event, &error, &major, &minor)) {
    KeyCode key = XKeysymToKeycode(d, XK_a);
    sent = key && XTestFakeKeyEvent(d, key, True, CurrentTime) && XTestFakeKeyEvent(d, key, False, CurrentTime);
    XSync(d, False);
  }
  say("xtest " + label + (sent ? " ok" : " failed"));
  XCloseDisplay(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  report_fd = std::atoi(argv[1]);
  XSetErrorHandler(ignore_errors);
  for (char** e = environ; *e; ++e)
    for (const char* name : {"DISPLAY=", "XAUTHORITY=", "WAYLAND_DISPLAY="})
      if (std::strncmp(*e, name, std::strlen(name)) == 0) say("env " + std::string(*e));
  probe("own", nullptr, argv[3]);
  probe(argv[2], argv[2], argv[3]);
  say("done");
  return 0;
}
