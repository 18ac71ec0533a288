/*
 * Inspects and manipulates another program's windows over an X connection of its own. Listing
 * starts at the root window's children, and face colours come from walking a window's tree down to
 * its leaves and counting pixels. The calls share that one connection, and those that change
 * something end with XSync, so the server has handled the request before they return.
 */
#include "x_windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <map>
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

// The most common pixel of a window, or nothing when it is not on screen.
std::optional<unsigned long> face_colour(Display* d, Window w) {
  XWindowAttributes attrs;
  // Checked before the grab because XGetImage raises an X error on a window that is not viewable.
  if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable || attrs.width <= 0 ||
      attrs.height <= 0)
    return std::nullopt;
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  std::map<unsigned long, long> counts;
  // The mask drops bits above the 24 colour bits, so pixels differing only there count as one
  // colour.
  for (int y = 0; y < attrs.height; ++y)
    for (int x = 0; x < attrs.width; ++x) ++counts[XGetPixel(image, x, y) & 0xffffff];
  XDestroyImage(image);
  auto most = counts.begin();
  // The strict comparison keeps the first entry on a tie, and the map is sorted: with 50 pixels
  // each of 0x0000ff and 0xffffff, 0x0000ff wins.
  for (auto it = counts.begin(); it != counts.end(); ++it)
    if (it->second > most->second) most = it;
  return most->first;
}

void collect_faces(Display* d, Window w, std::vector<unsigned long>& out) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  // A window with others inside shows them too: only the innermost ones are faces of their own.
  if (n == 0)
    if (auto colour = face_colour(d, w)) out.push_back(*colour);
  for (unsigned int i = 0; i < n; ++i) collect_faces(d, children[i], out);
  if (children) XFree(children);
}

}  // namespace

XWindows::XWindows(const std::string& display) {
  // The handler applies to the whole process, so it also silences X errors on other connections.
  // Xlib's default handler would exit.
  XSetErrorHandler(ignore_x_errors);
  display_ = XOpenDisplay(display.c_str());
  // A throw here skips the destructor, so XCloseDisplay never gets a null display.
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
    // If the window vanished after XQueryTree, the call fails and viewable stays false.
    if (XGetWindowAttributes(d, children[i], &attrs)) top.viewable = attrs.map_state == IsViewable;
    out.push_back(top);
  }
  if (children) XFree(children);
  return out;
}

std::optional<XWindows::Top> XWindows::viewable(const std::string& name) {
  std::optional<Top> found;
  // The list runs bottom to top, so the last match overwrites lower ones.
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
  // With an empty event mask the event goes to the client that created the window.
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
  // The window lasts until this connection closes, at the latest in the destructor.
  return w;
}

void XWindows::raise(unsigned long id) {
  XRaiseWindow(dpy(display_), id);
  XSync(dpy(display_), False);
}

std::vector<unsigned long> XWindows::face_colours(unsigned long top) {
  Display* d = dpy(display_);
  XSync(d, False);
  std::vector<unsigned long> out;
  collect_faces(d, top, out);
  return out;
}

}  // namespace kelo::testing
