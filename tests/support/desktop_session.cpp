/*
 * Drives and inspects an X display from outside the program under test. PrivateX starts an Xvfb
 * server and builds the display name from the line it reports, and WindowManager runs one window
 * manager and waits until the root window announces it. XScreen holds an Xlib connection for
 * queries, property reads and pixel grabs, and runs xdotool as a separate process for mouse and
 * keyboard input. Because windows may vanish between two calls, many queries answer with an empty
 * value or 0, which relies on an error handler set for the whole process.
 */
#include "desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>

namespace kelo::testing {

namespace {

Display* dpy(void* display) {
  return static_cast<Display*>(display);
}

// Windows come and go while we look; a vanished one must not end the test process.
int ignore_x_errors(Display*, XErrorEvent*) {
  // Xlib ignores this value and carries on; the failed call then reports the error through its own
  // result.
  return 0;
}

// A window's pixels as the server shows them; nothing when it is gone or not on screen.
std::optional<Image> pixels_of(Display* d, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable || attrs.width <= 0 ||
      attrs.height <= 0)
    return std::nullopt;
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  // The server also refuses a window that reaches past the screen edge, so null does not only mean
  // that the window is gone.
  if (!image) return std::nullopt;
  Image out;
  out.width = attrs.width;
  out.height = attrs.height;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
  // Rows are stored one after another: in an image 4 wide, pixel (1, 2) lands at index 9. The mask
  // keeps the low 24 bits, so padding or alpha cannot upset colour comparisons.
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      out.pixels[static_cast<std::size_t>(y) * out.width + x] = XGetPixel(image, x, y) & 0xffffff;
  XDestroyImage(image);
  return out;
}

// The most common pixel of a window, or nothing when it is not on screen.
std::optional<unsigned long> face_colour(Display* d, Window w) {
  auto image = pixels_of(d, w);
  if (!image) return std::nullopt;
  std::map<std::uint32_t, long> counts;
  for (std::uint32_t pixel : image->pixels) ++counts[pixel];
  // pixels_of() returns no image without pixels, so the map has at least one entry. On a tie the
  // lowest pixel value wins, as the map is sorted and the comparison strict.
  auto most = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it)
    if (it->second > most->second) most = it;
  return most->first;
}

// Appends the colours depth first, siblings from bottom to top. An innermost window that is not on
// screen adds nothing, so positions in `out` can shift as windows are hidden.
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

// Runs a short-lived X tool on `display` to its end; true when it exits with 0.
bool run_x_tool(const std::string& display, const std::vector<std::string>& argv,
                std::chrono::seconds timeout) {
  // Declared before the child so that it is destroyed after it: a tool that timed out is killed
  // before its output folder goes.
  TempDir scratch;
  Child tool(argv, {{"DISPLAY", display}}, scratch / "output.txt");
  // A timeout yields an empty optional, which does not equal 0 and so counts as failure.
  return tool.wait_exit(timeout) == 0;
}

// Reads a property of 32-bit items, whatever its type; callers also use it for states and plain
// numbers. A missing property and a vanished window both give an empty list. At most 4096 items
// are read.
std::vector<unsigned long> window_list(Display* d, Window w, const char* name) {
  Atom atom = XInternAtom(d, name, False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, atom, 0, 4096, False, AnyPropertyType, &type, &format, &items, &after,
                         &data) == Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + items);
  }
  if (data) XFree(data);
  return out;
}

// An unnamed window and a vanished one both give an empty string.
std::string name_of(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

bool is_viewable(Display* d, Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable;
}

// The first window at or below `w` whose WM_NAME is `title`, depth first.
Window named_within(Display* d, Window w, const std::string& title, int depth) {
  if (name_of(d, w) == title) return w;
  // `depth` counts the levels still allowed below `w`: 3 reaches as far as great-grandchildren, 0
  // looks at `w` alone. A result of 0 means nothing was found.
  if (depth == 0) return 0;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) found = named_within(d, children[i], title, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

void collect_inner(Display* d, Window w, std::vector<std::pair<unsigned long, Rect>>& out) {
  // A window is viewable only if all its ancestors are mapped, so stopping here loses no visible
  // descendant.
  if (!is_viewable(d, w)) return;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  if (n == 0) {
    XWindowAttributes attrs;
    int x = 0, y = 0;
    Window child = 0;
    // The position in the attributes is relative to the parent; translating the window's origin
    // gives root coordinates instead.
    if (XGetWindowAttributes(d, w, &attrs) &&
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child))
      out.push_back({w, Rect{x, y, attrs.width, attrs.height}});
  }
  for (unsigned int i = 0; i < n; ++i) collect_inner(d, children[i], out);
  if (children) XFree(children);
}

}  // namespace

// The result serves as the program to run, as the stem of the log's name and in error messages.
const char* wm_name(WmKind kind) {
  switch (kind) {
    case WmKind::openbox:
      return "openbox";
    case WmKind::fluxbox:
      return "fluxbox";
    case WmKind::icewm:
      return "icewm";
    case WmKind::xfwm4:
      return "xfwm4";
    case WmKind::mutter:
      return "mutter";
  }
  return "?";
}

WindowManager::WindowManager(const std::string& display, WmKind kind) {
  std::filesystem::create_directories(home_ / "config");
  std::vector<std::string> argv{wm_name(kind)};
  if (kind == WmKind::openbox) argv.push_back("--sm-disable");
  // xfwm4 keeps its settings in xfconfd, which it reaches over a session bus (it waits for ever without
  // one): a bus of its own.
  if (kind == WmKind::xfwm4) argv = {"dbus-run-session", "--", "xfwm4", "--compositor=off"};
  // mutter offers its own services on the session bus and keeps its settings in dconf: a bus and a runtime
  // folder of its own too.
  if (kind == WmKind::mutter) argv = {"dbus-run-session", "--", "mutter", "--x11", "--replace"};
  // HOME and the config folder point into home_, so the user's own settings stay out of play. The
  // two nullopt entries remove the caller's session bus and session manager from the environment.
  Environment env{{"DISPLAY", display},
                  {"HOME", home_.path().string()},
                  {"XDG_CONFIG_HOME", (home_ / "config").string()},
                  {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                  {"SESSION_MANAGER", std::nullopt},
                  {"NO_AT_BRIDGE", "1"}};
  if (kind == WmKind::mutter) {
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    env["XDG_RUNTIME_DIR"] = (home_ / "run").string();
  }
  const std::string log = std::string(wm_name(kind)) + ".log";
  // The child is held by a member, so if anything below throws, its destructor still ends the
  // process group.
  child_ = std::make_unique<Child>(argv, env, home_ / log);
  XScreen screen(display);
  // Polls through a connection of its own, which closes when the constructor is done.
  bool ready = wait_for([&] { return screen.wm_ready(); }, std::chrono::seconds(20));
  if (!ready)
    throw std::runtime_error(std::string(wm_name(kind)) + " did not start: " + read_file(home_ / log));
}

WindowManager::~WindowManager() {
  // The signal goes to the group because, for xfwm4 and mutter, the direct child is
  // dbus-run-session and the window manager runs beneath it.
  child_->kill_group(SIGTERM);
  if (!child_->wait_exit(std::chrono::seconds(5))) child_->kill_group(SIGKILL);
}

// Xvfb picks a free display number itself and writes it to descriptor 3, so a line "99" becomes
// ":99". server_ must be initialised before display_, and it is the order of declaration in the
// class that decides this, not the order here.
PrivateX::PrivateX(int width, int height, int dpi)
    : server_({"Xvfb", "-displayfd", "3", "-screen", "0",
               std::to_string(width) + "x" + std::to_string(height) + "x24", "-dpi", std::to_string(dpi),
               "-nolisten", "tcp"}),
      display_(":" + server_.line()) {}

// Flood fill over exact matches of `rgb`. Pixels join through their four sides only, so two areas
// touching at a corner are separate blobs. An explicit stack keeps large areas from causing deep
// recursion.
std::vector<Blob> blobs_of(const Image& image, std::uint32_t rgb, std::size_t min_pixels) {
  std::vector<Blob> blobs;
  std::vector<char> seen(image.pixels.size(), 0);
  std::vector<std::pair<int, int>> stack;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      std::size_t i = static_cast<std::size_t>(y) * image.width + x;
      if (seen[i] || image.pixels[i] != rgb) continue;
      int x0 = x, x1 = x, y0 = y, y1 = y;
      std::size_t count = 0;
      stack.push_back({x, y});
      seen[i] = 1;
      while (!stack.empty()) {
        auto [cx, cy] = stack.back();
        stack.pop_back();
        ++count;
        x0 = std::min(x0, cx), x1 = std::max(x1, cx), y0 = std::min(y0, cy), y1 = std::max(y1, cy);
        const int next[4][2] = {{cx + 1, cy}, {cx - 1, cy}, {cx, cy + 1}, {cx, cy - 1}};
        for (const auto& n : next) {
          if (n[0] < 0 || n[1] < 0 || n[0] >= image.width || n[1] >= image.height) continue;
          std::size_t j = static_cast<std::size_t>(n[1]) * image.width + n[0];
          if (seen[j] || image.pixels[j] != rgb) continue;
          // Marked when pushed rather than when popped, so a pixel with several matching
          // neighbours is stacked and counted once.
          seen[j] = 1;
          stack.push_back({n[0], n[1]});
        }
      }
      // The bounds are inclusive, hence the + 1: columns 2 to 5 make a width of 4.
      if (count >= min_pixels) blobs.push_back({x0, y0, x1 - x0 + 1, y1 - y0 + 1, count});
    }
  }
  // Largest first; the order of blobs with equal pixel counts is unspecified.
  std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.pixels > b.pixels; });
  return blobs;
}

std::size_t count_of(const Image& image, std::uint32_t rgb) {
  return static_cast<std::size_t>(std::count(image.pixels.begin(), image.pixels.end(), rgb));
}

XScreen::XScreen(const std::string& display) : name_(display) {
  // The handler applies to every Xlib connection in the process. Xlib's default one would exit the
  // process on the first request for a vanished window.
  XSetErrorHandler(ignore_x_errors);
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open display " + display);
}

XScreen::~XScreen() {
  if (display_) XCloseDisplay(dpy(display_));
}

std::vector<XScreen::Top> XScreen::tops() {
  Display* d = dpy(display_);
  // Waits until the server has handled all earlier requests, so the list reflects them.
  XSync(d, False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  std::vector<Top> out;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    Top top;
    top.id = children[i];
    // XQueryTree lists children from bottom to top, so a higher position is nearer the viewer.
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

std::optional<XScreen::Top> XScreen::viewable(const std::string& title) {
  std::optional<Top> found;
  // The loop runs on after a match, so the topmost of several windows with the same title wins.
  for (const auto& t : tops())
    if (t.viewable && t.name == title) found = t;
  return found;
}

bool XScreen::wm_ready() {
  Display* d = dpy(display_);
  // Window managers that follow EWMH set this property on the root window to say they are running.
  return !window_list(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK").empty();
}

// Tries top-level windows by name first, as they are when unframed, and only then looks inside
// frames. Hidden and iconified windows are not found.
std::optional<unsigned long> XScreen::client(const std::string& title) {
  Display* d = dpy(display_);
  XSync(d, False);
  auto top = viewable(title);
  if (!top) {
    // Framed by a window manager: the frames carry no name of their own.
    for (const auto& t : tops()) {
      if (!t.viewable) continue;
      // Like viewable(), keeps the last hit, and so the one in the topmost frame.
      if (Window w = named_within(d, t.id, title, 3); w && is_viewable(d, w)) top = Top{w, title, true, 0};
    }
  }
  if (!top) return std::nullopt;
  return named_within(d, top->id, title, 3);
}

// The order as the window manager publishes it, bottom to top; server_stacking() reads it from the
// window tree instead. Empty when no such list is published.
std::vector<unsigned long> XScreen::client_stacking() {
  Display* d = dpy(display_);
  XSync(d, False);
  return window_list(d, DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING");
}

// Returns 0 when the window has no owner hint or is gone.
unsigned long XScreen::transient_for(unsigned long window) {
  Window owner = 0;
  if (!XGetTransientForHint(dpy(display_), window, &owner)) return 0;
  return owner;
}

// 0 is withdrawn, 1 normal and 3 iconic. A window without the property also gives 0, so the two
// cases look alike.
long XScreen::wm_state(unsigned long window) {
  Display* d = dpy(display_);
  auto values = window_list(d, window, "WM_STATE");
  return values.empty() ? 0 : static_cast<long>(values[0]);
}

unsigned long XScreen::active_window() {
  Display* d = dpy(display_);
  auto values = window_list(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
  return values.empty() ? 0 : values[0];
}

// Gives the position on the root window even for a client inside a frame. The size excludes the X
// border.
std::optional<Rect> XScreen::geometry(unsigned long window) {
  Display* d = dpy(display_);
  XWindowAttributes attrs;
  int x = 0, y = 0;
  Window child = 0;
  if (!XGetWindowAttributes(d, window, &attrs) ||
      !XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child))
    return std::nullopt;
  return Rect{x, y, attrs.width, attrs.height};
}

std::vector<std::pair<unsigned long, Rect>> XScreen::inner_windows(unsigned long top) {
  Display* d = dpy(display_);
  XSync(d, False);
  std::vector<std::pair<unsigned long, Rect>> out;
  collect_inner(d, top, out);
  return out;
}

// Matches top-level windows only; a client inside a nameless frame needs client().
std::optional<unsigned long> XScreen::find(const std::string& title) {
  if (auto top = viewable(title)) return top->id;
  return std::nullopt;
}

std::vector<unsigned long> XScreen::net_wm_icon(unsigned long window) {
  Display* d = dpy(display_);
  Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
  std::vector<unsigned long> out;
  long offset = 0;
  for (;;) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Offset and length count 32-bit units, which for this format are items. An icon property of
    // 70000 values takes two reads: 65536 from offset 0, then 4464 from offset 65536.
    if (XGetWindowProperty(d, window, icon, offset, 1 << 16, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) != Success) {
      break;
    }
    if (data && format == 32) {
      // Xlib hands 32-bit items over as longs.
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.insert(out.end(), values, values + items);
    }
    if (data) XFree(data);
    // A property of another type reports bytes left but no items; without the second test the loop
    // would never end.
    if (after == 0 || items == 0) break;
    offset += static_cast<long>(items);
  }
  return out;
}

// Joins instance and class as "xterm/XTerm". A window without the hint gives an empty string, not
// "/".
std::string XScreen::wm_class(unsigned long window) {
  XClassHint hint{};
  if (!XGetClassHint(dpy(display_), window, &hint)) return {};
  std::string out =
      std::string(hint.res_name ? hint.res_name : "") + "/" + (hint.res_class ? hint.res_class : "");
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

Image XScreen::grab(unsigned long window) {
  auto image = pixels_of(dpy(display_), window);
  if (!image) throw std::runtime_error("cannot read the window's pixels (it is gone or not on screen)");
  return std::move(*image);
}

void XScreen::click(unsigned long window, int x, int y, bool stay) {
  Display* d = dpy(display_);
  int root_x = 0, root_y = 0;
  Window child = 0;
  // `x` and `y` are relative to the window, while xdotool is given root coordinates.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
  std::vector<std::string> argv{
      "xdotool", "mousemove", "--sync", std::to_string(root_x), std::to_string(root_y), "click", "1"};
  if (!stay) {
    // Unless told to stay, the pointer ends in the bottom right corner, at (1279, 799) on a
    // 1280x800 screen, and no longer hovers over what was clicked.
    const int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
    argv.insert(argv.end(), {"mousemove", "--sync", std::to_string(width - 1), std::to_string(height - 1)});
  }
  if (!run_x_tool(name_, argv, std::chrono::seconds(10))) throw std::runtime_error("xdotool could not click");
}

// Takes root coordinates. The time limit covers the whole run, and at 120 ms a click that leaves
// room for roughly 80 clicks.
void XScreen::click_at(int root_x, int root_y, int count) {
  if (!run_x_tool(name_,
                  {"xdotool", "mousemove", "--sync", std::to_string(root_x), std::to_string(root_y), "click",
                   "--repeat", std::to_string(count), "--delay", "120", "1"},
                  std::chrono::seconds(10)))
    throw std::runtime_error("xdotool could not click");
}

Image XScreen::grab_screen() {
  Display* d = dpy(display_);
  XSync(d, False);
  // Reading the root window includes the windows visible on top of it, so this is the whole
  // screen.
  return grab(DefaultRootWindow(d));
}

void XScreen::type(const std::string& text) {
  // The "--" ends the options, so text starting with a dash is typed rather than parsed.
  if (!run_x_tool(name_, {"xdotool", "type", "--delay", "2", "--", text}, std::chrono::seconds(20)))
    throw std::runtime_error("xdotool could not type");
}

void XScreen::key(const std::string& keysym) {
  if (!run_x_tool(name_, {"xdotool", "key", "--", keysym}, std::chrono::seconds(10)))
    throw std::runtime_error("xdotool could not press " + keysym);
}

void XScreen::point_at(unsigned long window, int x, int y) {
  Display* d = dpy(display_);
  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
  // `--sync` waits for the pointer to move, for ever when it is there already.
  Window root = 0;
  int at_x = -1, at_y = -1, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &at_x, &at_y, &win_x, &win_y, &mask);
  if (at_x == root_x && at_y == root_y) return;
  if (!run_x_tool(name_, {"xdotool", "mousemove", "--sync", std::to_string(root_x), std::to_string(root_y)},
                  std::chrono::seconds(10)))
    throw std::runtime_error("xdotool could not move the pointer");
}

void XScreen::iconify(unsigned long window) {
  // This only sends a request to the window manager. The sync makes sure the server has it, not
  // that the window is iconified yet.
  XIconifyWindow(dpy(display_), window, DefaultScreen(dpy(display_)));
  XSync(dpy(display_), False);
}

// Asks the client to close the window, as a close button would. The client may take its time or
// put up a question first, so callers have to wait for the window to go.
void XScreen::close(unsigned long window) {
  Display* d = dpy(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, window, False, NoEventMask, &ev);
  XSync(d, False);
}

std::optional<Rect> XScreen::work_area() {
  Display* d = dpy(display_);
  auto values = window_list(d, DefaultRootWindow(d), "_NET_WORKAREA");
  // The property holds x, y, width and height for each desktop in turn; only the first desktop's
  // four are used.
  if (values.size() < 4) return std::nullopt;
  return Rect{static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
              static_cast<int>(values[3])};
}

// Climbs from the window to its ancestor directly below the root. An unframed window is its own
// frame, and if a query fails the last window reached is returned.
unsigned long XScreen::frame_of(unsigned long window) {
  Display* d = dpy(display_);
  Window w = window;
  for (;;) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return w;
    if (children) XFree(children);
    // The root itself has parent 0, so passing it in returns it.
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

// Creates a dock along the top edge that reserves its height. It belongs to this connection and
// disappears when the XScreen is destroyed.
unsigned long XScreen::panel(int height) {
  Display* d = dpy(display_);
  const int width = DisplayWidth(d, DefaultScreen(d));
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, 0, 0x333333);
  XStoreName(d, w, "panel");
  Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  // Type and struts are set before mapping, so the window manager finds them when it first handles
  // the window. Format 32 data must be passed as longs, even where a long has 64 bits.
  XChangeProperty(d, w, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
  // left, right, top, bottom, then the start and end of each: the top strip spans the whole width.
  long strut[12] = {0, 0, height, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 12);
  // The older property consists of just the first four values, so the same array serves.
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 4);
  XMapRaised(d, w);
  XSync(d, False);
  return w;
}

// A plain black window with no position hint, so a window manager is free to put it elsewhere;
// placed_window() states its position explicitly.
unsigned long XScreen::cover(int x, int y, int width, int height) {
  Display* d = dpy(display_);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, 0, 0);
  XStoreName(d, w, "cover");
  XMapRaised(d, w);
  XSync(d, False);
  return w;
}

void XScreen::raise(unsigned long window) {
  XRaiseWindow(dpy(display_), window);
  XSync(dpy(display_), False);
}

std::vector<unsigned long> XScreen::face_colours(unsigned long top) {
  Display* d = dpy(display_);
  XSync(d, False);
  std::vector<unsigned long> out;
  collect_faces(d, top, out);
  return out;
}

unsigned long XScreen::placed_window(int x, int y, int width, int height) {
  Display* d = dpy(display_);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, 0, 0x336699);
  XStoreName(d, w, "other");
  XSizeHints hints{};
  // These flags mark position and size as chosen by the user, which window managers normally
  // respect over their own placement. The hints must be set before the window is mapped.
  hints.flags = USPosition | USSize;
  hints.x = x, hints.y = y, hints.width = width, hints.height = height;
  XSetWMNormalHints(d, w, &hints);
  XMapRaised(d, w);
  XSync(d, False);
  return w;
}

// Reports failure by its result, where the other xdotool helpers throw.
bool XScreen::activate(unsigned long window) {
  return run_x_tool(name_, {"xdotool", "windowactivate", std::to_string(window)}, std::chrono::seconds(10));
}

bool XScreen::focus_within(unsigned long window) {
  Display* d = dpy(display_);
  Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  // 0 and PointerRoot are special focus values, not windows. From a real one the walk goes up
  // through its parents, so focus on a nested child counts as within `window`, but focus on an
  // enclosing frame does not.
  while (w != 0 && w != PointerRoot) {
    if (w == window) return true;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    if (w == root) return false;
    w = parent;
  }
  return false;
}

std::vector<unsigned long> XScreen::server_stacking() {
  Display* d = dpy(display_);
  std::vector<unsigned long> out;
  // Finds the client in a top-level window by WM_STATE, which window managers put on the windows
  // they manage and not on their frames. It is a std::function so that it can call itself by name.
  std::function<Window(Window, int)> managed = [&](Window w, int depth) -> Window {
    if (!window_list(d, w, "WM_STATE").empty()) return w;
    if (depth == 0) return 0;
    Window root = 0, parent = 0, found = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n))
      for (unsigned int i = 0; i < n && !found; ++i) found = managed(children[i], depth - 1);
    if (children) XFree(children);
    return found;
  };
  // tops() runs from bottom to top, and the result keeps that order. Frames that are not viewable,
  // such as those of iconified windows, are left out.
  for (const auto& top : tops())
    if (top.viewable)
      if (Window w = managed(top.id, 3)) out.push_back(w);
  return out;
}

std::string XScreen::startup_id(unsigned long window) {
  Display* d = dpy(display_);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // Asks for UTF8_STRING alone, so a property of another type gives an empty string. The limit of
  // 1024 units is 4096 bytes.
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_STARTUP_ID", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &items, &after,
                         &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<const char*>(data), items);
  if (data) XFree(data);
  return out;
}

// Gets a current timestamp by changing a property on a throwaway window: the server stamps the
// resulting event with its own clock.
unsigned long XScreen::server_time() {
  Display* d = dpy(display_);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = PropertyChangeMask;
  // The event mask is set at creation, before the property changes, or the event would be missed
  // and the wait below would not end. The window is never mapped.
  Window w = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                           CWOverrideRedirect | CWEventMask, &attrs);
  XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace, nullptr, 0);
  XEvent event;
  // Takes only this window's event, so startup messages already queued stay there for
  // startup_messages().
  XWindowEvent(d, w, PropertyChangeMask, &event);
  XDestroyWindow(d, w);
  XSync(d, False);
  return event.xproperty.time;
}

void XScreen::watch_startup_messages() {
  Display* d = dpy(display_);
  // Startup messages are broadcast to the root window under this mask, so only those sent after
  // this call arrive.
  XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
  XSync(d, False);
}

// Returns everything collected since the start, not just what is new. Other events waiting on the
// connection are discarded along the way.
std::vector<std::string> XScreen::startup_messages() {
  Display* d = dpy(display_);
  XSync(d, False);
  const Atom begin = XInternAtom(d, "_NET_STARTUP_INFO_BEGIN", False);
  const Atom more = XInternAtom(d, "_NET_STARTUP_INFO", False);
  while (XPending(d)) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type != ClientMessage || event.xclient.format != 8) continue;
    if (event.xclient.message_type != begin && event.xclient.message_type != more) continue;
    // Text is gathered per sender window, so messages arriving interleaved do not mix.
    std::string& text = partial_messages_[event.xclient.window];
    if (event.xclient.message_type == begin) text.clear();
    // Each event carries 20 bytes and a zero byte ends the message: a text of 45 bytes needs three
    // events, with the zero at index 5 of the third.
    for (int i = 0; i < 20; ++i) {
      if (event.xclient.data.b[i] == '\0') {
        startup_messages_.push_back(text);
        text.clear();
        break;
      }
      text += event.xclient.data.b[i];
    }
  }
  return startup_messages_;
}

void save_screenshot(const std::string& display, const std::string& name) {
  const char* dir = std::getenv("KELO_ARTIFACTS_DIR");
  // Without a folder in the environment no screenshot is taken.
  if (!dir || !*dir) return;
  // The result is ignored, so an import that fails or times out does not fail the test; one that
  // cannot be started still throws.
  run_x_tool(display, {"import", "-window", "root", (std::filesystem::path(dir) / (name + ".png")).string()},
             std::chrono::seconds(20));
}

}  // namespace kelo::testing
