// What the installing and demo tests need to watch a program from outside, as a user would: child
// processes with an environment of their own, a private X server, and a look at a window's pixels and
// properties. X11's headers stay inside desktop_session.cpp (their macros clash with other headers).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace kelo::testing {

// A program started without a shell in a process group of its own, stdout and stderr into `output`.
// `env` sets (a value) or removes (nullopt) variables of the caller's environment. The destructor kills
// the whole group if it is still running. `fd3`, when given, becomes the child's descriptor 3.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
        const std::filesystem::path& output, const std::filesystem::path& cwd = {}, int fd3 = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when killed), or nothing while it runs.
  std::optional<int> status();
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill_group(int signal);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An Xvfb of the test's own (1280x1024, 24 bits), so no other test's windows cover ours.
class PrivateX {
 public:
  PrivateX();
  ~PrivateX();
  PrivateX(const PrivateX&) = delete;
  PrivateX& operator=(const PrivateX&) = delete;
  const std::string& display() const { return display_; }

 private:
  TempDir scratch_;
  std::unique_ptr<Child> server_;
  std::string display_;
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

// One client connection to an X server.
class XScreen {
 public:
  explicit XScreen(const std::string& display);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  // A viewable top-level window whose WM_NAME is `title`.
  std::optional<unsigned long> find(const std::string& title);
  // The _NET_WM_ICON property: width, height, then width*height ARGB values, per image.
  std::vector<unsigned long> net_wm_icon(unsigned long window);
  // WM_CLASS as "instance/class".
  std::string wm_class(unsigned long window);
  Image grab(unsigned long window);
  // A left click at a point of the window, through the X server's test extension (xdotool). Unless
  // `stay`, the pointer then leaves the window, so that no button is drawn in its hover colour.
  void click(unsigned long window, int x, int y, bool stay = false);
  // Types `text`; without a window manager the keys go to the window under the pointer.
  void type(const std::string& text);

 private:
  std::string name_;
  void* display_ = nullptr;
};

// Saves the whole screen to KELO_ARTIFACTS_DIR/NAME.png when that folder is set (for a failing test).
void save_screenshot(const std::string& display, const std::string& name);

}  // namespace kelo::testing
