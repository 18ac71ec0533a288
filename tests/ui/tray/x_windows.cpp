#include "x_windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdexcept>

namespace kelo::testing {

namespace {

// Windows come and go while we look; a vanished one must not end the test process.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

Display* dpy(void* d) {
  return static_cast<Display*>(d);
}

}  // namespace

XWindows::XWindows(const std::string& display) {
  XSetErrorHandler(ignore_x_errors);
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open display " + display);
}

XWindows::~XWindows() {
  XCloseDisplay(dpy(display_));
}

std::vector<XWindows::Top> XWindows::tops() {
  Display* d = dpy(display_);
  XSync(d, False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  std::vector<Top> out;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    Top top;
    top.id = children[i];
    top.stack_position = i;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      top.name = name;
      XFree(name);
    }
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, children[i], &attrs)) top.viewable = attrs.map_state == IsViewable;
    out.push_back(top);
  }
  if (children) XFree(children);
  return out;
}

std::optional<XWindows::Top> XWindows::viewable(const std::string& name) {
  std::optional<Top> found;
  for (const auto& t : tops())
    if (t.viewable && t.name == name) found = t;
  return found;
}

void XWindows::close(unsigned long id) {
  Display* d = dpy(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = id;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, id, False, NoEventMask, &ev);
  XSync(d, False);
}

unsigned long XWindows::cover(int x, int y, int width, int height) {
  Display* d = dpy(display_);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, 0, 0);
  XStoreName(d, w, "cover");
  XMapRaised(d, w);
  XSync(d, False);
  return w;
}

void XWindows::raise(unsigned long id) {
  XRaiseWindow(dpy(display_), id);
  XSync(dpy(display_), False);
}

}  // namespace kelo::testing
