// The window icon as the X server holds it, for the main window and for the windows made after it.
#include <gtest/gtest.h>
#include <tk.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ui/window_icon.h"
#include "ui_fixture.h"

// Last: Xlib's macros (None, Status, ...) would clash with the names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kelo::testing {
namespace {

using WindowIcon = TkFixture;
using Sizes = std::set<std::pair<unsigned long, unsigned long>>;

// The sizes in _NET_WM_ICON of toplevel `path`'s wrapper (the window the window manager sees), read on a
// connection of the test's own.
Sizes icon_sizes(ui::Interp& interp, const std::string& path) {
  Tk_Window tkwin = Tk_NameToWindow(interp.raw(), path.c_str(), Tk_MainWindow(interp.raw()));
  if (!tkwin || Tk_WindowId(tkwin) == None) return {};
  Display* display = XOpenDisplay(nullptr);
  if (!display) return {};
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  Sizes sizes;
  if (XQueryTree(display, Tk_WindowId(tkwin), &root, &parent, &children, &count)) {
    if (children) XFree(children);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, parent, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 20, False,
                           XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long at = 0; at + 2 <= items;) {
        sizes.insert({values[at], values[at + 1]});
        at += 2 + values[at] * values[at + 1];
      }
      XFree(data);
    }
  }
  XCloseDisplay(display);
  return sizes;
}

TEST_F(WindowIcon, LaterWindowsGetTheSmallImagesAndTheMainWindowKeepsThemAll) {
  ui::set_window_icon(*interp, std::string(KELO_SOURCE_DIR) + "/assets/app_icon.ico");
  const Sizes all{{256, 256}, {48, 48}, {32, 32}, {16, 16}};
  const Sizes small{{48, 48}, {32, 32}, {16, 16}};
  // Not yet on the X server: nothing is let go.
  EXPECT_FALSE(ui::lighten_default_icon(*interp));
  interp->call({"update"});
  ASSERT_TRUE(wait([&] { return icon_sizes(*interp, ".") == all; })) << "the main window's icon";
  EXPECT_TRUE(ui::lighten_default_icon(*interp));
  EXPECT_FALSE(ui::lighten_default_icon(*interp)) << "only once";
  EXPECT_EQ(interp->call({"image", "names"}).find("kelo_icon"), std::string::npos) << "no photo is left";

  interp->call({"toplevel", ".later"});
  interp->call({"update"});
  EXPECT_TRUE(wait([&] { return icon_sizes(*interp, ".later") == small; })) << "a window made later";
  // Hidden and shown again, the main window still shows every image.
  interp->call({"wm", "withdraw", "."});
  interp->call({"update"});
  interp->call({"wm", "deiconify", "."});
  interp->call({"update"});
  EXPECT_EQ(icon_sizes(*interp, "."), all);
}

}  // namespace
}  // namespace kelo::testing
