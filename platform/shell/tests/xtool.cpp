// Test helper that acts on the X display as a person or a window manager
// would: finds a top-level window by title, asks it to close, reports whether
// it is mapped, and grabs the screen into a PNG (failing when it is blank).
//   quelvo_shell_xtool close <title> | mapped <title> | screenshot <file.png>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Depth-first search for an exact title, testing a window before its children; 0 means none. It
// has to descend, because window managers often wrap a program's window in a frame of their own.
Window find(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find(d, children[i], title);
  if (children) XFree(children);
  return found;
}

// Sends the WM_DELETE_WINDOW message a window manager sends for its close button, so the program
// may still ask or refuse. The result 0 means the request was sent, not that the window has gone.
int close_window(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
  return 0;
}

int screenshot(Display* d, const char* path) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes a{};
  XGetWindowAttributes(d, root, &a);
  XImage* img = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!img) return 2;
  // The pixbuf made below borrows these bytes without copying, so the vector must outlive it.
  std::vector<guchar> rgb(static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height) * 3);
  std::set<unsigned long> colours;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      // Capping the set at 64 keeps it small on a colourful screen; the verdict needs no more than
      // 8.
      if (colours.size() < 64) colours.insert(p);
      guchar* o = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(a.width) + static_cast<std::size_t>(x)) * 3];
      // The shifts assume red, green and blue in bits 16-23, 8-15 and 0-7: pixel 0x336699 gives
      // 0x33, 0x66, 0x99.
      o[0] = static_cast<guchar>((p & img->red_mask) >> 16);
      o[1] = static_cast<guchar>((p & img->green_mask) >> 8);
      o[2] = static_cast<guchar>(p & img->blue_mask);
    }
  }
  XDestroyImage(img);
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height, a.width * 3,
                                           nullptr, nullptr);
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pb, path, "png", &error, nullptr);
  g_object_unref(pb);
  if (!saved) {
    std::fprintf(stderr, "cannot save %s: %s\n", path, error ? error->message : "?");
    return 2;
  }
  std::printf("%zu colours%s\n", colours.size(), colours.size() >= 64 ? " or more" : "");
  // A screen that shows a window with its page has many colours; a blank one few.
  return colours.size() >= 8 ? 0 : 3;
}

}  // namespace

// Exits with 0 on success, 1 when no window has the title, 2 for bad usage, no display or a failed
// grab or save, and 3 for a screen with fewer than 8 colours. The window is looked up before the
// command word is checked, so an unknown command gives 2 only if the title exists.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s close|mapped <title> | screenshot <file.png>\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  std::string cmd = argv[1];
  int rc = 2;
  if (cmd == "screenshot") {
    rc = screenshot(d, argv[2]);
  } else {
    Window w = find(d, DefaultRootWindow(d), argv[2]);
    if (!w) {
      std::fprintf(stderr, "no window titled %s\n", argv[2]);
      rc = 1;
    } else if (cmd == "close") {
      rc = close_window(d, w);
    } else if (cmd == "mapped") {
      XWindowAttributes a{};
      XGetWindowAttributes(d, w, &a);
      // Both answers exit with 0, so callers must read the text. A mapped window with an unmapped
      // ancestor is not viewable and prints "unmapped".
      std::printf("%s\n", a.map_state == IsViewable ? "viewable" : "unmapped");
      rc = 0;
    }
  }
  XCloseDisplay(d);
  return rc;
}
