#pragma once
// A real close request to a window of another process: the WM_DELETE_WINDOW message a
// window manager sends when the user clicks the close button (Xvfb has no window
// manager of its own).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::test {

// Sends the request to every top-level window whose _NET_WM_PID is `pid`; returns how
// many got it.
inline int send_close_request(pid_t pid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  auto pid_of = [&](::Window w) -> long {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long result = -1;
    if (XGetWindowProperty(display, w, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && count == 1 && format == 32) {
      result = *reinterpret_cast<long*>(data);
    }
    if (data != nullptr) XFree(data);
    return result;
  };
  std::vector<::Window> targets;
  std::function<void(::Window)> walk = [&](::Window w) {
    ::Window root_return = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, w, &root_return, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
      if (pid_of(children[i]) == pid) {
        targets.push_back(children[i]);
      } else {
        walk(children[i]);
      }
    }
    if (children != nullptr) XFree(children);
  };
  walk(DefaultRootWindow(display));
  for (::Window w : targets) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, w, False, NoEventMask, &event);
  }
  XFlush(display);
  XCloseDisplay(display);
  return static_cast<int>(targets.size());
}

}  // namespace quorvel::test
