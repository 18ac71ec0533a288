// Looks at the top-level windows of an X server from outside the program, and acts as a user would on
// them (the close box, another window on top). Kept apart because X11's macros clash with other headers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelo::testing {

class XWindows {
 public:
  explicit XWindows(const std::string& display);
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  struct Top {
    unsigned long id = 0;
    std::string name;
    bool viewable = false;
    std::size_t stack_position = 0;  // 0 is the bottom
  };
  // The children of the root window, bottom to top.
  std::vector<Top> tops();
  // The topmost window named `name` that is on screen.
  std::optional<Top> viewable(const std::string& name);
  // What the window manager sends when the user clicks the close box.
  void close(unsigned long id);
  // A plain window over the given area, mapped above all others.
  unsigned long cover(int x, int y, int width, int height);
  void raise(unsigned long id);
  // The colour (0xRRGGBB) that covers most of each innermost window on screen inside `top`, as the server
  // shows it: what a user sees as the face of each button.
  std::vector<unsigned long> face_colours(unsigned long top);

 private:
  void* display_ = nullptr;
};

}  // namespace kelo::testing
