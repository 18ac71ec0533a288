// What the end-to-end tests need to watch a program's windows from outside, as a user would: a private X
// server, a look at the windows on it, their pixels and properties, and the user's clicks and keys.
// X11's headers stay inside desktop_session.cpp (their macros clash with other headers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace kelo::testing {

// An Xvfb of the test's own (1280x1024, 24 bits, 96 DPI unless told), so no other test's windows cover ours.
class PrivateX {
 public:
  PrivateX() : PrivateX(1280, 1024, 96) {}
  PrivateX(int width, int height, int dpi);
  const std::string& display() const { return display_; }

 private:
  Daemon server_;
  std::string display_;
};

// The window managers of Debian's desktops that differ in how they raise and focus windows (mutter is
// GNOME's, run here as an X11 window and compositing manager).
enum class WmKind { openbox, fluxbox, icewm, xfwm4, mutter };
const char* wm_name(WmKind kind);

// A window manager on a display, as a desktop's (openbox unless told): ready once it has announced itself
// on the root window (_NET_SUPPORTING_WM_CHECK). Its configuration and session files live in a folder of
// its own.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display, WmKind kind = WmKind::openbox);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  TempDir home_;
  std::unique_ptr<Child> child_;
};

// A window's place on the screen (root coordinates).
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

// A window's pixels, 0xRRGGBB each, row by row.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// A 4-connected area of one exact colour.
struct Blob {
  int x = 0, y = 0, width = 0, height = 0;  // bounding box in the image
  std::size_t pixels = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};
// The areas of `rgb` with at least `min_pixels` pixels, largest first.
std::vector<Blob> blobs_of(const Image& image, std::uint32_t rgb, std::size_t min_pixels = 20);
std::size_t count_of(const Image& image, std::uint32_t rgb);

// One client connection to an X server. Windows come and go while a test looks, so X errors (a window that
// has just gone) are ignored: the calls below then find nothing or throw, instead of Xlib ending the test.
class XScreen {
 public:
  explicit XScreen(const std::string& display);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  struct Top {
    unsigned long id = 0;
    std::string name;  // WM_NAME
    bool viewable = false;
    std::size_t stack_position = 0;  // 0 is the bottom
  };
  // The children of the root window, bottom to top.
  std::vector<Top> tops();
  // The topmost viewable top-level window whose WM_NAME is `title`. Under a window manager that frames
  // its clients, the frame holding that window (its id is the frame's).
  std::optional<Top> viewable(const std::string& title);
  // The program's own top-level window (the one carrying WM_NAME `title`, also inside a frame), viewable.
  std::optional<unsigned long> client(const std::string& title);
  // A window manager has announced itself (_NET_SUPPORTING_WM_CHECK on the root).
  bool wm_ready();
  // The window manager's list of its clients, bottom to top (_NET_CLIENT_LIST_STACKING).
  std::vector<unsigned long> client_stacking();
  // WM_TRANSIENT_FOR, or 0 when the window has none.
  unsigned long transient_for(unsigned long window);
  // WM_STATE's state: 1 normal, 3 iconic, 0 none (withdrawn or never mapped).
  long wm_state(unsigned long window);
  // _NET_ACTIVE_WINDOW of the root, 0 when there is none.
  unsigned long active_window();
  std::optional<Rect> geometry(unsigned long window);
  // The innermost viewable windows inside `top` (buttons, labels, ...), in root coordinates.
  std::vector<std::pair<unsigned long, Rect>> inner_windows(unsigned long top);
  // The same window's id.
  std::optional<unsigned long> find(const std::string& title);
  // The _NET_WM_ICON property: width, height, then width*height ARGB values, per image.
  std::vector<unsigned long> net_wm_icon(unsigned long window);
  // WM_CLASS as "instance/class".
  std::string wm_class(unsigned long window);
  Image grab(unsigned long window);
  // A left click at a point of the window, through the X server's test extension (xdotool). Unless
  // `stay`, the pointer then leaves the window, so that no button is drawn in its hover colour.
  void click(unsigned long window, int x, int y, bool stay = false);
  // Clicks `count` times in a row (a double click for 2) at a point of the screen, as one user's clicks.
  void click_at(int root_x, int root_y, int count);
  // The whole screen's pixels.
  Image grab_screen();
  // Types `text`; without a window manager the keys go to the window under the pointer.
  void type(const std::string& text);
  // Presses one key by its keysym name ("Return", "Escape", "Tab").
  void key(const std::string& keysym);
  // Moves the pointer to a point of the window and leaves it there.
  void point_at(unsigned long window, int x, int y);
  // Iconifies the window the way a window manager's minimise button asks for it (WM_CHANGE_STATE).
  void iconify(unsigned long window);
  // What the window manager sends when the user clicks the close box.
  void close(unsigned long window);
  // _NET_WORKAREA of the first desktop, as a window manager sets it; nothing when none is set.
  std::optional<Rect> work_area();
  // The outermost window holding `window` below the root: its window manager's frame, or itself.
  unsigned long frame_of(unsigned long window);
  // A desktop panel along the top edge, `height` pixels tall and as wide as the screen: a dock window
  // that reserves its strip (_NET_WM_STRUT_PARTIAL), so a window manager leaves it out of its work area.
  unsigned long panel(int height);
  // A plain window over the given area, mapped above all others (another program's window).
  unsigned long cover(int x, int y, int width, int height);
  void raise(unsigned long window);
  // The colour (0xRRGGBB) that covers most of each innermost window on screen inside `top`, as the server
  // shows it: what a user sees as the face of each button.
  std::vector<unsigned long> face_colours(unsigned long top);
  // A plain window of another program that asks the window manager for this place, mapped.
  unsigned long placed_window(int x, int y, int width, int height);
  // Asks for the window to be the active one as a pager or task bar does (xdotool windowactivate: the EWMH
  // request). False when the tool failed.
  bool activate(unsigned long window);
  // Whether the keyboard focus (XGetInputFocus) is on the window or one inside it.
  bool focus_within(unsigned long window);
  // The managed windows as the X server stacks them, bottom to top: in each viewable top-level window (a
  // window manager's frame), the window inside it that carries WM_STATE.
  std::vector<unsigned long> server_stacking();
  // The window's _NET_STARTUP_ID (the launch it was shown for), empty when it has none.
  std::string startup_id(unsigned long window);
  // The X server's present time (a property change's time stamp), as a launcher takes it from the click.
  unsigned long server_time();
  // From now on the startup-notification messages that programs send to the root window are kept.
  void watch_startup_messages();
  // The whole messages kept so far ("remove: ID=..."), oldest first.
  std::vector<std::string> startup_messages();

 private:
  std::string name_;
  void* display_ = nullptr;
  std::map<unsigned long, std::string> partial_messages_;  // by sending window
  std::vector<std::string> startup_messages_;
};

// Saves the whole screen to KELO_ARTIFACTS_DIR/NAME.png when that folder is set (for a failing test).
void save_screenshot(const std::string& display, const std::string& name);

}  // namespace kelo::testing
