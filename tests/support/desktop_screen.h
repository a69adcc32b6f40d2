// The X display a GUI test looks at (Xvfb under xvfb-run): opened with a
// bounded wait, since a busy machine may start the server late; windows found
// by their exact name, their pixels as the screen shows them, and the close
// request a window manager sends. Link X11 to use it.
#pragma once

#include <array>
#include <chrono>
#include <string>

#include "desktop_program.h"

// X11 last: its macros (None, Status, ...) collide with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavio::test {

inline constexpr const char* kMainWindowTitle = "TavioAI漫剧 - 视频全智能平台";

class DesktopScreen {
 public:
  explicit DesktopScreen(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // A window may go while it is being looked at; that is no reason to end the test program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    eventually([&] { return (d_ = XOpenDisplay(nullptr)) != nullptr; }, limit);
  }
  ~DesktopScreen() {
    if (d_) XCloseDisplay(d_);
  }
  DesktopScreen(const DesktopScreen&) = delete;
  DesktopScreen& operator=(const DesktopScreen&) = delete;
  Display* d() const { return d_; }

  // The window whose _NET_WM_NAME is exactly title, or 0.
  Window find(const std::string& title = kMainWindowTitle) { return search(DefaultRootWindow(d_), title); }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  // The window of that name once it is on the screen, waiting up to limit; 0 when it never came.
  Window shown(std::chrono::milliseconds limit, const std::string& title = kMainWindowTitle) {
    Window w = 0;
    eventually([&] { return (w = find(title)) != 0 && viewable(w); }, limit);
    return w && viewable(w) ? w : 0;
  }
  // A pixel as the screen shows it (read from the root window, so that the
  // web view's own child windows are included).
  std::array<int, 3> pixel(Window w, int x, int y) {
    Window root = DefaultRootWindow(d_), child;
    int rx = 0, ry = 0;
    if (!XTranslateCoordinates(d_, w, root, x, y, &rx, &ry, &child)) return {-1, -1, -1};
    XImage* img = XGetImage(d_, root, rx, ry, 1, 1, AllPlanes, ZPixmap);
    if (!img) return {-1, -1, -1};
    unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
  }
  // What a window manager sends when the user clicks the close button.
  void close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }

 private:
  std::string name(Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d_, "UTF8_STRING", False), &type, &format, &n, &after, &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }
  Window search(Window w, const std::string& title) {
    if (name(w) == title) return w;
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d_, w, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) found = search(kids[i], title);
    if (kids) XFree(kids);
    return found;
  }
  Display* d_ = nullptr;
};

}  // namespace tavio::test
